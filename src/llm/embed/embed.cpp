/*
 * Implements the helpers behind the embedding interface: the log name of an EmbedKind, the text
 * the user sees for each LlmError kind, and the two string forms of an embedding id.
 */
#include "src/llm/embed/embed.h"

#include <fmt/format.h>

namespace llm::embed {

std::string_view debug_form(EmbedKind kind)
{
    // Only Query prints as "Query"; every other value, including one outside the enum, prints as
    // "Document".
    return kind == EmbedKind::Query ? "Query" : "Document";
}

// The texts the user sees, verbatim; the dash is U+2014.
std::string LlmError::display() const
{
    switch (kind) {
    case Kind::Auth: return "authentication failed \u2014 check your API key in Settings";
    case Kind::RateLimited: return "rate limited; retry shortly";
    case Kind::Network: return fmt::format("network error: {}", text);
    // Provider leaves the switch so that it shares the fallback text below with any value outside
    // the four kinds.
    case Kind::Provider: break;
    }
    return fmt::format("provider error: {}", text);
}

std::string local_embedding_id(std::string_view model_id)
{
    return fmt::format("local:{}", model_id);
}

std::string remote_embedding_id(std::string_view base_url_without_trailing_slashes, std::string_view model)
{
    // Nothing is trimmed here: base "B" and model "M" give "remote:B/M", but base "B/" would give
    // "remote:B//M".
    return fmt::format("remote:{}/{}", base_url_without_trailing_slashes, model);
}

} // namespace llm::embed
