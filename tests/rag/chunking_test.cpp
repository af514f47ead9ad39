#include "src/rag/rag.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using records::PageExtraction;
using records::Quad;
using records::TextSpan;
using ::testing::ElementsAre;

PageExtraction page_of(uint32_t number, std::vector<TextSpan> spans, bool has_text = true)
{
    return PageExtraction{number, std::move(spans), has_text};
}

PageExtraction one_line_page(uint32_t number, std::string text)
{
    return page_of(number, {TextSpan{std::move(text), {Quad{1, 2, 3, 4}}}});
}

std::vector<std::string> texts(const std::vector<rag::Chunk>& chunks)
{
    std::vector<std::string> out;
    for (const rag::Chunk& c : chunks)
        out.push_back(c.text);
    return out;
}

std::string repeat(std::string_view piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// With a target of one token the overlap is zero and every sentence of at least three characters
// closes a chunk of its own, so the chunk texts are the sentences.
TEST(ChunkPages, SplitsSentences)
{
    struct Case {
        std::string text;
        std::vector<std::string> sentences;
    };
    const Case cases[] = {
        {"See Fig. 4 and Dr. Lee.", {"See Fig. 4 and Dr. Lee."}},
        {"The value is 3.5 mm. It rose.", {"The value is 3.", "5 mm.", "It rose."}},
        // A point before a quotation mark or a bracket is no candidate.
        {"He said \"Stop.\" Then left (see this.) Next one.", {"He said \"Stop.\" Then left (see this.) Next one."}},
        {"He said \"Stop.\" Then left. Next one.", {"He said \"Stop.\" Then left.", "Next one."}},
        {"About approx. value here. Next", {"About approx. value here.", "Next"}},
        {"Wait... Then go. Really?! Yes.", {"Wait...", "Then go.", "Really?!", "Yes."}},
        {"Line one.\n\n\tLine two.\r\n", {"Line one.", "Line two."}},
        // Case-insensitive abbreviations, stripped of brackets and quotes at both ends.
        {"Ask DR. Who and (no.) Five, Vol. 2.", {"Ask DR. Who and (no.) Five, Vol. 2."}},
        // "e.g." strips to "e.g", which is no abbreviation.
        {"Tools, e.g. Hammers.", {"Tools, e.g.", "Hammers."}},
        // Non-ASCII upper and lower case letters after the white space.
        {"Ends here. \xC3\x89mile came. Then \xC3\xA9t\xC3\xA9 came.", {"Ends here.", "\xC3\x89mile came.", "Then \xC3\xA9t\xC3\xA9 came."}},
        // A no-break space or a vertical tab after the point is no boundary.
        {"Stop.\xC2\xA0Next one. Stop.\vNext two.", {"Stop.\xC2\xA0Next one.", "Stop.\vNext two."}},
        // The full lower-case mapping turns U+0130 into "i" and a combining dot: no abbreviation.
        {"Dotted \xC4\xB0. Next word.", {"Dotted \xC4\xB0.", "Next word."}},
    };
    for (const Case& c : cases) {
        std::vector<PageExtraction> pages = {one_line_page(2, c.text)};
        EXPECT_EQ(texts(rag::chunk_pages(pages, 1)), c.sentences) << c.text;
    }
}

// Every abbreviation of the list, one row each, keeps its point from ending the sentence; words
// next to them in the alphabet or in length do end it.
TEST(ChunkPages, EachAbbreviationKeepsItsSentenceWhole)
{
    const char* abbreviations[] = {"e", "i", "mr", "mrs", "dr", "prof", "vs", "etc", "fig", "al", "no", "vol", "ch", "pg", "pp"};
    for (const char* word : abbreviations) {
        const std::string text = std::string("See ") + word + ". Next one.";
        std::vector<PageExtraction> pages = {one_line_page(1, text)};
        EXPECT_EQ(texts(rag::chunk_pages(pages, 1)), std::vector<std::string>{text}) << word;
    }
    for (const char* word : {"a", "ms", "profs", "cf", "vo", "pgs", "ex"}) {
        const std::string text = std::string("See ") + word + ". Next one.";
        std::vector<PageExtraction> pages = {one_line_page(1, text)};
        EXPECT_EQ(texts(rag::chunk_pages(pages, 1)), (std::vector<std::string>{std::string("See ") + word + ".", "Next one."}))
            << word;
    }
}

TEST(ChunkPages, PagesWithoutTextOrSpans)
{
    Quad q{1, 2, 3, 4};
    std::vector<PageExtraction> pages = {
        page_of(1, {TextSpan{"Hidden text.\n", {q}}}, false),
        page_of(2, {}),
        page_of(3, {TextSpan{"", {q}}, TextSpan{"", {q}}}),
    };
    EXPECT_THAT(rag::chunk_pages(pages, 700), ElementsAre(rag::Chunk{"page:3:0", "", {q, q}, 3}));
    EXPECT_TRUE(rag::chunk_pages({}, 700).empty());
}

// 2,803 characters are 700 tokens and stay one chunk; 2,804 are split. The text has two-byte
// letters, so counting bytes instead of characters would split both.
TEST(ChunkPages, SizeBoundaryCountsCharacters)
{
    std::string sentences = repeat("\xC3\x89\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9. ", 254); // 2,794 chars
    std::string fits = sentences + "Abcdefgh\n";                                                             // 2,803
    std::vector<PageExtraction> pages = {page_of(5, {TextSpan{fits, {Quad{3, 3, 3, 3}}}, TextSpan{"", {Quad{1, 1, 1, 1}, Quad{3, 3, 3, 3}}}})};
    std::vector<rag::Chunk> one = rag::chunk_pages(pages, rag::CHUNK_TARGET_TOKENS);
    ASSERT_EQ(one.size(), 1u);
    // Kept whole and untrimmed, quads in span order with duplicates.
    EXPECT_EQ(one[0], (rag::Chunk{"page:5:0", fits, {Quad{3, 3, 3, 3}, Quad{1, 1, 1, 1}, Quad{3, 3, 3, 3}}, 5}));

    // 2,804: the last sentence brings the buffer to 2,804 characters and closes the chunk, so the
    // page ends with the carried overlap alone; the span's quad is kept once, the empty span gives none.
    pages[0].spans[0].text = sentences + "Abcdefghi\n";
    std::vector<rag::Chunk> split = rag::chunk_pages(pages, rag::CHUNK_TARGET_TOKENS);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0], (rag::Chunk{"page:5:0", sentences + "Abcdefghi", {Quad{3, 3, 3, 3}}, 5}));
    // The last 419 characters: "\xC3\xA9. " (4 bytes) ending one sentence, 37 whole sentences of 20
    // bytes, then "Abcdefghi".
    std::string tail = sentences.substr(sentences.size() - (4 + 37 * 20)) + "Abcdefghi";
    EXPECT_EQ(split[1], (rag::Chunk{"page:5:1", tail, {}, 5}));
}

// Target 10: the overlap is 1 token (10 * 0.15 = 1.5), 4 characters. Each sentence closes a chunk,
// so the last chunk is the carried overlap alone, without quads.
TEST(ChunkPages, CarriesOverlapAndEndsWithItAlone)
{
    Quad q1{1, 10, 2, 11}, q2{1, 20, 2, 21};
    std::vector<PageExtraction> pages = {page_of(7, {
        TextSpan{"Alpha bravo charlie delta echo foxtrot golf.\n", {q1}},
        TextSpan{"Hotel india juliet kilo lima mike november.\n", {q2}},
    })};
    EXPECT_THAT(rag::chunk_pages(pages, 10),
                ElementsAre(rag::Chunk{"page:7:0", "Alpha bravo charlie delta echo foxtrot golf.", {q1}, 7},
                            rag::Chunk{"page:7:1", "lf. Hotel india juliet kilo lima mike november.", {q2}, 7},
                            rag::Chunk{"page:7:2", "er.", {}, 7}));
}

// A sentence over three lines collects the quads of all three; they come out ordered by x0, then
// y0, with repeats removed. A line holding the end of one sentence and the start of the next
// contributes to neither. A NaN quad never equals another and is kept.
TEST(ChunkPages, OrdersAndDeduplicatesQuadsOfSplitPages)
{
    Quad a{30, 5, 40, 6}, b{10, 7, 20, 8}, c{10, 2, 20, 3}, mixed{0, 0, 1, 1};
    Quad nan{std::nanf(""), 1, 1, 1};
    std::vector<PageExtraction> pages = {page_of(1, {
        TextSpan{"Alpha beta\n", {a}},
        TextSpan{"gamma\n", {b, a}},
        TextSpan{"delta. Epsilon\n", {mixed}},
        TextSpan{"zeta eta theta.\n", {c, nan}},
    })};
    std::vector<rag::Chunk> chunks = rag::chunk_pages(pages, 1);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].text, "Alpha beta\ngamma\ndelta.");
    EXPECT_THAT(chunks[0].quads, ElementsAre(b, a));
    EXPECT_EQ(chunks[1].text, "Epsilon\nzeta eta theta.");
    ASSERT_EQ(chunks[1].quads.size(), 2u);
    EXPECT_TRUE(std::isnan(chunks[1].quads[0].x0) || std::isnan(chunks[1].quads[1].x0));
}

// Long pages of mixed-width text: chunks are numbered per page, each reaches the target, and each
// later chunk starts with the last 419 characters of the one before it plus the space.
TEST(ChunkPages, SplitPagesNumberAndOverlapChunks)
{
    std::string long_text;
    for (int i = 0; i < 400; ++i)
        long_text += i % 3 ? "Words of a plain sentence number " + std::to_string(i) + " here.\n"
                           : "Caf\xC3\xA9 na\xC3\xAF" "ve r\xC3\xA9sum\xC3\xA9 \xE2\x80\x94 line " + std::to_string(i) + ". ";
    std::vector<PageExtraction> pages = {one_line_page(3, long_text), one_line_page(4, long_text)};
    std::vector<rag::Chunk> chunks = rag::chunk_pages(pages, rag::CHUNK_TARGET_TOKENS);

    auto chars = [](std::string_view s) { size_t n = 0; for (unsigned char b : s) n += (b & 0xC0) != 0x80; return n; };
    auto last_chars = [](std::string_view s, size_t count) {
        size_t pos = s.size();
        while (count > 0) { --pos; if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) --count; }
        return std::string(s.substr(pos));
    };
    size_t per_page = chunks.size() / 2;
    ASSERT_GT(per_page, 3u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        const rag::Chunk& chunk = chunks[i];
        size_t position = i % per_page;
        EXPECT_EQ(chunk.id, fmt::format("page:{}:{}", chunk.page, position));
        if (position + 1 < per_page) {
            EXPECT_GE(chars(chunk.text), 2799u) << chunk.id;
        }
        if (position > 0) {
            std::string carried = last_chars(chunks[i - 1].text, 419) + " ";
            carried.erase(0, carried.find_first_not_of(" \n"));
            EXPECT_EQ(chunk.text.substr(0, carried.size()), carried) << chunk.id;
        }
    }
    EXPECT_EQ(chunks[per_page].id, "page:4:0");
}

TEST(ChunkPages, LogsStartAndDone)
{
    test_support::LogCapture& capture = test_support::LogCapture::installed();
    capture.take();
    std::vector<PageExtraction> pages = {page_of(1, {}), one_line_page(2, "Text.\n"), page_of(3, {}, false)};
    (void)rag::chunk_pages(pages, 700);
    EXPECT_THAT(capture.take_text(), ElementsAre("[DEBUG quorel_pdf_lib::rag] chunk_pages start: 3 pages, target_tokens=700",
                                                 "[DEBUG quorel_pdf_lib::rag] chunk_pages done: 1 chunks produced"));
}

} // namespace
