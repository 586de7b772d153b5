// drovik-output-keeper: holds the workers' output pipes for a daemon (see
// platform/output_keeper.h). A small program of its own rather than a mode of drovik, so that it
// loads none of the daemon's network and crypto libraries: it runs for as long as workers do, on
// every device, and its memory is what those libraries would otherwise cost.
#include <string_view>

#include "sup/output_keeper.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;  // started by the daemon only: drovik-output-keeper RUNS_DIR
  return drovik::sup::keepOutput(argv[1]);
}
