/*
 * Decodes a base64 character map into trie units and replacement strings and looks up the shortest
 * key that prefixes a text. from_base64 reads the 32-bit trie length, copies that many bytes as
 * little-endian units and keeps the rest as the replacement block. The lookup walks the
 * double-array trie one byte at a time, using the small helpers that unpack a unit. The checks in
 * from_base64 guarantee at least one unit, which the lookup reads as its root.
 */
#include "platform/embedding/tokenizer/precompiled_charsmap.h"

#include "platform/utf8/utf8.h"

#include <array>

namespace platform::embedding {

namespace {

Result<std::string> decode_base64(std::string_view text) {
    // Built once on first use: each character of the standard base64 alphabet maps to its 6-bit
    // value, and every other byte maps to -1.
    static const std::array<int8_t, 256> values = [] {
        std::array<int8_t, 256> table{};
        table.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
        return table;
    }();
    // Only trailing padding is stripped; an '=' anywhere else fails as an unknown character.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t buffer = 0;
    int bits = 0;
    for (char ch : text) {
        int value = values[static_cast<unsigned char>(ch)];
        if (value < 0)
            return Err("precompiled_charsmap is not valid base64");
        buffer = (buffer << 6) | static_cast<uint32_t>(value);
        bits += 6;
        // Each 8 collected bits emit a byte; bits left over at the end, fewer than 8, are
        // discarded.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// Reads four bytes at at as a little-endian value; callers keep at + 4 within bytes.
uint32_t read_u32(std::string_view bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

bool has_leaf(uint32_t unit) { return (unit >> 8) & 1; }
uint32_t value_of(uint32_t unit) { return unit & 0x7FFFFFFFu; }
uint32_t label_of(uint32_t unit) { return unit & (0x80000000u | 0xFFu); }
// Bit 9 selects a scale: (unit & 0x200) >> 6 is 8 when it is set and 0 otherwise, so an offset
// field of 3 means 3 << 8 = 768 with the flag and 3 without it.
size_t offset_of(uint32_t unit) { return static_cast<size_t>(unit >> 10) << ((unit & (1u << 9)) >> 6); }

} // namespace

Result<PrecompiledCharsmap> PrecompiledCharsmap::from_base64(std::string_view base64) {
    std::string bytes = TRY(decode_base64(base64));
    if (bytes.size() < 4)
        return Err("precompiled_charsmap is too short");
    uint32_t trie_size = read_u32(bytes, 0);
    // The size must be a non-zero multiple of 4 that fits after the header, which guarantees
    // m_units[0] exists; bytes.size() is at least 4 here, so the subtraction cannot wrap.
    if (trie_size % 4 != 0 || trie_size > bytes.size() - 4 || trie_size == 0)
        return Err("precompiled_charsmap has an invalid trie size");
    std::vector<uint32_t> units(trie_size / 4);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = read_u32(bytes, 4 + i * 4);
    // The replacement block is checked as UTF-8 once here, so each lookup only has to check where
    // a replacement starts.
    std::string replacements = bytes.substr(4 + trie_size);
    if (!utf8::is_valid(replacements))
        return Err("precompiled_charsmap replacements are not valid UTF-8");
    return PrecompiledCharsmap(std::move(units), std::move(replacements));
}

std::optional<std::string_view> PrecompiledCharsmap::shortest_prefix_replacement(std::string_view text) const {
    // Every index is checked, so a damaged map can only fail to match.
    size_t node = offset_of(m_units[0]);
    for (char ch : text) {
        auto byte = static_cast<unsigned char>(ch);
        // A NUL byte ends the key, as the replacement strings do, so no key can run past one.
        if (byte == 0)
            break;
        // Child index is the node's base XOR the byte; the label check confirms that this slot
        // really belongs to that parent.
        node ^= byte;
        if (node >= m_units.size())
            return std::nullopt;
        uint32_t unit = m_units[node];
        if (label_of(unit) != byte)
            return std::nullopt;
        node ^= offset_of(unit);
        if (node >= m_units.size())
            return std::nullopt;
        // The first node that has a leaf ends the walk, so the shortest matching key wins, and its
        // value unit sits at the node's offset.
        if (has_leaf(unit)) {
            size_t start = value_of(m_units[node]);
            // A replacement must start inside the block and on a character boundary, so the
            // returned text is whole UTF-8.
            if (start >= m_replacements.size() || utf8::is_continuation(m_replacements[start]))
                return std::nullopt;
            // The replacement runs to its NUL, or to the end of the block when the last one lacks
            // a NUL.
            size_t end = m_replacements.find('\0', start);
            if (end == std::string::npos)
                end = m_replacements.size();
            return std::string_view(m_replacements).substr(start, end - start);
        }
    }
    return std::nullopt;
}

} // namespace platform::embedding
