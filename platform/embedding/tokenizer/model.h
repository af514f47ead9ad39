// The model of tokenizer.json: it turns one pre-tokenized word into token ids. Built once at load,
// then only read, from any thread.
#pragma once

#include "platform/base/result.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::embedding {

class Model {
public:
    virtual ~Model() = default;
    // Appends the ids of one non-empty word.
    virtual Status<> tokenize(std::string_view word, std::vector<int64_t>& ids) const = 0;
    virtual std::optional<int64_t> token_to_id(std::string_view token) const = 0;
    // The number of entries of the vocabulary.
    virtual size_t vocab_size() const = 0;
};

// Types: WordPiece and Unigram; a model object without "type" (files of older libraries) is
// recognised by its fields. Any other fails with "unsupported model type: <type>".
Result<std::unique_ptr<Model>> parse_model(const nlohmann::json& json);

} // namespace platform::embedding
