// Times one package install (download, verify, unpack, publish) into a fresh working directory.
//   drovik-bench-install URL TOKEN DIR FILE SHA256 SIZE
// Prints the elapsed seconds.
#include <chrono>
#include <cstdio>
#include <string>

#include "net/http_client.h"
#include "sup/cache.h"

int main(int argc, char** argv) {
  using namespace drovik;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s URL TOKEN DIR FILE SHA256 SIZE\n", argv[0]);
    return 2;
  }
  net::globalInit();
  sup::Cloud cloud{argv[1], argv[2]};
  sup::Release r;
  r.PackageID = "bench";
  r.Version = "1.0.0";
  r.Platform = "any";
  r.SHA256 = argv[5];
  r.Size = std::stoll(argv[6]);
  r.DownloadPath = std::string("/api/packages/") + argv[4];
  r.manifest.Entry = "main.js";
  r.manifest.Runtime = "node";
  r.manifest.Mode = "ndjson";
  const sup::RuntimeVersions caps{{"node", "22.0.0"}, {"native", ""}};
  const auto start = std::chrono::steady_clock::now();
  const auto result = sup::install(base::Context::background(), cloud, argv[3], r, caps);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "install failed: %s\n", result.error().text().c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
