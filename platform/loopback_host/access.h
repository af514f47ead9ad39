// Who may reach the loopback host: the per-run session token, the Host check against DNS
// rebinding and the Origin check against cross-site calls. The session lives in the page, never
// in a cookie: browsers scope cookies by host, not by port, so a cookie of 127.0.0.1 would reach
// every other loopback server, and any page on another port could shadow it.
//
// Pure functions, any thread. The host's check of each request head (check_request, defined
// with them) applies them before any request body is read.
#pragma once

#include "platform/base/result.h"

#include <string>
#include <string_view>

namespace platform::loopback {

inline constexpr std::string_view TOKEN_HEADER = "X-Quorel-Token";

// 32 random bytes from OpenSSL's generator, as 64 lowercase hex digits.
Result<std::string> new_session_token();

// "/index.html#session=<token>": where the launch URL leads. The session travels in the fragment,
// which the browser sends to no server; the page takes it from there.
std::string app_page_with_session(std::string_view token);

// Whether one of the comma-separated values of a Sec-WebSocket-Protocol header is the token (a
// page cannot set other headers on a WebSocket upgrade).
bool protocols_carry(std::string_view protocols_header, std::string_view token);

// Compares in time independent of where the texts differ.
bool same_token(std::string_view a, std::string_view b);

// "127.0.0.1:<port>" or "localhost:<port>".
bool is_own_host(std::string_view host, int port);

} // namespace platform::loopback
