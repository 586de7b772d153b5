#pragma once

// The named pipe between the daemon and its output keeper on Windows (output_keeper.h): its name,
// the keeper lock, and who may be at the other end.
//
// The pipe is \\.\pipe\drovik-keeper-<SHA-256 of the runs directory's absolute path, lower-cased>,
// local clients only, in message mode: one message a line. The messages are those of
// output_keeper.h, except that a pipe cannot be attached to a message and goes across as a handle
// value instead:
//   keeper -> daemon on connecting: "HELD <run id>" for every pipe it holds, then "READY"
//   daemon -> keeper: "HOLD <run id> <handle> <log path>", where <handle> (decimal) is the pipe's
//     reading end, already duplicated into the keeper's process. The daemon learns that process
//     from the connection itself (GetNamedPipeServerProcessId), not from a message. From the
//     moment the message is sent the handle is the keeper's: a HOLD it refuses still closes it,
//     and a HOLD that could not be sent is undone by the daemon closing the keeper's copy.
//   keeper -> daemon: "END <run id> <copy error or nothing>" once that pipe has reached its end,
//     and for every HOLD it refuses.
// Both ends check that the other runs as their own user. The keeper takes a handle value only
// when it is none of its own and names the server end of a named pipe, so that a wrong number can
// neither end one of its pipes nor hand it something else.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/windows/win_util.h"

namespace drovik::platform::keeper {

inline constexpr const char* kLockName = "keeper.lock";
// The longest message either side accepts (a HOLD carries a log path of up to 32767 UTF-16 units).
inline constexpr size_t kMaxMessage = 128 * 1024;
// Each direction's buffer in the pipe.
inline constexpr DWORD kPipeBuffer = 64 * 1024;

// The keeper pipe's name for `runsDir`. Every spelling of one directory (relative or absolute,
// either separator, any case) gives the same name.
base::Result<std::wstring> pipeName(const std::string& runsDir);

// Whether `process` (opened with PROCESS_QUERY_LIMITED_INFORMATION) runs as this process's user.
bool isSameUser(HANDLE process);
// The same for a process id; false when the process cannot be opened.
bool isSameUser(DWORD processId);

// A handle value as it goes in a message, and back. parseHandle rejects anything but a plain
// decimal number.
std::string handleText(HANDLE h);
bool parseHandle(std::string_view text, HANDLE* h);

}  // namespace drovik::platform::keeper
