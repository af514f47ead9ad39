/*
 * Builds, from a tokenizer.json entry, the steps that cut each normalised piece into words, and
 * runs them. Most splitters first describe a piece as ordered runs: delimiter matches and the gaps
 * between them, taken from a character predicate or a regex. split_piece then joins or drops those
 * runs as the configured behaviour says and emits the non-empty parts as new pieces. A part keeps
 * at_text_start only when it begins at byte 0 of a piece that had it. parse_pre_tokenizer
 * dispatches on the type name, and Sequence nests steps recursively.
 */
#include "platform/embedding/tokenizer/pre_tokenizers.h"

#include "platform/embedding/tokenizer/json_fields.h"
#include "platform/embedding/tokenizer/regex.h"
#include "platform/embedding/tokenizer/unicode.h"
#include "platform/utf8/utf8.h"

namespace platform::embedding {

namespace {

using json_fields::Json;

// What happens to the matched delimiters when a piece is split.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// The name must match one of the five spellings exactly, including case; no default is applied
// here.
Result<Behavior> parse_behavior(const Json& json, std::string_view component) {
    std::string name = TRY(json_fields::string(json, component, "behavior"));
    if (name == "Removed")
        return Behavior::Removed;
    if (name == "Isolated")
        return Behavior::Isolated;
    if (name == "MergedWithPrevious")
        return Behavior::MergedWithPrevious;
    if (name == "MergedWithNext")
        return Behavior::MergedWithNext;
    if (name == "Contiguous")
        return Behavior::Contiguous;
    return Err(json_fields::where(component, "behavior") + " has an unknown value: " + name);
}

// A run of a piece's text that is a delimiter match or lies between matches; the runs of one
// piece cover its text in order.
struct Run {
    size_t start;
    size_t end;
    bool is_match;
};

// Every character for which the predicate holds is a match of its own.
template <class Predicate> void runs_of_chars(std::string_view text, Predicate is_delimiter, std::vector<Run>& runs) {
    // last is where the current gap began; each delimiter closes the gap before it and becomes a
    // one-character match run, so "a b" gives [0,1) gap, [1,2) match, [2,3) gap.
    size_t last = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        char32_t c = utf8::next(text, pos);
        if (is_delimiter(c)) {
            if (last < start)
                runs.push_back({last, start, false});
            runs.push_back({start, pos, true});
            last = pos;
        }
    }
    if (last < text.size())
        runs.push_back({last, text.size(), false});
}

// With invert the regex matches become the gaps and the text between them becomes the delimiters,
// which is how Whitespace keeps its word matches under Removed.
Status<> runs_of_regex(std::string_view text, const Regex& regex, bool invert, std::vector<Run>& runs) {
    std::vector<Span> matches;
    TRY(regex.find_all(text, matches));
    size_t last = 0;
    for (const Span& match : matches) {
        if (last != match.start)
            runs.push_back({last, match.start, invert});
        // An empty match is pushed as an empty run; it can still affect merging, and the final
        // filter in split_piece drops it if it remains empty.
        runs.push_back({match.start, match.end, !invert});
        last = match.end;
    }
    if (last != text.size())
        runs.push_back({last, text.size(), invert});
    return ok_unit;
}

// Cuts a piece at its runs as the behaviour says and appends the non-empty parts.
void split_piece(const Piece& piece, std::vector<Run>& runs, Behavior behavior, std::vector<Piece>& out) {
    // parts starts as a copy of the runs that the behaviour then joins or filters; joining only
    // moves a neighbouring run's start or end, so parts still cover the text in order.
    std::vector<Run> parts;
    parts.reserve(runs.size());
    bool previous_match = false;
    switch (behavior) {
    case Behavior::Removed:
        for (const Run& run : runs)
            if (!run.is_match)
                parts.push_back(run);
        break;
    case Behavior::Isolated: parts = runs; break;
    // Adjacent runs of the same kind are joined. With one-character matches, digits in "ab12c"
    // become "ab", "12", "c".
    case Behavior::Contiguous:
        for (const Run& run : runs) {
            if (run.is_match == previous_match && !parts.empty())
                parts.back().end = run.end;
            else
                parts.push_back(run);
            previous_match = run.is_match;
        }
        break;
    // A match joins the gap just before it, so "a,b" gives "a," and "b"; a match that follows
    // another match, or starts the piece, stays on its own.
    case Behavior::MergedWithPrevious:
        for (const Run& run : runs) {
            if (run.is_match && !previous_match && !parts.empty())
                parts.back().end = run.end;
            else
                parts.push_back(run);
            previous_match = run.is_match;
        }
        break;
    // Walking backwards, a match joins the gap just after it, so "a,b" gives "a" and ",b"; the
    // reverse restores text order.
    case Behavior::MergedWithNext:
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            if (it->is_match && !previous_match && !parts.empty())
                parts.back().start = it->start;
            else
                parts.push_back(*it);
            previous_match = it->is_match;
        }
        std::reverse(parts.begin(), parts.end());
        break;
    }
    // Empty parts, from empty regex matches or joined-away edges, are dropped.
    for (const Run& part : parts)
        if (part.end > part.start)
            out.push_back(
                {piece.text.substr(part.start, part.end - part.start), piece.at_text_start && part.start == 0});
}

// Rebuilds the whole piece list from one character predicate; the reserve is only a size guess.
template <class Predicate> void split_on_chars(std::vector<Piece>& pieces, Predicate is_delimiter, Behavior behavior) {
    std::vector<Piece> out;
    out.reserve(pieces.size() * 2);
    std::vector<Run> runs;
    for (const Piece& piece : pieces) {
        runs.clear();
        runs_of_chars(piece.text, is_delimiter, runs);
        split_piece(piece, runs, behavior, out);
    }
    pieces = std::move(out);
}

// Whitespace separates words and is dropped; each punctuation character is a word of its own.
class BertPreTokenizer final : public PreTokenizer {
public:
    // Splitting is done in one pass, without runs: "Hi, you" gives "Hi", ",", "you", and
    // whitespace never becomes a piece.
    Status<> pre_tokenize(std::vector<Piece>& pieces) const override {
        std::vector<Piece> out;
        out.reserve(pieces.size() * 4);
        for (const Piece& piece : pieces) {
            const std::string& text = piece.text;
            size_t word_start = 0;
            size_t pos = 0;
            // Emits the word that runs from word_start up to end, if it is non-empty.
            auto flush = [&](size_t end) {
                if (end > word_start)
                    out.push_back({text.substr(word_start, end - word_start), piece.at_text_start && word_start == 0});
            };
            while (pos < text.size()) {
                size_t start = pos;
                char32_t c = utf8::next(text, pos);
                if (unicode::is_whitespace(c)) {
                    flush(start);
                    word_start = pos;
                } else if (unicode::is_bert_punctuation(c)) {
                    flush(start);
                    out.push_back({text.substr(start, pos - start), piece.at_text_start && start == 0});
                    word_start = pos;
                }
            }
            flush(text.size());
        }
        pieces = std::move(out);
        return ok_unit;
    }
};

// Whitespace characters are removed and each stretch between them is a word.
class WhitespaceSplitPreTokenizer final : public PreTokenizer {
public:
    Status<> pre_tokenize(std::vector<Piece>& pieces) const override {
        split_on_chars(pieces, unicode::is_whitespace, Behavior::Removed);
        return ok_unit;
    }
};

class RegexPreTokenizer final : public PreTokenizer {
public:
    RegexPreTokenizer(Regex regex, Behavior behavior, bool invert)
        : m_regex(std::move(regex)), m_behavior(behavior), m_invert(invert) {}

    // A regex failure returns before pieces is replaced, so this step then leaves the list as it
    // found it.
    Status<> pre_tokenize(std::vector<Piece>& pieces) const override {
        std::vector<Piece> out;
        out.reserve(pieces.size() * 2);
        std::vector<Run> runs;
        for (const Piece& piece : pieces) {
            runs.clear();
            TRY(runs_of_regex(piece.text, m_regex, m_invert, runs));
            split_piece(piece, runs, m_behavior, out);
        }
        pieces = std::move(out);
        return ok_unit;
    }

private:
    Regex m_regex;
    Behavior m_behavior;
    bool m_invert;
};

class PunctuationPreTokenizer final : public PreTokenizer {
public:
    explicit PunctuationPreTokenizer(Behavior behavior) : m_behavior(behavior) {}

    Status<> pre_tokenize(std::vector<Piece>& pieces) const override {
        split_on_chars(pieces, unicode::is_bert_punctuation, m_behavior);
        return ok_unit;
    }

private:
    Behavior m_behavior;
};

// With individual digits each digit is its own piece; otherwise a run of digits stays together and
// the text between digit runs stays together too.
class DigitsPreTokenizer final : public PreTokenizer {
public:
    explicit DigitsPreTokenizer(bool individual_digits) : m_individual_digits(individual_digits) {}

    Status<> pre_tokenize(std::vector<Piece>& pieces) const override {
        split_on_chars(pieces, unicode::is_numeric, m_individual_digits ? Behavior::Isolated : Behavior::Contiguous);
        return ok_unit;
    }

private:
    bool m_individual_digits;
};

// Spaces become the replacement character ("▁"), which is put before a piece as the prepend
// scheme says, and each replacement begins a new word when splitting.
class MetaspacePreTokenizer final : public PreTokenizer {
public:
    // Always prepends to every piece, First only to a piece with at_text_start, and Never to none.
    enum class Prepend { Always, First, Never };

    // The replacement is kept both as a code point, for the split predicate, and as UTF-8 bytes,
    // for building the text.
    MetaspacePreTokenizer(char32_t replacement, Prepend prepend, bool split) : m_prepend(prepend), m_split(split) {
        m_replacement_char = replacement;
        utf8::append(m_replacement, replacement);
    }

    Status<> pre_tokenize(std::vector<Piece>& pieces) const override {
        std::vector<Piece> out;
        out.reserve(pieces.size() * 2);
        std::vector<Run> runs;
        for (Piece& piece : pieces) {
            std::string text;
            text.reserve(piece.text.size() + 8);
            // Only the ASCII space byte is replaced; other whitespace is left as it is.
            for (char ch : piece.text) {
                if (ch == ' ')
                    text += m_replacement;
                else
                    text.push_back(ch);
            }
            // Nothing is prepended when the text already begins with the replacement, so a leading
            // space does not produce two of them.
            bool starts_with_replacement = text.compare(0, m_replacement.size(), m_replacement) == 0;
            if (!starts_with_replacement &&
                (m_prepend == Prepend::Always || (m_prepend == Prepend::First && piece.at_text_start)))
                text.insert(0, m_replacement);
            Piece replaced{std::move(text), piece.at_text_start};
            // Without splitting, the rewritten text stays one piece, and an empty result is
            // dropped.
            if (!m_split) {
                if (!replaced.text.empty())
                    out.push_back(std::move(replaced));
                continue;
            }
            runs.clear();
            // Each replacement is its own match and joins the word after it: "a  b" becomes "a▁▁b"
            // and splits into "a", "▁", "▁b", because the first ▁ is followed by another match.
            runs_of_chars(
                replaced.text, [this](char32_t c) { return c == m_replacement_char; }, runs);
            split_piece(replaced, runs, Behavior::MergedWithNext, out);
        }
        pieces = std::move(out);
        return ok_unit;
    }

private:
    char32_t m_replacement_char;
    std::string m_replacement;
    Prepend m_prepend;
    bool m_split;
};

class SequencePreTokenizer final : public PreTokenizer {
public:
    explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps) : m_steps(std::move(steps)) {}

    // Steps run in order over the same list; the first failing step's error is returned and later
    // steps do not run.
    Status<> pre_tokenize(std::vector<Piece>& pieces) const override {
        for (const auto& step : m_steps)
            TRY(step->pre_tokenize(pieces));
        return ok_unit;
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> m_steps;
};

Result<std::unique_ptr<PreTokenizer>> parse_metaspace(const Json& json) {
    const std::string_view type = "Metaspace";
    std::string replacement = TRY(json_fields::string(json, type, "replacement"));
    size_t pos = 0;
    // The replacement must be exactly one valid UTF-8 character: decoding one character from the
    // start must reach the end of the string.
    if (replacement.empty() || !utf8::is_valid(replacement) ||
        (utf8::next(replacement, pos), pos != replacement.size()))
        return Err(json_fields::where(type, "replacement") + " must be one character");
    pos = 0;
    char32_t character = utf8::next(replacement, pos);
    // Files written before the prepend scheme existed say "add_prefix_space" instead.
    auto prepend = MetaspacePreTokenizer::Prepend::Always;
    if (auto it = json.find("prepend_scheme"); it != json.end() && !it->is_null()) {
        std::string scheme = TRY(json_fields::string(json, type, "prepend_scheme"));
        if (scheme == "always")
            prepend = MetaspacePreTokenizer::Prepend::Always;
        else if (scheme == "first")
            prepend = MetaspacePreTokenizer::Prepend::First;
        else if (scheme == "never")
            prepend = MetaspacePreTokenizer::Prepend::Never;
        else
            return Err(json_fields::where(type, "prepend_scheme") + " has an unknown value: " + scheme);
    }
    std::optional<bool> add_prefix_space = TRY(json_fields::optional_boolean(json, type, "add_prefix_space"));
    // An explicit add_prefix_space of false forces Never, even over a prepend_scheme given in the
    // same entry; true or absent leaves the scheme as it is.
    if (add_prefix_space == false)
        prepend = MetaspacePreTokenizer::Prepend::Never;
    // Splitting at the replacement is on unless the entry says false.
    bool split = TRY(json_fields::boolean_or(json, type, "split", true));
    return std::unique_ptr<PreTokenizer>(new MetaspacePreTokenizer(character, prepend, split));
}

} // namespace

Result<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const Json& json) {
    std::string type = TRY(json_fields::type_of(json, "pre-tokenizer"));
    if (type == "BertPreTokenizer")
        return std::unique_ptr<PreTokenizer>(new BertPreTokenizer());
    if (type == "WhitespaceSplit")
        return std::unique_ptr<PreTokenizer>(new WhitespaceSplitPreTokenizer());
    if (type == "Whitespace") {
        // With invert and Removed the word and symbol matches are kept and the whitespace between
        // them dropped: "Hi, you!" gives "Hi", ",", "you", "!".
        Regex words = TRY(Regex::compile(R"(\w+|[^\w\s]+)", Regex::Kind::Pattern));
        return std::unique_ptr<PreTokenizer>(new RegexPreTokenizer(std::move(words), Behavior::Removed, true));
    }
    if (type == "Metaspace")
        return parse_metaspace(json);
    if (type == "Split") {
        const Json* pattern = TRY(json_fields::field(json, type, "pattern"));
        Regex regex = TRY(parse_pattern(*pattern, type));
        Behavior behavior = TRY(parse_behavior(json, type));
        bool invert = TRY(json_fields::boolean_or(json, type, "invert", false));
        return std::unique_ptr<PreTokenizer>(new RegexPreTokenizer(std::move(regex), behavior, invert));
    }
    if (type == "Punctuation") {
        Behavior behavior = Behavior::Isolated;
        // Punctuation defaults to Isolated when behavior is absent; a behavior that is present
        // must be valid.
        if (auto it = json.find("behavior"); it != json.end())
            behavior = TRY(parse_behavior(json, type));
        return std::unique_ptr<PreTokenizer>(new PunctuationPreTokenizer(behavior));
    }
    if (type == "Digits") {
        bool individual = TRY(json_fields::boolean_or(json, type, "individual_digits", false));
        return std::unique_ptr<PreTokenizer>(new DigitsPreTokenizer(individual));
    }
    if (type == "Sequence") {
        const Json* list = TRY(json_fields::array(json, type, "pretokenizers"));
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        // A failing nested entry fails the whole Sequence.
        for (const Json& item : *list)
            steps.push_back(TRY(parse_pre_tokenizer(item)));
        return std::unique_ptr<PreTokenizer>(new SequencePreTokenizer(std::move(steps)));
    }
    return Err("unsupported pre-tokenizer type: " + type);
}

} // namespace platform::embedding
