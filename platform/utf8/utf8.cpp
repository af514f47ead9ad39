#include "platform/utf8/utf8.h"

namespace platform::utf8 {

bool is_valid(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const Sequence sequence = decode(bytes, at);
        if (!sequence.valid)
            return false;
        at += sequence.length;
    }
    return true;
}

} // namespace platform::utf8
