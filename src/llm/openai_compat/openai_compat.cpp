/*
 * Builds the pieces of a JSON POST to an OpenAI-compatible endpoint and turns its outcome into an
 * LlmError. Headers are validated by the HTTP layer before any request is made, so a bad key fails
 * early. A successful response is handed back with its body unread, for the caller to parse or
 * stream.
 */
#include "src/llm/openai_compat/openai_compat.h"

#include <fmt/format.h>

namespace llm::openai_compat {

namespace http = platform::http;

std::string trim_trailing_slashes(std::string_view base_url)
{
    while (!base_url.empty() && base_url.back() == '/')
        base_url.remove_suffix(1);
    return std::string(base_url);
}

platform::Result<std::vector<http::Header>, LlmError> request_headers(const std::string& api_key)
{
    std::vector<http::Header> headers{{"Content-Type", "application/json"}};
    if (!api_key.empty())
        headers.push_back({"Authorization", "Bearer " + api_key});
    // An API key that cannot be carried in a header value fails here as Network, before anything
    // is sent.
    auto checked = http::check_headers(headers);
    if (!checked.ok())
        return platform::Err{LlmError::network(checked.error().text)};
    return headers;
}

platform::Result<http::Response, LlmError> post_json(http::Client& client, const std::string& url,
                                                     std::vector<http::Header> headers, std::string body)
{
    auto sent = client.send({http::Method::Post, url, std::move(headers), std::move(body)});
    if (!sent.ok())
        return platform::Err{LlmError::network(sent.error().text)};
    http::Response response = std::move(sent).value();
    int status = response.status();
    // Any 2xx, such as 204, counts as success here, and its body is left unread.
    if (status >= 200 && status <= 299)
        return response;

    // The body is read before the status is looked at, also for the statuses that drop it.
    auto read = response.read_all();
    // A body that cannot be read gives empty text instead of failing the call, so the status
    // mapping below still applies.
    std::string text = read.ok() ? lossy_utf8(read.value()) : std::string();
    if (status == 401 || status == 403)
        return platform::Err{LlmError::auth()};
    if (status == 429)
        return platform::Err{LlmError::rate_limited()};
    return platform::Err{LlmError::provider(fmt::format("HTTP {}: {}", http::status_text(status), text))};
}

} // namespace llm::openai_compat
