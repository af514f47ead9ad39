// The pre-tokenizers of tokenizer.json: they cut the normalised pieces into the words that the
// model tokenises one by one. Built once at load, then only read, from any thread.
#pragma once

#include "platform/base/result.h"
#include "platform/embedding/tokenizer/piece.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <vector>

namespace platform::embedding {

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    // Replaces every piece by its parts, in order; empty parts are dropped.
    virtual Status<> pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

// Types: BertPreTokenizer, Whitespace, WhitespaceSplit, Metaspace, Split, Punctuation, Digits and
// Sequence. Any other fails with "unsupported pre-tokenizer type: <type>".
Result<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const nlohmann::json& json);

} // namespace platform::embedding
