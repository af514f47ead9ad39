// The character map of a SentencePiece "Precompiled" normaliser. Its serialised form, which
// tokenizer.json carries in base64 as "precompiled_charsmap", is
//   uint32 little-endian  trie_size: the byte length of the trie that follows
//   trie_size bytes       a darts-clone double-array trie, uint32 little-endian units
//   the rest              the replacement strings, each ending in a NUL byte
// A key of the trie is a UTF-8 sequence to be replaced; its value is the offset of the
// replacement in the strings. A unit packs, from the low bits: the label (8 bits), has-leaf
// (bit 8), an offset scale flag (bit 9) and the offset (bits 10..31); a value unit holds the
// value in its low 31 bits and has bit 31 set, so it never equals a label.
#pragma once

#include "platform/base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::embedding {

class PrecompiledCharsmap {
public:
    static Result<PrecompiledCharsmap> from_base64(std::string_view base64);

    // The replacement of the shortest key that is a prefix of text: SentencePiece's own lookup
    // takes the first match of its prefix search, and the reference library follows it.
    std::optional<std::string_view> shortest_prefix_replacement(std::string_view text) const;

private:
    PrecompiledCharsmap(std::vector<uint32_t> units, std::string replacements)
        : m_units(std::move(units)), m_replacements(std::move(replacements)) {}

    std::vector<uint32_t> m_units;
    std::string m_replacements;
};

} // namespace platform::embedding
