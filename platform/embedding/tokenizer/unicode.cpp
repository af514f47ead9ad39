/*
 * Answers the character-property questions of the tokenizer components through ICU, with ASCII
 * fast paths that skip the lookup, and wraps ICU's Unicode normalisation for UTF-8 text. Every
 * function is a free function holding no state.
 */
#include "platform/embedding/tokenizer/unicode.h"
#include "platform/utf8/utf8.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

namespace platform::embedding::unicode {

bool is_whitespace(char32_t c) {
    // ASCII whitespace is the space plus tab through carriage return, code points 9 to 13.
    if (c < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_punctuation(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION: return true;
    default: return false;
    }
}

bool is_bert_punctuation(char32_t c) {
    // Printable ASCII that is neither letter, digit nor space counts, symbols included; beyond
    // ASCII, only the Unicode punctuation categories count.
    if (c < 0x80)
        return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    return is_punctuation(c);
}

bool is_other(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE: return true;
    default: return false;
    }
}

bool is_nonspacing_mark(char32_t c) { return c >= 0x300 && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

bool is_mark(char32_t c) {
    // No code point below U+0300 is a mark, so those skip the ICU lookup.
    if (c < 0x300)
        return false;
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool is_numeric(char32_t c) {
    // In ASCII only the ten digits are numeric.
    if (c < 0x80)
        return c >= '0' && c <= '9';
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    auto uc = static_cast<UChar32>(c);
    // Beyond ASCII, Alphabetic or Join_Control alone is enough; otherwise the general category
    // decides.
    if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC) || u_hasBinaryProperty(uc, UCHAR_JOIN_CONTROL))
        return true;
    switch (u_charType(uc)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION: return true;
    default: return false;
    }
}

bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append_lowercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        // ASCII capitals map by adding 32, e.g. 'A' (65) to 'a' (97).
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    // U+0130 is the one character whose unconditional full lowercase mapping is longer than the
    // simple one: "i" followed by a combining dot above.
    if (c == 0x130) {
        out += "i\xCC\x87";
        return;
    }
    // u_tolower maps one character to one; a character with no lowercase form comes back
    // unchanged.
    utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

Result<std::string> normalize(std::string_view text, NormalForm form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = nullptr;
    switch (form) {
    case NormalForm::Nfc: normalizer = icu::Normalizer2::getNFCInstance(status); break;
    case NormalForm::Nfd: normalizer = icu::Normalizer2::getNFDInstance(status); break;
    case NormalForm::Nfkc: normalizer = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalForm::Nfkd: normalizer = icu::Normalizer2::getNFKDInstance(status); break;
    }
    // A failure to get the normaliser instance is reported before the instance is used.
    if (U_FAILURE(status))
        return Err(std::string("Unicode normalisation unavailable: ") + u_errorName(status));
    icu::StringPiece input(text.data(), static_cast<int32_t>(text.size()));
    // Text already in the form is copied as is, skipping the rebuild; a failing check falls
    // through to full normalisation.
    if (normalizer->isNormalizedUTF8(input, status) && U_SUCCESS(status))
        return std::string(text);
    // Reset because the quick check may have left a failure code, and ICU calls return at once
    // when handed one.
    status = U_ZERO_ERROR;
    std::string out;
    // The input length is passed as the sink's starting capacity.
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    normalizer->normalizeUTF8(0, input, sink, nullptr, status);
    if (U_FAILURE(status))
        return Err(std::string("Unicode normalisation failed: ") + u_errorName(status));
    return out;
}

} // namespace platform::embedding::unicode
