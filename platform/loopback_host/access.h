// Who may reach the loopback host: the per-run session token, the Host check against DNS
// rebinding and the Origin check against cross-site calls. Pure functions; any thread. The host
// applies them in access.cpp, before any request body is read.
#pragma once

#include "platform/base/result.h"

#include <string>
#include <string_view>

namespace platform::loopback {

inline constexpr std::string_view TOKEN_HEADER = "X-Quorel-Token";

// "quorel_session_<port>": a cookie per reader, so that readers open in one browser (cookies are
// kept per host, not per port) keep their own sessions.
std::string session_cookie_name(int port);

// 32 random bytes from OpenSSL's generator, as 64 lowercase hex digits.
Result<std::string> new_session_token();

// "quorel_session_<port>=<token>; HttpOnly; SameSite=Strict; Path=/"
std::string session_cookie(std::string_view token, int port);

// The value of cookie `name` in a Cookie header ("a=1; quorel_session_8080=ab"), or empty.
std::string_view cookie_value(std::string_view cookie_header, std::string_view name);

// Compares in time independent of where the texts differ.
bool same_token(std::string_view a, std::string_view b);

// "127.0.0.1:<port>" or "localhost:<port>".
bool is_own_host(std::string_view host, int port);

// The text without blanks and tabs at either end.
std::string_view trim(std::string_view text);

} // namespace platform::loopback
