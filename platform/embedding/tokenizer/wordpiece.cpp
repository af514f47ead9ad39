/*
 * Builds a greedy longest-match WordPiece tokenizer from its JSON description and splits words
 * with it. parse fills two maps, the full vocabulary for a word's first piece and the prefixed
 * entries keyed without the prefix for later pieces, and records each map's longest key. tokenize
 * takes the longest match at each byte offset, keeping candidate ends on UTF-8 character
 * boundaries.
 */
#include "platform/embedding/tokenizer/wordpiece.h"

#include "platform/embedding/tokenizer/json_fields.h"
#include "platform/utf8/utf8.h"

namespace platform::embedding {

Result<std::unique_ptr<Model>> WordPiece::parse(const nlohmann::json& json) {
    const std::string_view type = "WordPiece";
    std::unique_ptr<WordPiece> model(new WordPiece());
    std::string unk_token = TRY(json_fields::string(json, type, "unk_token"));
    std::string prefix = "##";
    // A missing or null prefix keeps "##".
    if (auto it = json.find("continuing_subword_prefix"); it != json.end() && !it->is_null())
        prefix = TRY(json_fields::string(json, type, "continuing_subword_prefix"));
    if (auto it = json.find("max_input_chars_per_word"); it != json.end() && !it->is_null()) {
        int64_t max_chars = TRY(json_fields::integer(json, type, "max_input_chars_per_word"));
        if (max_chars < 0)
            return Err(json_fields::where(type, "max_input_chars_per_word") + " must not be negative");
        model->m_max_input_chars_per_word = static_cast<size_t>(max_chars);
    }
    const nlohmann::json* vocab = TRY(json_fields::field(json, type, "vocab"));
    if (!vocab->is_object())
        return Err(json_fields::where(type, "vocab") + " must be an object of token ids");
    for (const auto& [token, id] : vocab->items()) {
        // Ids must be non-negative integers that fit in int32.
        if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > INT32_MAX)
            return Err(json_fields::where(type, "vocab") + " has an invalid id for '" + token + "'");
        model->m_vocab.assign(token, id.get<int64_t>());
        model->m_longest_entry = std::max(model->m_longest_entry, token.size());
        // Only tokens longer than the prefix become continuations, so "##" alone never maps to an
        // empty key; "##ing" is keyed "ing".
        if (token.size() > prefix.size() && token.compare(0, prefix.size(), prefix) == 0) {
            model->m_continuations.assign(std::string_view(token).substr(prefix.size()), id.get<int64_t>());
            model->m_longest_continuation = std::max(model->m_longest_continuation, token.size() - prefix.size());
        }
    }
    auto unk_id = model->m_vocab.find(unk_token);
    if (!unk_id)
        return Err("WordPiece unknown token '" + unk_token + "' is not in the vocabulary");
    model->m_unk_id = *unk_id;
    return std::unique_ptr<Model>(std::move(model));
}

Status<> WordPiece::tokenize(std::string_view word, std::vector<int64_t>& ids) const {
    size_t chars = 0;
    // Counts characters by their non-continuation bytes, so the limit is in characters, not bytes.
    for (char ch : word)
        chars += !utf8::is_continuation(ch);
    if (chars > m_max_input_chars_per_word) {
        ids.push_back(m_unk_id);
        return ok_unit;
    }
    // Where this word's ids begin, so that a failure can take back its partial pieces.
    const size_t first = ids.size();
    size_t start = 0;
    while (start < word.size()) {
        const StringIdMap& entries = start == 0 ? m_vocab : m_continuations;
        // No entry is longer than the longest key, so the search starts there.
        size_t end = std::min(word.size(), start + (start == 0 ? m_longest_entry : m_longest_continuation));
        // Backs the first candidate end off a continuation byte, so no candidate ends inside a
        // character.
        while (end > start && end < word.size() && utf8::is_continuation(word[end]))
            --end;
        std::optional<int64_t> found;
        while (end > start) {
            found = entries.find(word.substr(start, end - start));
            if (found)
                break;
            do
                --end;
            while (end > start && utf8::is_continuation(word[end]));
        }
        if (!found) {
            // Drops the pieces already pushed for this word: with "un" found but nothing matching
            // the rest, the word becomes just [unk].
            ids.resize(first);
            ids.push_back(m_unk_id);
            return ok_unit;
        }
        ids.push_back(*found);
        start = end;
    }
    return ok_unit;
}

} // namespace platform::embedding
