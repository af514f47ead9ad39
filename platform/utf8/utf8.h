// Reading UTF-8: one sequence at a time, well formed by Unicode's rules (no overlong forms, no
// surrogates, nothing past U+10FFFF), and writing a code point's sequence. The program's own code
// decodes here and keeps its own rule for a malformed sequence (replace it, stop at it or refuse
// the text); GLib checks what it hands to GLib. No state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One sequence read from some bytes.
struct Sequence {
    char32_t code_point = REPLACEMENT_CHARACTER; // REPLACEMENT_CHARACTER when malformed
    std::size_t length = 0; // its bytes; for a malformed one, the maximal subpart (the longest
                            // prefix of a well-formed sequence that the bytes start, or else one byte)
    bool valid = false;
};

// The sequence that starts at bytes[at] (at < bytes.size()). A malformed one's length is the one
// that Unicode's "substitution of maximal subparts" replaces, as common decoders do.
inline Sequence decode(std::string_view bytes, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t length = 0;
    char32_t code_point = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;  // below: overlong
        if (lead == 0xED) high = 0x9F; // above: surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;  // below: overlong
        if (lead == 0xF4) high = 0x8F; // above: past U+10FFFF
    } else {
        return {REPLACEMENT_CHARACTER, 1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= bytes.size())
            return {REPLACEMENT_CHARACTER, k, false};
        const auto next = static_cast<unsigned char>(bytes[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
            return {REPLACEMENT_CHARACTER, k, false};
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return {code_point, length, true};
}

// The code point of the sequence at bytes[at] (as decode gives it), moving `at` past the sequence.
inline char32_t next(std::string_view bytes, std::size_t& at)
{
    const Sequence sequence = decode(bytes, at);
    at += sequence.length;
    return sequence.code_point;
}

// True for a continuation byte (10xxxxxx), which no sequence starts with.
inline bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where the sequence that holds bytes[at - 1] starts: back over continuation bytes, to `begin` at
// the earliest (begin < at).
inline std::size_t sequence_start_before(std::string_view bytes, std::size_t at, std::size_t begin = 0)
{
    --at;
    while (at > begin && is_continuation(bytes[at]))
        --at;
    return at;
}

// True when the bytes are well-formed sequences from first to last.
bool is_valid(std::string_view bytes);

// Appends the sequence of a code point (at most U+10FFFF).
void append(std::string& out, char32_t code_point);

} // namespace platform::utf8
