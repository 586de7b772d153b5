#pragma once

// Run journals: one file per started worker under the runs directory, written before the worker
// runs, so that a later daemon can find, re-adopt and drain what an earlier one left.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fields.h"
#include "sup/disk.h"
#include "sup/records.h"

namespace drovik::sup {

// The runs directory of a working directory: the journals and drain files of its workers.
std::string runsDir(const std::string& workDir);

// A run journal larger than this is not one this system wrote.
inline constexpr size_t kMaxJournalBytes = 1 << 20;

// A spawned or re-adopted worker; also the content of its run journal.
struct Process : Worker {
  std::string DrainFile;
  std::string Device;
  int64_t OwnerPID = 0;
  std::string OwnerStart;
  std::string ProcessStart;
  // Not journalled:
  std::string journal;    // path of the journal file
  std::string signature;  // program signature it was started with; empty when re-adopted
  bool recovered = false;
  bool outputKept = false;  // re-adopted, and the output keeper still holds its output
  std::chrono::nanoseconds restartDelay{};  // of the program it runs, applied after an exit

  // Removes the drain file, then the journal, ignoring failures.
  void cleanup() const;
};

// The run id of a journal path: its file name without ".json".
std::string runId(const std::string& journalPath);

// The journal's JSON: the worker's fields, then drainFile, device, ownerPid, ownerStart and
// processStart (the last two left out when empty).
void write(base::JsonWriter& w, const Process& p);
base::Error read(const base::Json& j, Process& p);

// Writes the journal to a temporary file, flushes it, moves it into place and flushes the
// directory, so that the journal is on disk before the worker it names runs, and a crash never
// leaves a partial one that would stop the next start-up. A failed write leaves no journal.
// `hold` (tests only): while that file exists, the write waits; "<hold>.held" says it does.
base::Error writeJournal(const Disk& disk, const Process& p, const std::string& hold = "");

}  // namespace drovik::sup

namespace drovik::base {

template <>
struct Fields<sup::Process> {
  static constexpr std::string_view type = "process";
  template <class P, class F>
  static void each(P& v, F&& f) {
    Fields<sup::Worker>::each(v, f);
    f("drainFile", v.DrainFile);
    f("device", v.Device);
    f("ownerPid", v.OwnerPID);
    f("ownerStart", v.OwnerStart, Omit::whenEmpty);
    f("processStart", v.ProcessStart, Omit::whenEmpty);
  }
};

}  // namespace drovik::base
