#include "sup/disk.h"

namespace drovik::sup {

// Shares one Disk instance whose calls go straight to the platform layer.
const Disk& realDisk() {
  static const Disk disk;
  return disk;
}

}  // namespace drovik::sup
