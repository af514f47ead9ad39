// The tokenizer of the local text-embedding pipeline: it loads a model's tokenizer files and turns
// texts into the token ids, attention mask and token type ids that the model takes, as the
// HuggingFace tokenizers library does for the same files. It knows nothing of what the texts are
// or where they come from; it reads no files itself. Once loaded it is only read, so any thread
// may encode with it.
//
// From tokenizer.json it uses the added tokens, the normaliser, the pre-tokenizer, the model
// (WordPiece or Unigram) and the post-processor; the decoder is not needed for embedding, and the
// file's own truncation and padding give way to the caller's maximum length and to padding to the
// longest text of a batch (its pad id still counts).
#pragma once

#include "platform/base/result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::embedding {

// The contents of a model's tokenizer files. tokenizer.json is required; the others, when
// present, name the padding token (special_tokens_map.json, then tokenizer_config.json, then
// config.json's pad_token_id).
struct TokenizerFiles {
    std::string tokenizer_json;
    std::optional<std::string> config_json = std::nullopt;
    std::optional<std::string> tokenizer_config_json = std::nullopt;
    std::optional<std::string> special_tokens_map_json = std::nullopt;
};

// One text's tokens, special tokens included; the three lists have the same length.
struct Encoding {
    std::vector<int64_t> ids;
    std::vector<int64_t> attention_mask; // 1 for every token
    std::vector<int64_t> token_type_ids;
};

// Texts padded on the right to the longest of them: row-major [rows × columns] tensors, one row per
// text in order, as the model inputs "input_ids", "attention_mask" and "token_type_ids" take them.
struct BatchEncoding {
    size_t rows = 0;
    size_t columns = 0;
    std::vector<int64_t> ids;            // padding holds the pad id
    std::vector<int64_t> attention_mask; // 1 for tokens, 0 for padding
    std::vector<int64_t> token_type_ids; // padding holds 0
};

class Tokenizer {
public:
    // max_length: the most tokens an encoding holds, special tokens included: a longer text loses
    // its last tokens before the special tokens are added. nullopt keeps every token. Fails with
    // the reason when a file is not valid JSON, a component is unsupported ("unsupported
    // normalizer type: X", "unsupported pre-tokenizer type: X", "unsupported model type: X",
    // "unsupported post-processor type: X") or malformed, or max_length cannot hold the special
    // tokens.
    static Result<Tokenizer> load(const TokenizerFiles& files, std::optional<size_t> max_length);

    // Fails only for text that is not valid UTF-8 or when a regular expression gives up.
    Result<Encoding> encode(std::string_view text) const;
    // The first failing text fails the batch.
    Result<BatchEncoding> encode_batch(std::span<const std::string> texts) const;

    int64_t pad_id() const;
    std::optional<size_t> max_length() const;

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

private:
    struct Impl;
    explicit Tokenizer(std::unique_ptr<const Impl> impl);

    std::unique_ptr<const Impl> m_impl;
};

} // namespace platform::embedding
