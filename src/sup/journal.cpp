/*
 * Helpers for run journals: the runs directory, run ids taken from journal paths, a Process read
 * and written as JSON, and the journal written through the Disk, where a failed write removes any
 * journal file left behind.
 */
#include "sup/journal.h"

#include <thread>

#include "platform/platform.h"

namespace drovik::sup {

void Process::cleanup() const {
  (void)platform::removeFile(DrainFile);
  (void)platform::removeFile(journal);
}

std::string runsDir(const std::string& workDir) {
  return platform::pathJoin(workDir, ".scene-runs");
}

std::string runId(const std::string& journalPath) {
  const size_t slash = journalPath.find_last_of("/\\");
  std::string name = slash == std::string::npos ? journalPath : journalPath.substr(slash + 1);
  // For example "/w/.scene-runs/ab12.json" gives "ab12"; a name without the suffix is returned
  // whole.
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  return name;
}

void write(base::JsonWriter& w, const Process& p) { base::writeObject(w, p); }

base::Error read(const base::Json& j, Process& p) { return base::readObject(j, p); }

base::Error writeJournal(const Disk& disk, const Process& p, const std::string& hold) {
  if (!hold.empty() && platform::statPath(hold, /*follow=*/false)) {
    (void)platform::writeFile(hold + ".held", "", 0600);
    // Polls every 10 ms until the test removes the hold file; the ".held" file tells the test the
    // write is parked.
    while (platform::statPath(hold, /*follow=*/false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  base::Error err = disk.replaceFile(p.journal, base::toJson(p), 0600, /*durable=*/true);
  if (err) (void)platform::removeFile(p.journal);
  return err;
}

}  // namespace drovik::sup
