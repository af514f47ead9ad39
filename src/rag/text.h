// Characters of UTF-8 text as this module counts them, plus the three Unicode properties and the
// lower-case mapping that page chunking tests. A character is a lead byte with the continuation
// bytes after it (10xxxxxx): for valid UTF-8 exactly one Unicode scalar value, and for malformed
// text still a split that never loses or reorders a byte.
#pragma once

#include "platform/utf8/utf8.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace rag::text {

// Byte offset of the character after the one at `pos` (pos < text.size()).
inline size_t next_char(std::string_view text, size_t pos)
{
    ++pos;
    while (pos < text.size() && platform::utf8::is_continuation(text[pos]))
        ++pos;
    return pos;
}

// Byte offset of the character before `pos` (pos > 0).
inline size_t previous_char(std::string_view text, size_t pos) { return platform::utf8::sequence_start_before(text, pos); }

size_t count_chars(std::string_view text);

// The first `count` characters of `text` (all of it when it is shorter).
std::string_view first_chars(std::string_view text, size_t count);

// The code point of the character [pos, end); U+FFFD when its bytes are malformed.
char32_t decode_char(std::string_view text, size_t pos, size_t end);

bool is_white_space(char32_t c);
bool is_uppercase(char32_t c);
bool is_alphabetic(char32_t c);

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping (root locale) of UTF-8 text.
std::string to_lower(std::string_view text);

} // namespace rag::text
