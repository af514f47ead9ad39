/*
 * Builds and sends one streamed chat-completion request: the constructor fixes the endpoint, key
 * and model, and stream_chat puts the system prompt ahead of the caller's messages, writes the
 * JSON body with its keys in insertion order, logs it when debug logging passes, and hands the
 * response to ChatTokenStream once its head arrives.
 */
#include "platform/log/log.h"
#include "src/llm/chat/openai_compat/openai_compat.h"
#include "src/llm/openai_compat/openai_compat.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace llm::chat::openai_compat {

namespace {

constexpr std::string_view TARGET = "quorel_pdf_lib::llm::chat::openai_compat";

using OrderedJson = nlohmann::ordered_json;

std::string_view role_text(records::ChatRole role)
{
    switch (role) {
    case records::ChatRole::System: return "system";
    case records::ChatRole::User: return "user";
    // Assistant leaves the switch so that any value not listed also falls to the assistant role.
    case records::ChatRole::Assistant: break;
    }
    return "assistant";
}

std::string_view role_debug_form(records::ChatRole role)
{
    switch (role) {
    case records::ChatRole::System: return "System";
    case records::ChatRole::User: return "User";
    case records::ChatRole::Assistant: break;
    }
    return "Assistant";
}

// The shortest decimal that reads back as the same 32-bit float, carried as the double nearest to
// it, which the JSON writer prints in that same shortest form (0.2f is written 0.2, not
// 0.20000000298023224).
OrderedJson temperature_json(std::optional<float> temperature)
{
    // NaN and infinity have no JSON number form, so they and an absent value become null.
    if (!temperature || !std::isfinite(*temperature))
        return nullptr;
    return std::strtod(fmt::format("{}", *temperature).c_str(), nullptr);
}

// Invalid UTF-8 in a prompt is sent as U+FFFD rather than failing the request.
std::string write_json(const OrderedJson& value, int indent)
{
    // An indent of -1 writes compact JSON for the request body; 2 is used only for the debug log.
    return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

} // namespace

ChatClient::ChatClient(std::string_view base_url, std::string api_key, std::string model)
    : m_base_url(llm::openai_compat::trim_trailing_slashes(base_url)), m_api_key(std::move(api_key)),
      m_model(std::move(model))
{
}

std::vector<OpenAiMessage> ChatClient::to_openai_messages(std::span<const records::ChatMessage> messages)
{
    std::vector<OpenAiMessage> result;
    result.reserve(messages.size());
    for (const auto& message : messages)
        result.push_back({std::string(role_text(message.role)), message.content});
    return result;
}

platform::Result<ChatTokenStream, LlmError> ChatClient::stream_chat(std::string_view system_prompt,
                                                                    std::span<const records::ChatMessage> messages,
                                                                    std::optional<float> temperature)
{
    std::string url = fmt::format("{}/chat/completions", m_base_url);
    // Checked once so that neither the messages nor the indented body are formatted when the debug
    // level is filtered out.
    bool debug = platform::log::passes(platform::log::Level::Debug);
    if (debug) {
        platform::log::debug(TARGET, "LLM system_prompt: {}", system_prompt);
        for (std::size_t i = 0; i < messages.size(); ++i)
            platform::log::debug(TARGET, "LLM message[{}] role={} content={}", i, role_debug_form(messages[i].role),
                                 messages[i].content);
    }

    OrderedJson wire_messages = OrderedJson::array();
    // The system prompt always goes first, as its own message, ahead of the converted caller
    // messages.
    wire_messages.push_back({{"role", "system"}, {"content", system_prompt}});
    for (const auto& message : to_openai_messages(messages))
        wire_messages.push_back({{"role", message.role}, {"content", message.content}});
    OrderedJson request;
    request["model"] = m_model;
    request["messages"] = std::move(wire_messages);
    request["stream"] = true;
    request["temperature"] = temperature_json(temperature);

    // Headers are built before anything is sent, so a key that cannot be a header value fails
    // here.
    auto headers = TRY(llm::openai_compat::request_headers(m_api_key));
    if (debug)
        platform::log::debug(TARGET, "LLM request to {}: {}", url, write_json(request, 2));

    auto response = TRY(llm::openai_compat::post_json(m_client, url, std::move(headers), write_json(request, -1)));
    return ChatTokenStream(std::move(response));
}

} // namespace llm::chat::openai_compat
