// How the loopback host serves the embedded assets: the page's Content-Security-Policy and the
// choice of brotli. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::loopback {

// The Content-Security-Policy of every page and worker the host serves on `port`.
std::string page_policy(int port);

// Whether an Accept-Encoding header accepts brotli ("br" with no q=0).
bool accepts_brotli(std::string_view accept_encoding);

} // namespace platform::loopback
