// The normalisers of tokenizer.json: they rewrite each piece of text between the added tokens
// before it is split into words. Built once at load, then only read, from any thread.
#pragma once

#include "platform/base/result.h"
#include "platform/embedding/tokenizer/piece.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace platform::embedding {

class Normalizer {
public:
    virtual ~Normalizer() = default;
    // Rewrites the piece's text; clears at_text_start when the text's first character is removed.
    virtual Status<> normalize(Piece& piece) const = 0;
};

// Types: BertNormalizer, Precompiled, Replace, NFC, NFD, NFKC, NFKD, Lowercase, StripAccents,
// Strip and Sequence. Any other fails with "unsupported normalizer type: <type>".
Result<std::unique_ptr<Normalizer>> parse_normalizer(const nlohmann::json& json);

} // namespace platform::embedding
