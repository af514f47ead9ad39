// UTF-8 decoding and the character properties the tokenizer components test, answered by ICU.
// The property definitions follow the reference tokenizer library: Rust's char methods (White_Space,
// Alphabetic, Nd/Nl/No) and Unicode general categories.
#pragma once

#include "platform/base/result.h"

#include <string>
#include <string_view>

namespace platform::embedding::unicode {

bool is_valid_utf8(std::string_view text);

// The character that starts at text[pos] (valid UTF-8), advancing pos past it.
inline char32_t next_char(std::string_view text, size_t& pos) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
        ++pos;
        return byte;
    }
    int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
    char32_t c = byte & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += extra + 1;
    return c;
}

// Length in bytes of the UTF-8 character whose first byte is given.
inline size_t char_length(unsigned char first_byte) {
    return first_byte < 0x80 ? 1 : first_byte >= 0xF0 ? 4 : first_byte >= 0xE0 ? 3 : 2;
}

void append_utf8(std::string& out, char32_t c);

// White_Space (Rust char::is_whitespace).
bool is_whitespace(char32_t c);
// Unicode punctuation, categories Pc Pd Ps Pe Pi Pf Po.
bool is_punctuation(char32_t c);
// ASCII punctuation (which counts $ + < = > ^ ` | ~) or Unicode punctuation.
bool is_bert_punctuation(char32_t c);
// Categories Cc, Cf, Co and Cs; unassigned code points are not "other" here.
bool is_other(char32_t c);
// Category Mn.
bool is_nonspacing_mark(char32_t c);
// Categories Mn, Mc and Me.
bool is_mark(char32_t c);
// Categories Nd, Nl and No (Rust char::is_numeric).
bool is_numeric(char32_t c);
// A regular-expression word character: Alphabetic, marks, Nd, Pc or Join_Control.
bool is_word_char(char32_t c);
// The CJK ideograph blocks that BERT pads with spaces.
bool is_cjk_ideograph(char32_t c);

// The full lowercase mapping of one character, without context (so a final sigma stays σ).
void append_lowercase(std::string& out, char32_t c);

enum class NormalForm { Nfc, Nfd, Nfkc, Nfkd };
Result<std::string> normalize(std::string_view text, NormalForm form);

} // namespace platform::embedding::unicode
