/*
 * Counts, cuts and decodes UTF-8 text by the module's own character rule (a lead byte plus the
 * continuation bytes after it), and tests Unicode properties and lower-cases text through ICU.
 * next_char and previous_char find character boundaries. decode_char turns the bytes between two
 * boundaries into one code point. The property tests and trim_white_space work on those code
 * points.
 */
#include "src/rag/text.h"

#include "platform/utf8/utf8.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace rag::text {

size_t count_chars(std::string_view text)
{
    size_t count = 0;
    // Each byte that is not a continuation byte starts a character, so a two-byte "é" adds 1 and
    // ASCII text counts its bytes.
    for (char byte : text)
        count += !platform::utf8::is_continuation(byte);
    return count;
}

std::string_view first_chars(std::string_view text, size_t count)
{
    size_t pos = 0;
    while (count > 0 && pos < text.size()) {
        pos = next_char(text, pos);
        --count;
    }
    return text.substr(0, pos);
}

char32_t decode_char(std::string_view text, size_t pos, size_t end)
{
    const platform::utf8::Sequence sequence = platform::utf8::decode(text.substr(0, end), pos);
    // The view is cut at end so decoding cannot read past the character. The sequence must also
    // span exactly [pos, end): a valid sequence shorter than the range (bytes left over) yields
    // U+FFFD as well.
    return sequence.valid && sequence.length == end - pos ? sequence.code_point : platform::utf8::REPLACEMENT_CHARACTER;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

std::string_view trim_white_space(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = next_char(text, begin);
        if (!is_white_space(decode_char(text, begin, next)))
            break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = previous_char(text, end);
        if (!is_white_space(decode_char(text, start, end)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text)
{
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    return lower;
}

} // namespace rag::text
