// What the HTTP client implementations (libcurl on POSIX, WinHTTP on Windows) share.
#include "net/http_client.h"

#include <cctype>

#include "net/http_client_common.h"
#include "platform/platform.h"

namespace drovik::net {

// Each call builds and discards its own Client, so no connection is shared between calls.
base::Result<ClientResponse> send(const base::Context& ctx, const ClientRequest& req,
                                  const BodySink& sink) {
  Client once;
  return once.send(ctx, req, sink);
}

// "POST" -> "Post", as transport errors name the operation.
std::string operationName(std::string_view method) {
  // Upper-cases the first byte and lower-cases the rest: "pOsT" becomes "Post", and empty input
  // stays empty.
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    op.push_back(i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                        : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return op;
}

std::string noProxyList() {
  std::string list = platform::envValue("no_proxy");
  if (list.empty()) list = platform::envValue("NO_PROXY");
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // b < 0x80 keeps every non-ASCII byte escaped, whatever isalnum says for the locale.
    if (std::isalnum(b) && b < 0x80) {
      out.push_back(c);
    } else if (c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Example: "/" (0x2F) becomes "%2F", high nibble first.
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace drovik::net
