// Lossy UTF-8 decoding: an invalid sequence is replaced by one U+FFFD per maximal subpart, the
// length platform::utf8::decode gives it (Unicode's "substitution of maximal subparts", as common
// decoders do).
#include "src/llm/openai_compat/openai_compat.h"

#include "platform/utf8/utf8.h"

namespace llm::openai_compat {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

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
        const platform::utf8::Sequence sequence = platform::utf8::decode(bytes, i);
        if (sequence.valid) {
            i += sequence.length;
            continue;
        }
        text.append(bytes.substr(clean_from, i - clean_from));
        text.append(REPLACEMENT);
        i += sequence.length;
        clean_from = i;
    }
    if (clean_from == 0)
        return std::string(bytes);
    text.append(bytes.substr(clean_from));
    return text;
}

} // namespace llm::openai_compat
