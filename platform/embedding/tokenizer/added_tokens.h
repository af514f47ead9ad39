// The added tokens of tokenizer.json ("[CLS]", "<s>", "<extra_id_0>", …): they are found in the
// text before the model runs and become their own ids. Those marked "normalized": false are
// matched in the original text; the others in each normalised piece, by their normalised form.
// A match is the leftmost, and among those the longest, as an Aho-Corasick leftmost-longest
// search gives; searching resumes after each match, whether it was kept or not.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::embedding {

struct AddedToken {
    std::string content; // the text to find
    int64_t id;
    bool single_word; // only where no word character touches either end
    bool lstrip;      // takes in the whitespace before it
    bool rstrip;      // takes in the whitespace after it
};

// A run of text between added tokens, or one added token (id >= 0).
struct Segment {
    size_t start;
    size_t end;
    int64_t id; // -1 for text
};

class AddedTokenMatcher {
public:
    explicit AddedTokenMatcher(std::vector<AddedToken> tokens);

    bool empty() const { return m_tokens.empty(); }

    // Appends the segments of text, in order.
    void split(std::string_view text, std::vector<Segment>& segments) const;

private:
    struct Match {
        size_t start;
        size_t end;
        size_t token;
    };
    bool find_from(std::string_view text, size_t from, Match& match) const;

    std::vector<AddedToken> m_tokens;
    // For each first byte, the tokens that begin with it, longest first.
    std::array<std::vector<size_t>, 256> m_by_first_byte;
};

} // namespace platform::embedding
