// The character properties the tokenizer components test, answered by ICU (platform/utf8 reads
// and writes UTF-8).
// The property definitions follow the reference tokenizer library: Rust's char methods (White_Space,
// Alphabetic, Nd/Nl/No) and Unicode general categories.
#pragma once

#include "platform/base/result.h"

#include <string>
#include <string_view>

namespace platform::embedding::unicode {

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
