/*
 * Builds normalizers from tokenizer.json and applies them to a Piece, rewriting its text; several
 * clear at_text_start when they drop the piece's first character. parse_normalizer maps each
 * "type" to one class, and Sequence recurses and runs its children in order. Text cleaning, accent
 * stripping and lowercasing share strip_marks_and_lowercase, while the SentencePiece map walks
 * grapheme clusters through a break iterator kept per thread. Pure-ASCII text skips the Unicode
 * normal-form steps.
 */
#include "platform/embedding/tokenizer/normalizers.h"

#include "platform/embedding/tokenizer/json_fields.h"
#include "platform/embedding/tokenizer/precompiled_charsmap.h"
#include "platform/embedding/tokenizer/regex.h"
#include "platform/embedding/tokenizer/unicode.h"
#include "platform/utf8/utf8.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <array>

namespace platform::embedding {

namespace {

using json_fields::Json;

// Grapheme clusters shorter than this many bytes are looked up whole in a SentencePiece map.
constexpr size_t WHOLE_CLUSTER_BYTES = 6;

// Which marks a normaliser removes: BertNormalizer only the nonspacing ones (Mn), StripAccents
// every mark (Mn, Mc and Me), as the reference library does.
enum class Marks { Keep, Nonspacing, All };

// Removes the marks as asked and lowercases the rest, as asked.
void strip_marks_and_lowercase(Piece& piece, Marks marks, bool lowercase) {
    const std::string& text = piece.text;
    std::string out;
    // Output goes to a separate string because removals and lowercasing change byte lengths.
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        char32_t c = utf8::next(text, pos);
        if ((marks == Marks::Nonspacing && unicode::is_nonspacing_mark(c)) ||
            (marks == Marks::All && unicode::is_mark(c))) {
            // Only a mark at byte 0 clears at_text_start: in NFD "éa" the U+0301 sits at byte 1,
            // so the flag stays.
            if (start == 0)
                piece.at_text_start = false;
            continue;
        }
        if (lowercase)
            unicode::append_lowercase(out, c);
        else
            out.append(text, start, pos - start);
    }
    piece.text = std::move(out);
}

bool is_ascii(std::string_view text) {
    for (char ch : text)
        if (static_cast<unsigned char>(ch) >= 0x80)
            return false;
    return true;
}

// Cleans text in one pass over characters: with clean_text it drops NUL, U+FFFD and control
// characters and turns each whitespace character into a space; ASCII letters are lowercased
// inline, CJK ideographs are surrounded by spaces, and only text with surviving non-ASCII goes
// through NFD and mark removal.
class BertNormalizer final : public Normalizer {
public:
    BertNormalizer(bool clean_text, bool handle_chinese_chars, bool strip_accents, bool lowercase)
        : m_clean_text(clean_text), m_handle_chinese_chars(handle_chinese_chars), m_strip_accents(strip_accents),
          m_lowercase(lowercase) {}

    Status<> normalize(Piece& piece) const override {
        const std::string& text = piece.text;
        std::string out;
        out.reserve(text.size() + 8);
        bool ascii = true;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t start = pos;
            char32_t c = utf8::next(text, pos);
            if (m_clean_text) {
                // Tab, newline and CR are kept out of the control set so they reach the whitespace
                // test below instead of being dropped.
                bool control = c != '\t' && c != '\n' && c != '\r' &&
                               (c < 0x20 || c == 0x7F || (c >= 0x80 && unicode::is_other(c)));
                if (c == 0 || c == 0xFFFD || control) {
                    if (start == 0)
                        piece.at_text_start = false;
                    continue;
                }
                if (unicode::is_whitespace(c)) {
                    out.push_back(' ');
                    continue;
                }
            }
            if (c < 0x80) {
                // ASCII is lowercased by adding 32 ('A', 65, becomes 'a', 97) without a Unicode
                // lookup.
                out.push_back(m_lowercase && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
                continue;
            }
            // Only non-ASCII characters that survive cleaning and are not whitespace reach this
            // line, so text left all ASCII by cleaning skips NFD and mark removal.
            ascii = false;
            if (m_handle_chinese_chars && unicode::is_cjk_ideograph(c)) {
                out.push_back(' ');
                out.append(text, start, pos - start);
                out.push_back(' ');
            } else {
                out.append(text, start, pos - start);
            }
        }
        piece.text = std::move(out);
        if (ascii)
            return ok_unit;
        if (m_strip_accents)
            piece.text = TRY(unicode::normalize(piece.text, unicode::NormalForm::Nfd));
        // With strip_accents, NFD first splits é into e and U+0301 and the nonspacing mark is then
        // removed; with only lowercase, Marks::Keep does Unicode lowercasing alone.
        if (m_strip_accents || m_lowercase)
            strip_marks_and_lowercase(piece, m_strip_accents ? Marks::Nonspacing : Marks::Keep, m_lowercase);
        return ok_unit;
    }

private:
    bool m_clean_text;
    bool m_handle_chinese_chars;
    bool m_strip_accents;
    bool m_lowercase;
};

// Grapheme clusters of one text, through an ICU break iterator kept per thread.
class Graphemes {
public:
    // One iterator per thread is created on first use and pointed at each new text; the returned
    // pointer is retargeted by the next call on the same thread, and since the UText reads text in
    // place, text must stay alive while end_of is used.
    static Result<Graphemes*> for_text(std::string_view text) {
        thread_local Graphemes graphemes;
        UErrorCode status = U_ZERO_ERROR;
        if (!graphemes.m_iterator) {
            graphemes.m_iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            // On failure m_iterator stays null, so a later call tries to create it again.
            if (U_FAILURE(status) || !graphemes.m_iterator)
                return Err(std::string("grapheme segmentation unavailable: ") + u_errorName(status));
        }
        utext_openUTF8(&graphemes.m_text, text.data(), static_cast<int64_t>(text.size()), &status);
        if (U_SUCCESS(status))
            graphemes.m_iterator->setText(&graphemes.m_text, status);
        if (U_FAILURE(status))
            return Err(std::string("grapheme segmentation failed: ") + u_errorName(status));
        return &graphemes;
    }

    Graphemes() = default;
    Graphemes(const Graphemes&) = delete;
    Graphemes& operator=(const Graphemes&) = delete;
    ~Graphemes() {
        m_iterator.reset();
        utext_close(&m_text);
    }

    // The end of the grapheme cluster that begins at byte offset start.
    size_t end_of(size_t start) { return static_cast<size_t>(m_iterator->following(static_cast<int32_t>(start))); }

private:
    std::unique_ptr<icu::BreakIterator> m_iterator;
    UText m_text = UTEXT_INITIALIZER;
};

// SentencePiece's character map, applied per grapheme cluster as the reference library does: a
// cluster shorter than WHOLE_CLUSTER_BYTES is replaced whole by the replacement of its shortest
// matching prefix when there is one (whatever follows that prefix in the cluster is dropped);
// otherwise each character is looked up alone. A removed first character leaves at_text_start
// set: the library aligns what follows with it, so the text still counts as starting there.
class PrecompiledNormalizer final : public Normalizer {
public:
    // Precomputes the replacement of each ASCII byte from 1 to 127 so plain ASCII skips the
    // charsmap search; byte 0 has no entry and is always left to the map.
    explicit PrecompiledNormalizer(PrecompiledCharsmap charsmap) : m_charsmap(std::move(charsmap)) {
        for (int byte = 1; byte < 0x80; ++byte) {
            char ch = static_cast<char>(byte);
            auto replacement = m_charsmap.shortest_prefix_replacement(std::string_view(&ch, 1));
            m_ascii[byte] = replacement ? std::optional<std::string>(*replacement) : std::nullopt;
        }
    }

    Status<> normalize(Piece& piece) const override {
        const std::string& text = piece.text;
        std::string out;
        out.reserve(text.size());
        Graphemes* graphemes = nullptr;
        size_t pos = 0;
        while (pos < text.size()) {
            auto byte = static_cast<unsigned char>(text[pos]);
            size_t end;
            // An ASCII character followed by another ASCII character is a cluster of its own,
            // except CR before LF.
            if (byte < 0x80 && (pos + 1 == text.size() || (static_cast<unsigned char>(text[pos + 1]) < 0x80 &&
                                                           !(byte == '\r' && text[pos + 1] == '\n')))) {
                end = pos + 1;
            } else {
                // ICU is set up only when a non-ASCII byte appears, an ASCII character is followed
                // by one, or CR precedes LF; all other ASCII text never touches it.
                if (!graphemes)
                    graphemes = TRY(Graphemes::for_text(text));
                // for_text was given the whole piece, so pos and the result are byte offsets into
                // the same text.
                end = graphemes->end_of(pos);
            }
            std::string_view cluster(text.data() + pos, end - pos);
            // A 3-byte CJK character (3 < 6) is tried whole; a 7-byte letter with combining marks
            // goes character by character below.
            if (cluster.size() < WHOLE_CLUSTER_BYTES) {
                if (auto replacement = lookup(cluster)) {
                    out += *replacement;
                    pos = end;
                    continue;
                }
            }
            // Each character of the cluster is advanced by its decoded length and replaced alone,
            // or copied unchanged when the map has nothing for it.
            while (pos < end) {
                size_t start = pos;
                pos += utf8::decode(text, pos).length;
                std::string_view character(text.data() + start, pos - start);
                if (auto replacement = lookup(character)) {
                    out += *replacement;
                } else {
                    out += character;
                }
            }
        }
        piece.text = std::move(out);
        return ok_unit;
    }

private:
    // An ASCII first byte with a table entry returns it directly, since that one byte is then the
    // shortest matching prefix; a lone unmapped ASCII byte returns null without searching; longer
    // clusters fall through because a longer prefix may still match.
    std::optional<std::string_view> lookup(std::string_view cluster) const {
        auto byte = static_cast<unsigned char>(cluster[0]);
        if (byte < 0x80 && byte != 0) {
            const auto& replacement = m_ascii[byte];
            if (replacement)
                return std::string_view(*replacement);
            if (cluster.size() == 1)
                return std::nullopt;
        }
        return m_charsmap.shortest_prefix_replacement(cluster);
    }

    PrecompiledCharsmap m_charsmap;
    std::array<std::optional<std::string>, 0x80> m_ascii;
};

class ReplaceNormalizer final : public Normalizer {
public:
    ReplaceNormalizer(Regex pattern, std::string content)
        : m_pattern(std::move(pattern)), m_content(std::move(content)) {}

    Status<> normalize(Piece& piece) const override {
        std::vector<Span> matches;
        // The gaps between matches are copied and m_content goes in place of each match: pattern "
        // +" with content " " turns "a  b" into "a b".
        TRY(m_pattern.find_all(piece.text, matches));
        if (matches.empty())
            return ok_unit;
        std::string out;
        out.reserve(piece.text.size());
        size_t last = 0;
        for (const Span& match : matches) {
            out.append(piece.text, last, match.start - last);
            out += m_content;
            last = match.end;
        }
        out.append(piece.text, last);
        // Only an empty replacement of a non-empty match at byte 0 removes the start; replacing it
        // with text keeps at_text_start.
        if (matches.front().start == 0 && matches.front().end > 0 && m_content.empty())
            piece.at_text_start = false;
        piece.text = std::move(out);
        return ok_unit;
    }

private:
    Regex m_pattern;
    std::string m_content;
};

class UnicodeNormalizer final : public Normalizer {
public:
    explicit UnicodeNormalizer(unicode::NormalForm form) : m_form(form) {}

    Status<> normalize(Piece& piece) const override {
        // Every normal form leaves ASCII unchanged, so the ICU call is skipped.
        if (is_ascii(piece.text))
            return ok_unit;
        piece.text = TRY(unicode::normalize(piece.text, m_form));
        return ok_unit;
    }

private:
    unicode::NormalForm m_form;
};

class LowercaseNormalizer final : public Normalizer {
public:
    Status<> normalize(Piece& piece) const override {
        strip_marks_and_lowercase(piece, Marks::Keep, true);
        return ok_unit;
    }
};

class StripAccentsNormalizer final : public Normalizer {
public:
    Status<> normalize(Piece& piece) const override {
        // No decomposition happens here, so a precomposed é is kept; only mark characters already
        // separate in the text are removed.
        if (!is_ascii(piece.text))
            strip_marks_and_lowercase(piece, Marks::All, false);
        return ok_unit;
    }
};

class StripNormalizer final : public Normalizer {
public:
    StripNormalizer(bool left, bool right) : m_left(left), m_right(right) {}

    Status<> normalize(Piece& piece) const override {
        const std::string& text = piece.text;
        size_t begin = 0;
        size_t end = text.size();
        if (m_left) {
            while (begin < end) {
                size_t next = begin;
                if (!unicode::is_whitespace(utf8::next(text, next)))
                    break;
                begin = next;
            }
        }
        if (m_right) {
            while (end > begin) {
                // The backward walk stops at begin so left and right stripping never overlap; text
                // that is all whitespace ends up empty.
                const size_t start = platform::utf8::sequence_start_before(text, end, begin);
                size_t next = start;
                if (!unicode::is_whitespace(utf8::next(text, next)))
                    break;
                end = start;
            }
        }
        // Only left stripping clears at_text_start; trimming the end never does.
        if (begin > 0)
            piece.at_text_start = false;
        piece.text = text.substr(begin, end - begin);
        return ok_unit;
    }

private:
    bool m_left;
    bool m_right;
};

class SequenceNormalizer final : public Normalizer {
public:
    explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> normalizers)
        : m_normalizers(std::move(normalizers)) {}

    Status<> normalize(Piece& piece) const override {
        // The first failing normalizer stops the chain and its error is returned, with earlier
        // changes to piece left in place.
        for (const auto& normalizer : m_normalizers)
            TRY(normalizer->normalize(piece));
        return ok_unit;
    }

private:
    std::vector<std::unique_ptr<Normalizer>> m_normalizers;
};

} // namespace

Result<std::unique_ptr<Normalizer>> parse_normalizer(const Json& json) {
    std::string type = TRY(json_fields::type_of(json, "normalizer"));
    if (type == "BertNormalizer") {
        bool clean_text = TRY(json_fields::boolean_or(json, type, "clean_text", true));
        bool handle_chinese_chars = TRY(json_fields::boolean_or(json, type, "handle_chinese_chars", true));
        bool lowercase = TRY(json_fields::boolean_or(json, type, "lowercase", true));
        // Absent or null strip_accents follows lowercase, so a lowercasing BertNormalizer strips
        // accents unless told false.
        std::optional<bool> strip_accents = TRY(json_fields::optional_boolean(json, type, "strip_accents"));
        return std::unique_ptr<Normalizer>(
            new BertNormalizer(clean_text, handle_chinese_chars, strip_accents.value_or(lowercase), lowercase));
    }
    if (type == "Precompiled") {
        std::string base64 = TRY(json_fields::string(json, type, "precompiled_charsmap"));
        // The map is decoded from base64 once at load, and a decode error fails the load.
        auto charsmap = TRY(PrecompiledCharsmap::from_base64(base64));
        return std::unique_ptr<Normalizer>(new PrecompiledNormalizer(std::move(charsmap)));
    }
    if (type == "Replace") {
        // The pattern object is passed on as is; its shape is checked by parse_pattern.
        const Json* pattern = TRY(json_fields::field(json, type, "pattern"));
        Regex regex = TRY(parse_pattern(*pattern, type));
        std::string content = TRY(json_fields::string(json, type, "content"));
        return std::unique_ptr<Normalizer>(new ReplaceNormalizer(std::move(regex), std::move(content)));
    }
    if (type == "NFC")
        return std::unique_ptr<Normalizer>(new UnicodeNormalizer(unicode::NormalForm::Nfc));
    if (type == "NFD")
        return std::unique_ptr<Normalizer>(new UnicodeNormalizer(unicode::NormalForm::Nfd));
    if (type == "NFKC")
        return std::unique_ptr<Normalizer>(new UnicodeNormalizer(unicode::NormalForm::Nfkc));
    if (type == "NFKD")
        return std::unique_ptr<Normalizer>(new UnicodeNormalizer(unicode::NormalForm::Nfkd));
    if (type == "Lowercase")
        return std::unique_ptr<Normalizer>(new LowercaseNormalizer());
    if (type == "StripAccents")
        return std::unique_ptr<Normalizer>(new StripAccentsNormalizer());
    if (type == "Strip") {
        bool left = TRY(json_fields::boolean(json, type, "strip_left"));
        bool right = TRY(json_fields::boolean(json, type, "strip_right"));
        return std::unique_ptr<Normalizer>(new StripNormalizer(left, right));
    }
    if (type == "Sequence") {
        const Json* list = TRY(json_fields::array(json, type, "normalizers"));
        std::vector<std::unique_ptr<Normalizer>> normalizers;
        // Nested Sequences recurse, and the first bad child fails the whole list with its own
        // message.
        for (const Json& item : *list)
            normalizers.push_back(TRY(parse_normalizer(item)));
        return std::unique_ptr<Normalizer>(new SequenceNormalizer(std::move(normalizers)));
    }
    // Unknown types fail the load rather than being skipped.
    return Err("unsupported normalizer type: " + type);
}

} // namespace platform::embedding
