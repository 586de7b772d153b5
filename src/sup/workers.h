#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "meta/meta.h"
#include "sup/manager.h"

namespace drovik::sup {

// A worker's arguments: `args` with every "--name X" pair and "--name=..." argument removed and
// "{i}" and "{host}" replaced, then "--name" and the worker name.
std::vector<std::string> launchArgs(const std::optional<std::vector<std::string>>& args,
                                    const std::string& name, const std::string& host, int64_t slot);

// Whether process `pid` is alive and, when both stamps are known, started at `started`.
bool sameProcess(int64_t pid, const std::string& started);

// SHA-256 (hexadecimal) of the JSON array of the program, the task type and the method.
std::string programSignature(const meta::Meta& program, const std::string& taskType,
                             const std::string& impleMethod);

// A run journal larger than this is not one this system wrote.
inline constexpr size_t kMaxJournalBytes = 1 << 20;

// The run id of a journal path: its file name without ".json".
std::string runId(const std::string& journalPath);

// The run journal: the worker's fields, then drainFile, device, ownerPid, ownerStart and
// processStart (the last two left out when empty).
void write(base::JsonWriter& w, const Process& p);
base::Error read(const base::Json& j, Process& p);

}  // namespace drovik::sup
