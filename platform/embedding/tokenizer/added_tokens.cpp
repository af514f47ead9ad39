/*
 * Splits text into runs of plain text and added-token matches. The constructor buckets token
 * indices by first byte, longest first; find_from scans forward for the first position where a
 * token of that position's bucket matches; split walks those matches in order, drops single_word
 * matches that touch a word character, widens lstrip and rstrip matches over neighbouring
 * whitespace, and emits a text segment for each gap.
 */
#include "platform/embedding/tokenizer/added_tokens.h"

#include "platform/embedding/tokenizer/unicode.h"
#include "platform/utf8/utf8.h"

#include <algorithm>

namespace platform::embedding {

namespace {

// Steps back to the start of the final UTF-8 sequence and decodes it; its only caller checks for
// empty text first.
char32_t last_char(std::string_view text) {
    size_t start = utf8::sequence_start_before(text, text.size());
    return utf8::next(text, start);
}

bool ends_with_word(std::string_view text) { return !text.empty() && unicode::is_word_char(last_char(text)); }

bool starts_with_word(std::string_view text) {
    size_t pos = 0;
    return !text.empty() && unicode::is_word_char(utf8::next(text, pos));
}

// Where the whitespace at the end of text begins.
size_t start_of_trailing_space(std::string_view text) {
    size_t end = text.size();
    // Walks back one character at a time: for "ab  " it returns 2, and for text that is all
    // whitespace it returns 0.
    while (end > 0) {
        const size_t start = utf8::sequence_start_before(text, end);
        size_t pos = start;
        if (!unicode::is_whitespace(utf8::next(text, pos)))
            break;
        end = start;
    }
    return end;
}

// The length of the whitespace at the start of text.
size_t length_of_leading_space(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t next = pos;
        if (!unicode::is_whitespace(utf8::next(text, next)))
            break;
        pos = next;
    }
    return pos;
}

} // namespace

AddedTokenMatcher::AddedTokenMatcher(std::vector<AddedToken> tokens) : m_tokens(std::move(tokens)) {
    // Empty contents are never indexed, so they can never match.
    for (size_t i = 0; i < m_tokens.size(); ++i)
        if (!m_tokens[i].content.empty())
            m_by_first_byte[static_cast<unsigned char>(m_tokens[i].content[0])].push_back(i);
    for (auto& list : m_by_first_byte)
        std::stable_sort(list.begin(), list.end(), [this](size_t a, size_t b) {
            return m_tokens[a].content.size() > m_tokens[b].content.size();
        });
}

bool AddedTokenMatcher::find_from(std::string_view text, size_t from, Match& match) const {
    for (size_t i = from; i < text.size(); ++i) {
        for (size_t token : m_by_first_byte[static_cast<unsigned char>(text[i])]) {
            const std::string& content = m_tokens[token].content;
            // Because each bucket is longest first, the first hit at i is the longest token
            // starting there: with "<s>" and "<s" both present, "<s>" is tried first.
            if (text.compare(i, content.size(), content) == 0) {
                match = {i, i + content.size(), token};
                return true;
            }
        }
    }
    return false;
}

void AddedTokenMatcher::split(std::string_view text, std::vector<Segment>& segments) const {
    size_t taken = 0;
    Match match{};
    // Resuming at match.end even after a rejected single_word match means no other token is sought
    // inside that rejected span.
    for (size_t from = 0; find_from(text, from, match); from = match.end) {
        const AddedToken& token = m_tokens[match.token];
        size_t start = match.start;
        size_t stop = match.end;
        if (token.single_word) {
            bool space_before = start == 0 || !ends_with_word(text.substr(0, start));
            bool space_after = stop == text.size() || !starts_with_word(text.substr(stop));
            if (!space_before || !space_after)
                continue;
        }
        if (token.lstrip)
            start = std::max(start_of_trailing_space(text.substr(0, start)), taken);
        if (token.rstrip)
            stop += length_of_leading_space(text.substr(stop));
        if (taken < start)
            segments.push_back({taken, start, -1});
        segments.push_back({start, stop, token.id});
        taken = stop;
    }
    if (taken < text.size())
        segments.push_back({taken, text.size(), -1});
}

} // namespace platform::embedding
