#pragma once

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

// Whether a Host header names this machine by a loopback name: localhost or a loopback IP literal,
// with or without a port.
bool isLoopbackHost(std::string_view host);

// The panel page with its token placeholder replaced by the token as a JSON string literal.
std::string panelPage(const std::string& token);

}  // namespace drovik::api
