// The records that cross the boundary between the web UI and the back end, as plain structures.
// Their JSON forms (what is written, what is accepted on reading) live in records_json.h.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace records {

// An axis-aligned rectangle in the page's PDF user space (y grows upwards); (x0, y0) is the corner
// with the smaller coordinates. The back end passes the numbers on without interpreting them.
struct Quad {
    float x0 = 0;
    float y0 = 0;
    float x1 = 0;
    float y1 = 0;
    bool operator==(const Quad&) const = default;
};

// One line of page text; the web UI ends `text` with a line feed and sends one quad per line.
struct TextSpan {
    std::string text;
    std::vector<Quad> quads;
    bool operator==(const TextSpan&) const = default;
};

// The extracted text of one page (1-based `page`).
struct PageExtraction {
    uint32_t page = 0;
    std::vector<TextSpan> spans;
    bool has_text = false; // JSON "hasText"
    bool operator==(const PageExtraction&) const = default;
};

enum class ChatRole { System, User, Assistant };

struct ChatMessage {
    ChatRole role = ChatRole::User;
    std::string content;
    bool operator==(const ChatMessage&) const = default;
};

// One numbered excerpt of an answer; the answer cites it as "[idx]".
struct ChatSource {
    uint64_t idx = 0;
    std::string chunk_id;
    uint32_t page = 0;
    std::string snippet;
    std::vector<Quad> quads;
    bool operator==(const ChatSource&) const = default;
};

// One message on the channel of an `ask` call.
struct ChatEvent {
    struct Sources { std::vector<ChatSource> sources; };
    struct Token { std::string text; };
    struct Done {};
    struct Error { std::string text; };
    std::variant<Sources, Token, Done, Error> value;
};

} // namespace records
