// Page chunking: a page that fits the target becomes one chunk as it is; a longer page is cut at
// sentence boundaries into chunks that close as soon as they reach the target, each later chunk of
// the page starting with an overlap carried from the end of the one before it.
#include "platform/log/log.h"
#include "src/rag/rag.h"
#include "src/rag/text.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace rag {
namespace {

constexpr std::string_view LOG_TARGET = "quorel_pdf_lib::rag";

// A point after one of these words does not end a sentence.
constexpr std::array<std::string_view, 15> ABBREVIATIONS = {
    "e", "i", "mr", "mrs", "dr", "prof", "vs", "etc", "fig", "al", "no", "vol", "ch", "pg", "pp",
};
constexpr size_t LONGEST_ABBREVIATION = 4;

bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Overlap in characters. The product stays below 0.15 * 2^64, so neither the conversion nor the
// multiplication by four can overflow.
size_t overlap_chars(size_t target_tokens)
{
    float product = static_cast<float>(target_tokens) * CHUNK_OVERLAP_RATIO;
    return static_cast<size_t>(product) * CHARS_PER_TOKEN;
}

// Whether `word` (the last word of a sentence buffer), stripped of non-alphabetic characters at
// both ends and lower-cased, is an abbreviation.
bool is_abbreviation(std::string_view word)
{
    size_t begin = 0;
    while (begin < word.size()) {
        size_t next = text::next_char(word, begin);
        if (text::is_alphabetic(text::decode_char(word, begin, next)))
            break;
        begin = next;
    }
    size_t end = word.size();
    while (end > begin) {
        size_t start = text::previous_char(word, end);
        if (text::is_alphabetic(text::decode_char(word, start, end)))
            break;
        end = start;
    }
    std::string_view stripped = word.substr(begin, end - begin);
    // Lower-casing never shortens a text by characters, so a longer word cannot match.
    if (stripped.empty() || text::count_chars(stripped) > LONGEST_ABBREVIATION)
        return false;
    std::string lower = text::to_lower(stripped);
    return std::find(ABBREVIATIONS.begin(), ABBREVIATIONS.end(), lower) != ABBREVIATIONS.end();
}

// The last White_Space-separated word of text[begin, end), which ends in a non-space character.
std::string_view last_word(std::string_view text, size_t begin, size_t end)
{
    size_t start = end;
    while (start > begin) {
        size_t previous = text::previous_char(text, start);
        if (text::is_white_space(text::decode_char(text, previous, start)))
            break;
        start = previous;
    }
    return text.substr(start, end - start);
}

// Whether a terminator whose character ends at `after` closes a sentence, judged by what follows.
bool followed_by_boundary(std::string_view text, size_t after)
{
    size_t pos = after;
    while (pos < text.size() && is_ascii_white_space(text[pos]))
        ++pos;
    if (pos == text.size())
        return true;
    if (text[pos] >= '0' && text[pos] <= '9')
        return true;
    return text::is_uppercase(text::decode_char(text, pos, text::next_char(text, pos)));
}

// The sentences of a page text, each trimmed of White_Space; views into `text`.
std::vector<std::string_view> split_sentences(std::string_view text)
{
    std::vector<std::string_view> sentences;
    size_t buffer_start = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        char c = text[pos];
        size_t start = pos;
        pos = text::next_char(text, pos);
        if ((c != '.' && c != '!' && c != '?') || pos != start + 1)
            continue;
        if (!followed_by_boundary(text, pos) || is_abbreviation(last_word(text, buffer_start, pos)))
            continue;
        sentences.push_back(text::trim_white_space(text.substr(buffer_start, pos - buffer_start)));
        buffer_start = pos;
    }
    std::string_view rest = text::trim_white_space(text.substr(buffer_start));
    if (!rest.empty())
        sentences.push_back(rest);
    return sentences;
}

// Stable order by x0, then y0; a NaN compares equal to anything.
bool quad_before(const records::Quad& a, const records::Quad& b)
{
    if (a.x0 < b.x0)
        return true;
    if (a.x0 > b.x0)
        return false;
    return a.y0 < b.y0;
}

void order_quads(std::vector<records::Quad>& quads)
{
    if (quads.size() < 2)
        return;
    std::stable_sort(quads.begin(), quads.end(), quad_before);
    quads.erase(std::unique(quads.begin(), quads.end()), quads.end());
}

std::string chunk_id(uint32_t page, size_t position) { return fmt::format("page:{}:{}", page, position); }

void split_page(const records::PageExtraction& page, std::string_view page_text, size_t target_tokens,
                size_t overlap, std::vector<Chunk>& chunks)
{
    std::vector<std::string_view> spans;
    spans.reserve(page.spans.size());
    for (const records::TextSpan& span : page.spans)
        spans.push_back(text::trim_white_space(span.text));

    std::string buffer;
    size_t buffer_chars = 0;
    std::vector<records::Quad> quads;
    size_t position = 0;
    auto emit = [&] {
        order_quads(quads);
        chunks.push_back(Chunk{chunk_id(page.page, position), std::string(text::trim_white_space(buffer)),
                               std::move(quads), page.page});
        quads = {};
        ++position;
    };

    for (std::string_view sentence : split_sentences(page_text)) {
        buffer += sentence;
        buffer += ' ';
        buffer_chars += text::count_chars(sentence) + 1;
        for (size_t i = 0; i < spans.size(); ++i) {
            std::string_view line = spans[i];
            if (!line.empty() && (line.find(sentence) != std::string_view::npos ||
                                  sentence.find(line) != std::string_view::npos))
                quads.insert(quads.end(), page.spans[i].quads.begin(), page.spans[i].quads.end());
        }
        if (buffer_chars / CHARS_PER_TOKEN < target_tokens)
            continue;
        emit();
        if (overlap > 0 && buffer_chars > overlap) {
            size_t start = buffer.size();
            for (size_t i = 0; i < overlap; ++i)
                start = text::previous_char(buffer, start);
            buffer.erase(0, start);
            buffer_chars = overlap;
        } else {
            buffer.clear();
            buffer_chars = 0;
        }
    }
    if (!text::trim_white_space(buffer).empty())
        emit();
}

} // namespace

std::vector<Chunk> chunk_pages(std::span<const records::PageExtraction> pages, size_t target_tokens)
{
    platform::log::debug(LOG_TARGET, "chunk_pages start: {} pages, target_tokens={}", pages.size(), target_tokens);
    size_t overlap = overlap_chars(target_tokens);
    std::vector<Chunk> chunks;
    std::string page_text;
    for (const records::PageExtraction& page : pages) {
        if (!page.has_text || page.spans.empty())
            continue;
        page_text.clear();
        for (const records::TextSpan& span : page.spans)
            page_text += span.text;
        if (text::count_chars(page_text) / CHARS_PER_TOKEN <= target_tokens) {
            std::vector<records::Quad> quads;
            for (const records::TextSpan& span : page.spans)
                quads.insert(quads.end(), span.quads.begin(), span.quads.end());
            chunks.push_back(Chunk{chunk_id(page.page, 0), page_text, std::move(quads), page.page});
            continue;
        }
        split_page(page, page_text, target_tokens, overlap, chunks);
    }
    platform::log::debug(LOG_TARGET, "chunk_pages done: {} chunks produced", chunks.size());
    return chunks;
}

} // namespace rag
