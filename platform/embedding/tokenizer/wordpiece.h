// WordPiece (BERT): each word becomes its longest vocabulary prefix, then the longest entries that
// continue it (written with a "##" prefix in the vocabulary), greedily from the left. A word with
// no such cover, or longer than max_input_chars_per_word characters, is one unknown token.
#pragma once

#include "platform/embedding/tokenizer/model.h"
#include "platform/embedding/tokenizer/string_id_map.h"

namespace platform::embedding {

class WordPiece final : public Model {
public:
    // The library's limit when the file gives none.
    static constexpr size_t DEFAULT_MAX_INPUT_CHARS_PER_WORD = 100;

    static Result<std::unique_ptr<Model>> parse(const nlohmann::json& json);

    Status<> tokenize(std::string_view word, std::vector<int64_t>& ids) const override;
    std::optional<int64_t> token_to_id(std::string_view token) const override { return m_vocab.find(token); }
    size_t vocab_size() const override { return m_vocab.size(); }

private:
    WordPiece() = default;

    StringIdMap m_vocab;
    // The entries that begin with the continuing prefix, keyed without it.
    StringIdMap m_continuations;
    size_t m_longest_entry = 0;
    size_t m_longest_continuation = 0;
    int64_t m_unk_id = 0;
    size_t m_max_input_chars_per_word = DEFAULT_MAX_INPUT_CHARS_PER_WORD;
};

} // namespace platform::embedding
