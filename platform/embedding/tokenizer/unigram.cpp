/*
 * Loads a Unigram model from its JSON vocabulary of [piece, score] pairs and splits words into the
 * pieces whose scores sum highest. parse stores scores by id, maps piece text to id, then builds a
 * byte trie over the pieces, stored as flat node and label arrays. tokenize walks that trie from
 * each character start to fill a best-score table, then walks the best path back. Runs of unknown
 * characters go to append_unknown, which tries the run as one piece, then as byte pieces, then as
 * the unknown id. build_trie runs after every piece is in the id map, because it reads ids from
 * it.
 */
#include "platform/embedding/tokenizer/unigram.h"

#include "platform/embedding/tokenizer/json_fields.h"
#include "platform/utf8/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace platform::embedding {

namespace {

// How far below the lowest piece score an unknown character scores.
constexpr double UNKNOWN_PENALTY = 10.0;

} // namespace

Result<std::unique_ptr<Model>> Unigram::parse(const nlohmann::json& json) {
    const std::string_view type = "Unigram";
    std::unique_ptr<Unigram> model(new Unigram());
    const nlohmann::json* vocab = TRY(json_fields::array(json, type, "vocab"));
    std::vector<std::string> pieces;
    pieces.reserve(vocab->size());
    model->m_scores.reserve(vocab->size());
    double min_score = std::numeric_limits<double>::infinity();
    size_t piece_bytes = 0;
    // A first pass only sums piece bytes so the id map's key pool is reserved once; malformed
    // entries are skipped here and rejected by the second pass.
    for (const auto& entry : *vocab)
        if (entry.is_array() && !entry.empty() && entry[0].is_string())
            piece_bytes += entry[0].get_ref<const std::string&>().size();
    model->m_ids.reserve(vocab->size(), piece_bytes);
    for (const auto& entry : *vocab) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
            return Err(json_fields::where(type, "vocab") + " must hold [piece, score] pairs");
        pieces.push_back(entry[0].get<std::string>());
        double score = entry[1].get<double>();
        model->m_scores.push_back(score);
        min_score = std::min(min_score, score);
        // A piece listed twice keeps the id of its last entry.
        model->m_ids.assign(pieces.back(), static_cast<int64_t>(pieces.size() - 1));
    }
    if (pieces.empty())
        return Err("Unigram vocabulary is empty");
    // Worked example: if the lowest piece score is -15.2, an unknown character scores -25.2, so an
    // unknown step always scores below any single known piece.
    model->m_unknown_score = min_score - UNKNOWN_PENALTY;
    if (auto it = json.find("unk_id"); it != json.end() && !it->is_null()) {
        int64_t unk_id = TRY(json_fields::integer(json, type, "unk_id"));
        // unk_id must index a listed entry; without one, any unknown character fails tokenize.
        if (unk_id < 0 || static_cast<size_t>(unk_id) >= pieces.size())
            return Err(json_fields::where(type, "unk_id") + " is outside the vocabulary");
        model->m_unk_id = unk_id;
    }
    model->m_byte_fallback = TRY(json_fields::boolean_or(json, type, "byte_fallback", false));
    model->build_trie(pieces);
    return std::unique_ptr<Model>(std::move(model));
}

void Unigram::build_trie(const std::vector<std::string>& pieces) {
    // std::string compares bytes as unsigned char, so each node's children come out with ascending
    // labels, which the binary search in child needs.
    std::vector<uint32_t> order(pieces.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return pieces[a] < pieces[b]; });
    // One node per distinct prefix: each piece adds the bytes past what it shares with the one before.
    size_t nodes = 1;
    // Worked example: sorted pieces a, ab, b share 0, 1 and 0 bytes with the piece before, giving
    // 1 + 1 + 1 + 1 = 4 nodes counting the root.
    for (size_t i = 0; i < order.size(); ++i) {
        const std::string& piece = pieces[order[i]];
        size_t shared = 0;
        if (i > 0) {
            const std::string& previous = pieces[order[i - 1]];
            while (shared < piece.size() && shared < previous.size() && piece[shared] == previous[shared])
                ++shared;
        }
        nodes += piece.size() - shared;
    }
    m_nodes.reserve(nodes);
    m_labels.reserve(nodes);
    m_nodes.assign(1, Node{});
    m_labels.assign(1, 0);
    // Each node covers the sorted pieces that share its prefix; its children are laid out together.
    struct Pending {
        uint32_t node;
        size_t begin;
        size_t end;
        size_t depth;
    };
    // Each entry is a node still to fill, with the range of sorted pieces under it and its depth
    // in bytes; the stack makes the build depth-first.
    std::vector<Pending> pending{{0, 0, order.size(), 0}};
    while (!pending.empty()) {
        Pending at = pending.back();
        pending.pop_back();
        size_t begin = at.begin;
        // Sorted order puts pieces exactly as long as the depth first in the range; they end at
        // this node, and repeats share the id the map holds, that of the last listed one.
        if (begin < at.end && pieces[order[begin]].size() == at.depth) {
            m_nodes[at.node].id = static_cast<int32_t>(*m_ids.find(pieces[order[begin]]));
            while (begin < at.end && pieces[order[begin]].size() == at.depth)
                ++begin;
        }
        std::vector<Pending> children;
        // Pieces sharing the byte at this depth are adjacent in sorted order, so each run of them
        // becomes one child.
        for (size_t i = begin; i < at.end;) {
            auto label = static_cast<unsigned char>(pieces[order[i]][at.depth]);
            size_t j = i;
            while (j < at.end && static_cast<unsigned char>(pieces[order[j]][at.depth]) == label)
                ++j;
            children.push_back({0, i, j, at.depth + 1});
            i = j;
        }
        // Children are appended together, so a node's k-th child is at first_child + k and its
        // label at the same index of m_labels.
        m_nodes[at.node].first_child = static_cast<uint32_t>(m_nodes.size());
        m_nodes[at.node].child_count = static_cast<uint32_t>(children.size());
        for (Pending& c : children) {
            c.node = static_cast<uint32_t>(m_nodes.size());
            m_nodes.push_back(Node{});
            m_labels.push_back(static_cast<unsigned char>(pieces[order[c.begin]][at.depth]));
        }
        pending.insert(pending.end(), children.begin(), children.end());
    }
}

const Unigram::Node* Unigram::child(const Node& node, unsigned char label) const {
    const unsigned char* begin = m_labels.data() + node.first_child;
    const unsigned char* end = begin + node.child_count;
    // More than 8 children are binary-searched over the ascending labels; fewer are scanned.
    const unsigned char* it = node.child_count > 8 ? std::lower_bound(begin, end, label) : std::find(begin, end, label);
    if (it == end || *it != label)
        return nullptr;
    return &m_nodes[node.first_child + static_cast<uint32_t>(it - begin)];
}

// An unknown run of text: its own piece if the vocabulary has it, else its bytes under byte
// fallback when every byte piece exists, else the unknown id.
Status<> Unigram::append_unknown(std::string_view text, std::vector<int64_t>& ids) const {
    // A fused run may itself be a piece, for instance text equal to the unknown piece's own text.
    if (auto id = m_ids.find(text)) {
        ids.push_back(*id);
        return ok_unit;
    }
    if (m_byte_fallback) {
        std::vector<int64_t> bytes;
        for (char ch : text) {
            // Byte pieces are looked up as text such as <0x41>, with two uppercase hex digits; the
            // first missing one abandons byte fallback for the whole run.
            auto id = m_ids.find(fmt::format("<0x{:02X}>", static_cast<unsigned char>(ch)));
            if (!id)
                break;
            bytes.push_back(*id);
        }
        // Partial byte output is discarded, so a run becomes either all byte pieces or one unknown
        // id.
        if (bytes.size() == text.size()) {
            ids.insert(ids.end(), bytes.begin(), bytes.end());
            return ok_unit;
        }
    }
    if (!m_unk_id)
        return Err("Unigram model has no unknown token for an unknown character");
    ids.push_back(*m_unk_id);
    return ok_unit;
}

Status<> Unigram::tokenize(std::string_view word, std::vector<int64_t>& ids) const {
    struct Best {
        double score = 0;
        int64_t start = -1; // -1: no path ends here yet
        int64_t id = -1;    // -1: an unknown character
    };
    const size_t size = word.size();
    // best[i] holds the highest-scoring path over the first i bytes, with its last token's start
    // and id; only character starts are used as starting points.
    std::vector<Best> best(size + 1);
    best[0].start = 0;
    for (size_t start = 0; start < size;) {
        const double score_here = best[start].score;
        // The byte length of the character at start, used to spot a one-character piece and to
        // step to the next character.
        const size_t char_length = utf8::decode(word, start).length;
        bool has_single_char_piece = false;
        const Node* node = &m_nodes[0];
        for (size_t end = start; end < size;) {
            // The trie is walked byte by byte; once no child matches, no longer piece starts here.
            node = child(*node, static_cast<unsigned char>(word[end]));
            ++end;
            if (!node)
                break;
            if (node->id < 0)
                continue;
            Best& target = best[end];
            double candidate = m_scores[static_cast<size_t>(node->id)] + score_here;
            // Only a strictly higher score replaces, so on a tie the path recorded first stays.
            if (target.start < 0 || candidate > target.score) {
                target.score = candidate;
                target.start = static_cast<int64_t>(start);
                target.id = node->id;
            }
            if (end - start == char_length)
                has_single_char_piece = true;
        }
        // Only a character with no one-character piece gets the unknown step; either way the next
        // character start gets a path, so every start the loop visits has one.
        if (!has_single_char_piece) {
            // Without an unknown id the word fails here even when byte fallback is on.
            if (!m_unk_id)
                return Err("Unigram model has no unknown token for an unknown character");
            Best& target = best[start + char_length];
            double candidate = m_unknown_score + score_here;
            if (target.start < 0 || candidate > target.score) {
                target.score = candidate;
                target.start = static_cast<int64_t>(start);
                target.id = -1;
            }
        }
        start += char_length;
    }
    // Walk the best path back from the end; runs of unknown characters (and of the unknown
    // piece itself) fuse.
    struct Token {
        size_t start;
        size_t end;
        int64_t id;
    };
    std::vector<Token> path;
    // Worked example: unknown characters x and y give tokens [0,1) and [1,2); walking back pushes
    // [1,2), then x ends at 1 where that token starts, so its start moves to 0, leaving one run
    // [0,2). An empty word adds nothing.
    for (size_t end = size; end > 0;) {
        const Best& node = best[end];
        auto start = static_cast<size_t>(node.start);
        // The unknown piece counts as an unknown character, so it fuses with neighbouring unknown
        // runs.
        int64_t id = m_unk_id && node.id == *m_unk_id ? -1 : node.id;
        if (id < 0 && !path.empty() && path.back().id < 0 && path.back().start == end)
            path.back().start = start;
        else
            path.push_back({start, end, id});
        end = start;
    }
    // The path was built from the end, so it is emitted in reverse.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (it->id >= 0)
            ids.push_back(it->id);
        else
            TRY(append_unknown(word.substr(it->start, it->end - it->start), ids));
    }
    return ok_unit;
}

} // namespace platform::embedding
