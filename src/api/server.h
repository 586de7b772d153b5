#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_server.h"
#include "sup/manager.h"

namespace drovik::api {

// Serves the control API and the status panel on `listener` until `ctx` ends, then stops within
// 3 seconds. `cancel` ends the daemon context (POST /api/shutdown). Returns no error after a
// graceful stop.
base::Error Serve(const base::Context& ctx, net::Listener listener, const std::string& token,
                  const std::string& dir, sup::Manager& m, const base::Context::CancelFunc& cancel);

// Whether `name` has the form of a worker name: "scene-", 32 lowercase hexadecimal digits, "-",
// one or more decimal digits.
bool isInstanceName(std::string_view name);

// Whether a Host header names this machine, with or without a port: localhost, `hostName` (in
// any letter case), or an IP literal of one of its addresses (IPv6 in brackets).
bool isOwnHost(std::string_view host, std::string_view hostName);

// The panel page with its token placeholder replaced by the token as a JSON string literal, or by
// null for a page that asks the user for the token.
std::string panelPage(const std::optional<std::string>& token);

}  // namespace drovik::api
