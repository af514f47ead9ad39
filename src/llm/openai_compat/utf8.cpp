// Lossy UTF-8 decoding. An invalid sequence is replaced by one U+FFFD per maximal subpart: the
// longest prefix of a well-formed sequence that the bytes start, or else a single byte (Unicode's
// "substitution of maximal subparts", as common decoders do).
#include "src/llm/openai_compat/openai_compat.h"

namespace llm::openai_compat {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The length of the well-formed sequence starting at `i`, or 0 with `consumed` set to the length of
// the maximal subpart to replace.
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& consumed)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = byte(i);
    consumed = 1;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size())
            return 0;
        unsigned char c = byte(i + k);
        bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!fits)
            return 0;
        consumed = k + 1;
    }
    return length;
}

} // namespace

std::string lossy_utf8(std::string_view bytes)
{
    std::string text;
    std::size_t i = 0;
    std::size_t clean_from = 0; // start of the well-formed run not yet copied
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t consumed = 0;
        std::size_t length = sequence_length(bytes, i, consumed);
        if (length) {
            i += length;
            continue;
        }
        text.append(bytes.substr(clean_from, i - clean_from));
        text.append(REPLACEMENT);
        i += consumed;
        clean_from = i;
    }
    if (clean_from == 0)
        return std::string(bytes);
    text.append(bytes.substr(clean_from));
    return text;
}

} // namespace llm::openai_compat
