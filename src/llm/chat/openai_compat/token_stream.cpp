// From body chunks to text pieces. A ChatTokenStream holds `carry` (the bytes after the last line
// feed, never holding a line feed itself between calls) and `pending` (the items of the last chunk
// not yet handed out). Each chunk is scanned only from where the previous one ended, so a body fed
// one byte at a time costs about as much as the same body in large chunks.
#include "platform/log/log.h"
#include "platform/utf8/utf8.h"
#include "src/llm/chat/openai_compat/openai_compat.h"
#include "src/llm/openai_compat/openai_compat.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace llm::chat::openai_compat {

namespace {

constexpr std::string_view TARGET = "quorel_pdf_lib::llm::chat::openai_compat";
constexpr std::string_view DATA_PREFIX = "data: ";

using Json = nlohmann::json;

// The code points of the Unicode White_Space property.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` (valid UTF-8) without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty()) {
        const platform::utf8::Sequence front = platform::utf8::decode(text, 0);
        if (!is_white_space(front.code_point))
            break;
        text.remove_prefix(front.length);
    }
    while (!text.empty()) {
        const std::size_t start = platform::utf8::sequence_start_before(text, text.size());
        if (!is_white_space(platform::utf8::decode(text, start).code_point))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// The provider's text of an error line's "error" value: its "message" when that is a non-empty
// string, the value itself when it is one, else the value's JSON (bounded).
std::string error_message(const Json& error)
{
    const Json* message = error.is_object() && error.contains("message") ? &error["message"] : &error;
    if (message->is_string() && !message->get<std::string>().empty())
        return message->get<std::string>();
    std::string text = error.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > BODY_PREFIX_LIMIT)
        text = llm::openai_compat::lossy_utf8(std::string_view(text).substr(0, BODY_PREFIX_LIMIT)) + "\u2026";
    return text;
}

// A record is read from an object by its field names (other fields ignored) or from an array of its
// fields in order. Each reader returns false when the value is not the record; the whole line is
// then dropped.

// OpenAiDelta: "content", an optional string.
bool read_delta(const Json& delta, std::vector<std::string>& pieces)
{
    const Json* content = nullptr;
    if (delta.is_object()) {
        auto found = delta.find("content");
        if (found != delta.end())
            content = &*found;
    } else if (delta.is_array() && delta.size() == 1) {
        content = &delta[0];
    } else {
        return false;
    }
    if (!content || content->is_null())
        return true;
    if (!content->is_string())
        return false;
    pieces.push_back(content->get<std::string>());
    return true;
}

// OpenAiChoice: "delta", an OpenAiDelta.
bool read_choice(const Json& choice, std::vector<std::string>& pieces)
{
    if (choice.is_object()) {
        auto delta = choice.find("delta");
        return delta != choice.end() && read_delta(*delta, pieces);
    }
    return choice.is_array() && choice.size() == 1 && read_delta(choice[0], pieces);
}

// OpenAiStreamChunk: "choices", a list of OpenAiChoice.
bool read_stream_chunk(const Json& chunk, std::vector<std::string>& pieces)
{
    const Json* choices = nullptr;
    if (chunk.is_object()) {
        auto found = chunk.find("choices");
        if (found == chunk.end())
            return false;
        choices = &*found;
    } else if (chunk.is_array() && chunk.size() == 1) {
        choices = &chunk[0];
    } else {
        return false;
    }
    if (!choices->is_array())
        return false;
    for (const auto& choice : *choices) {
        if (!read_choice(choice, pieces))
            return false;
    }
    return true;
}

// One complete line, without its line feed and carriage return.
void read_line(std::string_view bytes, SseLines& lines)
{
    std::string text = llm::openai_compat::lossy_utf8(bytes);
    std::string_view data = text;
    if (data.starts_with(DATA_PREFIX))
        data.remove_prefix(DATA_PREFIX.size());
    std::string_view trimmed = trim_white_space(data);
    if (trimmed.empty())
        return;
    if (trimmed == "[DONE]") {
        lines.events = true;
        return;
    }
    Json chunk = Json::parse(data.begin(), data.end(), nullptr, false);
    if (chunk.is_discarded())
        return;
    if (chunk.is_object() && chunk.contains("error") && !chunk["error"].is_null()) {
        lines.events = true;
        lines.error = LlmError::provider(error_message(chunk["error"]));
        return;
    }
    std::vector<std::string> line_pieces;
    if (read_stream_chunk(chunk, line_pieces)) {
        lines.events = true;
        lines.pieces.insert(lines.pieces.end(), std::make_move_iterator(line_pieces.begin()),
                            std::make_move_iterator(line_pieces.end()));
    }
}

// The error of a body that ended without any stream event, from its first bytes.
LlmError not_a_stream(std::string_view prefix)
{
    const std::string decoded = llm::openai_compat::lossy_utf8(prefix.substr(0, BODY_PREFIX_LIMIT));
    const std::string_view shown = trim_white_space(decoded);
    if (shown.empty())
        return LlmError::provider("the endpoint answered with an empty body instead of an event stream");
    std::string text(shown);
    if (prefix.size() > BODY_PREFIX_LIMIT)
        text += "\u2026";
    return LlmError::provider("the endpoint answered without an event stream: " + text);
}

// ["a", "b\n"]: each piece quoted, with quotes, backslashes and control characters escaped.
std::string debug_list(const std::vector<std::string>& pieces)
{
    std::string out = "[";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out += ", ";
        out += '"';
        for (char c : pieces[i]) {
            auto u = static_cast<unsigned char>(c);
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", u);
                else
                    out += c;
            }
        }
        out += '"';
    }
    out += "]";
    return out;
}

} // namespace

platform::Result<SseLines, LlmError> parse_sse_tokens(std::string& carry, const BodyChunk& chunk)
{
    if (!chunk.ok())
        return platform::Err{LlmError::network(chunk.error().text)};

    SseLines lines;
    std::size_t scan_from = carry.size(); // what came before holds no line feed
    carry.append(chunk.value());
    std::size_t line_start = 0;
    for (std::size_t feed; !lines.error && (feed = carry.find('\n', scan_from)) != std::string::npos;
         line_start = scan_from = feed + 1) {
        std::string_view line(carry.data() + line_start, feed - line_start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        read_line(line, lines);
    }
    carry.erase(0, line_start);

    if (platform::log::passes(platform::log::Level::Debug))
        platform::log::debug(TARGET, "LLM response tokens: {}", debug_list(lines.pieces));
    return lines;
}

ChatTokenStream::ChatTokenStream(platform::http::Response body) : m_body(std::move(body)) {}

std::optional<platform::Result<std::string, LlmError>> ChatTokenStream::next()
{
    while (m_pending.empty()) {
        if (m_ended)
            return std::nullopt;
        auto chunk = m_body.next_chunk();
        if (chunk.ok() && !chunk.value()) {
            m_ended = true;
            m_carry.clear(); // a last line without a line feed is not parsed
            if (!m_events)
                m_pending.push_back(platform::Err{not_a_stream(m_prefix)});
            continue;
        }
        if (chunk.ok() && m_prefix.size() <= BODY_PREFIX_LIMIT)
            m_prefix.append(std::string_view(*chunk.value()).substr(0, BODY_PREFIX_LIMIT + 1 - m_prefix.size()));
        auto parsed = chunk.ok() ? parse_sse_tokens(m_carry, std::string_view(*chunk.value()))
                                 : parse_sse_tokens(m_carry, platform::Err{chunk.error()});
        if (!parsed.ok()) {
            m_ended = true; // the body has ended with its failure
            m_pending.push_back(platform::Err{std::move(parsed).error()});
            continue;
        }
        SseLines& lines = parsed.value();
        m_events = m_events || lines.events;
        for (auto& piece : lines.pieces)
            m_pending.push_back(std::move(piece));
        if (lines.error) {
            m_ended = true; // nothing after a provider's error is read
            m_pending.push_back(platform::Err{std::move(*lines.error)});
        }
    }
    auto item = std::move(m_pending.front());
    m_pending.pop_front();
    return item;
}

} // namespace llm::chat::openai_compat
