/*
 * Checks that bytes are well-formed UTF-8 by running decode over them, and writes a code point as
 * its one- to four-byte sequence.
 */
#include "platform/utf8/utf8.h"

namespace platform::utf8 {

bool is_valid(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const Sequence sequence = decode(bytes, at);
        if (!sequence.valid)
            return false;
        // Decode's length is at least 1 even for a malformed sequence, so the loop always
        // advances.
        at += sequence.length;
    }
    return true;
}

void append(std::string& out, char32_t c)
{
    // Example: U+00E9 takes the two-byte branch, 0xC0 | (0xE9 >> 6) = 0xC3 then 0x80 | (0xE9 &
    // 0x3F) = 0xA9; U+20AC gives 0xE2 0x82 0xAC the same way.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace platform::utf8
