#pragma once

// The Unix socket between the daemon and its output keeper (output_keeper.h): where it lives and
// how one packet, with at most one descriptor, goes across.

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace drovik::platform::keeper {

inline constexpr const char* kSocketName = "keeper.sock";
inline constexpr const char* kLockName = "keeper.lock";
inline constexpr size_t kMaxPacket = 8192;

// The runs directory, opened so that the socket can be named through /proc/self/fd/N: a Unix
// socket path holds at most 107 bytes, and working directories may be longer.
base::Result<UniqueFd> openDir(const std::string& runsDir);
// The socket's path through `dir` (see openDir).
std::string socketPath(const UniqueFd& dir);

// A new SOCK_SEQPACKET socket connected to `path`, or the connect error (errno in the error's
// text; `refused` tells "nobody listens" apart from other failures).
base::Result<UniqueFd> connectTo(const std::string& path, bool* refused);
// Listens on `path`, replacing a socket file nobody listens on.
base::Result<UniqueFd> listenOn(const std::string& path);

// Whether the peer of a connected socket runs as this process's user.
bool peerIsSameUser(int sock);

// Sends one packet, with `passFd` attached when it is not -1. Never raises SIGPIPE.
base::Error sendPacket(int sock, std::string_view text, int passFd = -1, bool wait = true);
enum class Received { kPacket, kEnd, kWouldBlock };
// Receives one packet into `text` (and an attached descriptor into `fd`). kEnd stands for the end
// of the connection and for errors; kWouldBlock for nothing to read on a non-blocking socket.
Received recvPacket(int sock, std::string& text, UniqueFd* fd);

}  // namespace drovik::platform::keeper
