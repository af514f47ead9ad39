// The client of an OpenAI-compatible chat-completion endpoint: one streamed request, answered as a
// stream of text pieces that the caller forwards as they arrive. It sends the system prompt and the
// messages it is given, unchanged, and knows nothing of documents or prompts. It runs on the calling
// command task's thread: `stream_chat` and `ChatTokenStream::next` block it while they wait for the
// network. A client and its stream belong to one task and hold no lock.
//
// Request: POST <base URL>/chat/completions, "Content-Type: application/json", and
// "Authorization: Bearer <key>" only when a key is set. The body is compact JSON with always these
// four keys, in this order:
//   {"model":"<model>","messages":[{"role":"system","content":"<system prompt>"},
//    {"role":"user","content":"..."},...],"stream":true,"temperature":0.2}
// "temperature" is the shortest decimal text that reads back as the same 32-bit float, or null when
// the caller gives none (or one that is not finite).
//
// Response: server-sent events, one "data: <json>" line per event. Each line yields the "content"
// string of every choice's "delta" ({"choices":[{"delta":{"content":"..."}}]}; a record may also be
// a JSON array of its fields in order). A line that is not such a chunk (a role-only delta yields
// nothing; a choice without "delta" voids its whole line; comments, other fields, JSON errors) is
// dropped silently; "data: [DONE]" and empty lines are skipped, and the stream ends with the body.
// Two things are not dropped, since either would otherwise read as an empty answer: a line holding a
// JSON object with an "error" member (a provider that fails after its 200, a quota say) is an error
// of the answer, Provider with the error's "message"; and a body that ends without any stream event
// (no chunk, no [DONE], no error line: a non-streamed completion, an HTML page, nothing at all) is
// Provider saying what came instead, with at most BODY_PREFIX_LIMIT bytes of it.
//
// Debug log lines (target quorel_pdf_lib::llm::chat::openai_compat), formatted only when the debug
// level passes: the system prompt, every message, the request URL with the indented body, and the
// pieces of every body chunk. Never a header, never the key.
#pragma once

#include "platform/base/result.h"
#include "platform/http/http.h"
#include "src/llm/embed/embed.h"
#include "src/records/records.h"

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace llm::chat::openai_compat {

using llm::embed::LlmError;

// How much of a body that is no event stream its error shows: enough to recognise what it is.
inline constexpr std::size_t BODY_PREFIX_LIMIT = 200;

// One element of the request's "messages", written as {"role":..., "content":...}.
struct OpenAiMessage {
    std::string role; // "system", "user" or "assistant"
    std::string content;
    bool operator==(const OpenAiMessage&) const = default;
};

// One body chunk as the network delivered it: its bytes, or the transport failure.
using BodyChunk = platform::Result<std::string_view, platform::http::Error>;

// What the lines completed by one body chunk gave.
struct SseLines {
    std::vector<std::string> pieces; // the text pieces, in order, of the lines before any error line
    std::optional<LlmError> error;   // the first error line; the lines after it are not read
    bool events = false;             // a line was a stream event: a chunk, "[DONE]" or an error line
};

// Turns one body chunk into what the lines it completes give. `carry` holds the bytes after the
// last line feed seen so far; a line ends at a line feed (a carriage return before it is dropped), so
// a chunk may end anywhere, even inside a character. A transport failure gives Network with the
// transport's text ("error decoding response body" for a broken body) and leaves `carry` as it was.
platform::Result<SseLines, LlmError> parse_sse_tokens(std::string& carry, const BodyChunk& chunk);

// The pieces of a streamed answer. Items are handed out in order: a text piece (possibly empty) or
// an error (a broken or stalled body, an error line, a body without any stream event); after an
// error the stream has ended. Bytes after the last line feed when the body ends are dropped
// unparsed. Dropping the stream closes the body, also before its end.
class ChatTokenStream {
public:
    explicit ChatTokenStream(platform::http::Response body);

    // Blocks until the next item; nullopt once the body has ended.
    std::optional<platform::Result<std::string, LlmError>> next();

private:
    platform::http::Response m_body;
    std::string m_carry;
    std::deque<platform::Result<std::string, LlmError>> m_pending;
    std::string m_prefix; // the body's first bytes, up to BODY_PREFIX_LIMIT + 1
    bool m_events = false;
    bool m_ended = false;
};

class ChatClient {
public:
    // Removes every trailing "/" of the base URL (nothing else); an empty key sends no
    // authorisation. Each client has its own HTTP client. Cannot fail.
    ChatClient(std::string_view base_url, std::string api_key, std::string model);

    // Sends the request and returns once the response head has arrived: the stream for a status from
    // 200 to 299 (the content type is not looked at), the mapped error otherwise (see
    // llm::openai_compat::post_json). A key that cannot be carried in a header fails with Network
    // "failed to parse header value" before anything is sent.
    platform::Result<ChatTokenStream, LlmError> stream_chat(std::string_view system_prompt,
                                                            std::span<const records::ChatMessage> messages,
                                                            std::optional<float> temperature);

    static std::vector<OpenAiMessage> to_openai_messages(std::span<const records::ChatMessage> messages);

    const std::string& base_url() const { return m_base_url; }

private:
    std::string m_base_url;
    std::string m_api_key;
    std::string m_model;
    platform::http::Client m_client;
};

} // namespace llm::chat::openai_compat
