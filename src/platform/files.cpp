// File operations built from the OS-specific ones in posix/ and windows/, the same on every system.
#include "platform/platform.h"

namespace drovik::platform {

base::Error replaceFile(std::string_view path, std::string_view data, unsigned mode, bool durable) {
  const std::string dir = pathDir(path);
  base::Result<File> tmp = File::createTemp(dir, ".drovik-tmp-");
  if (!tmp) return tmp.error();
  const std::string tmpPath = tmp->path();
  base::Error err = tmp->setMode(mode);
  if (!err) err = tmp->write(data).second;
  if (!err && durable) err = tmp->sync();
  if (base::Error closeErr = tmp->close(); !err) err = closeErr;
  if (!err) err = renameFile(tmpPath, path);
  if (!err && durable) err = syncDir(dir);
  if (err) (void)removeFile(tmpPath);
  return err;
}

}  // namespace drovik::platform
