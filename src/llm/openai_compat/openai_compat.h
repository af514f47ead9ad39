// What the chat client and the remote embedder share when they call an OpenAI-compatible endpoint:
// the base URL rule, the request headers, sending a JSON POST and the mapping of a failing status or
// a transport failure to an LlmError. No JSON bodies and no endpoint paths here: each client owns
// its own. Runs on the calling command task's thread.
#pragma once

#include "platform/base/result.h"
#include "platform/http/http.h"
#include "src/llm/embed/embed.h"

#include <string>
#include <string_view>
#include <vector>

namespace llm::openai_compat {

using llm::embed::LlmError;

// The base URL with every trailing "/" removed (only that character); slashes only give "".
std::string trim_trailing_slashes(std::string_view base_url);

// "Content-Type: application/json", and "Authorization: Bearer <key>" when the key is not empty.
// Network "failed to parse header value" when the key cannot be carried in a header value.
platform::Result<std::vector<platform::http::Header>, LlmError> request_headers(const std::string& api_key);

// POSTs the compact JSON body and waits for the response head. A status from 200 to 299 gives the
// response, its body unread. Any other status reads the whole body first (an unreadable body counts
// as empty), then gives Auth for 401 and 403, RateLimited for 429 and Provider "HTTP <status>: <body>"
// otherwise. A transport failure gives Network with the HTTP layer's text.
platform::Result<platform::http::Response, LlmError> post_json(platform::http::Client& client, const std::string& url,
                                                               std::vector<platform::http::Header> headers, std::string body);

// The text of a body or stream line as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

} // namespace llm::openai_compat
