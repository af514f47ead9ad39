// Unigram (SentencePiece): a word becomes the sequence of vocabulary pieces with the highest total
// score (Viterbi over the byte positions, pieces found with a byte trie). A character that no
// piece covers is unknown, scored below every piece; consecutive unknown characters fuse into one
// token, which becomes its UTF-8 bytes as <0xXX> pieces under byte fallback, or the unknown id.
#pragma once

#include "platform/embedding/tokenizer/model.h"
#include "platform/embedding/tokenizer/string_id_map.h"

#include <array>

namespace platform::embedding {

class Unigram final : public Model {
public:
    static Result<std::unique_ptr<Model>> parse(const nlohmann::json& json);

    Status<> tokenize(std::string_view word, std::vector<int64_t>& ids) const override;
    std::optional<int64_t> token_to_id(std::string_view token) const override { return m_ids.find(token); }
    size_t vocab_size() const override { return m_scores.size(); }

private:
    Unigram() = default;

    // A node of the byte trie; its children are consecutive nodes, in increasing label order.
    struct Node {
        uint32_t first_child = 0;
        uint32_t child_count = 0;
        int32_t id = -1; // the piece that ends here, or -1
    };

    void build_trie(const std::vector<std::string>& pieces);
    const Node* child(const Node& node, unsigned char label) const;
    Status<> append_unknown(std::string_view text, std::vector<int64_t>& ids) const;

    std::vector<double> m_scores;
    StringIdMap m_ids;
    std::vector<Node> m_nodes;
    std::vector<unsigned char> m_labels;
    double m_unknown_score = 0;
    std::optional<int64_t> m_unk_id;
    bool m_byte_fallback = false;
};

} // namespace platform::embedding
