// The head of a client's WebSocket frame (RFC 6455): what tests put before a payload they send
// whole or masked themselves.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace test_support {

using MaskKey = std::array<std::uint8_t, 4>;

// FIN and opcode in `first`, then the payload's length in its shortest form, then the mask key when
// there is one (a client's frames must be masked; an unmasked one is for testing the refusal).
inline std::string client_frame_head(std::uint8_t first, std::uint64_t length, const MaskKey* mask)
{
    std::string head(1, static_cast<char>(first));
    const std::uint8_t mask_bit = mask ? 0x80 : 0;
    if (length < 126) {
        head += static_cast<char>(mask_bit | length);
    } else if (length <= 0xFFFF) {
        head += static_cast<char>(mask_bit | 126);
        head += static_cast<char>(length >> 8);
        head += static_cast<char>(length & 0xFF);
    } else {
        head += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            head += static_cast<char>((length >> shift) & 0xFF);
    }
    if (mask)
        head.append(reinterpret_cast<const char*>(mask->data()), mask->size());
    return head;
}

} // namespace test_support
