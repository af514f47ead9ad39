/*
 * Tests the retrieval pipeline, from scoring stored vectors to the selection of excerpts that is
 * handed on. Stored vectors are little-endian float blobs built by encode, and reference_score is
 * the plain oracle that every VectorScorer path must match bit for bit. Ranking, token-budget
 * trimming and source numbering are each checked on hand-made chunks. The fixture tests then write
 * rows with store_chunks and call retrieve_excerpts, which splits the result into current-page
 * excerpts and retrieved excerpts, numbers the sources and reports the best score.
 */
#include "src/rag/rag.h"
#include "src/rag/scoring_paths.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

namespace {

using records::Quad;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

// Writes each float's bit pattern least significant byte first, so the blob has the same layout on
// any host; for example, 1.0f (bits 0x3F800000) becomes 00 00 80 3F.
std::vector<uint8_t> encode(const std::vector<float>& v)
{
    std::vector<uint8_t> bytes(v.size() * 4);
    for (size_t i = 0; i < v.size(); ++i) {
        uint32_t bits = std::bit_cast<uint32_t>(v[i]);
        for (size_t b = 0; b < 4; ++b)
            bytes[i * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
    return bytes;
}

// The formula written out plainly, as the reference for the batched path.
float reference_score(std::span<const uint8_t> bytes, std::span<const float> q)
{
    // Integer division drops a trailing partial component, so a 7-byte blob yields one float and
    // its 3 spare bytes are ignored.
    std::vector<float> a(bytes.size() / 4);
    // The copy is skipped when the blob holds no whole component.
    if (!a.empty())
        std::memcpy(a.data(), bytes.data(), a.size() * 4);
    // An empty query scores 0 before any norm is taken, so even a NaN stored component gives 0
    // here.
    if (q.empty())
        return 0;
    float dot = 0, na = 0, nq = 0;
    // The dot product runs only over the shorter length, while each norm covers its whole vector.
    // For example, stored {1,0,5} against query {1,0} gives dot 1, na 26 and nq 1, so the score is
    // 1/sqrt(26).
    for (size_t i = 0; i < std::min(a.size(), q.size()); ++i)
        dot += a[i] * q[i];
    for (float x : a)
        na += x * x;
    for (float x : q)
        nq += x * x;
    // A zero norm returns 0 instead of dividing. A NaN norm is not equal to 0, so it reaches the
    // division. An infinite component makes both dot and na infinite, and Inf/Inf gives NaN.
    if (na == 0 || nq == 0)
        return 0;
    // Scores are compared by bits, so this exact sequence of float operations fixes the value
    // every scoring path has to reproduce.
    return dot / (std::sqrt(na) * std::sqrt(nq));
}

// Compares representations, so -0 and +0 differ and two NaNs can differ; callers accept any pair
// of NaNs separately.
bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

TEST(CosineSimilarity, FormulaEdgeCases)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> stored;
        std::vector<float> query;
        float expected;
    };
    // One whole component (2.0f) plus three stray bytes. Against query {1}: dot 2, na 4, nq 1, so
    // 2/(2·1) = 1.
    std::vector<uint8_t> seven = encode({2.0f});
    seven.insert(seven.end(), {0x00, 0x00, 0x80});
    // For example, "longer query": {3,4} against {1,0,0} gives dot 3, na 25, nq 1, so 3/5 = 0.6.
    // The extra query component only enters nq.
    const Case cases[] = {
        {"empty blob", {}, {1, 0}, 0},
        {"zero vector", encode({0, 0}), {1, 0}, 0},
        {"zero query", encode({1, 2}), {0, 0}, 0},
        {"empty query", encode({1, 2}), {}, 0},
        {"7-byte blob is one component", seven, {1}, 1},
        {"longer stored vector", encode({1, 0, 5}), {1, 0}, 1.0f / std::sqrt(26.0f)},
        {"longer query", encode({3, 4}), {1, 0, 0}, 0.6f},
        {"NaN component", encode({NaN, 1}), {1, 1}, NaN},
        {"infinite component", encode({Inf, 1}), {1, 1}, NaN},
        {"NaN beyond the query's length", encode({1, 0, NaN}), {1, 0}, NaN},
    };
    for (const Case& c : cases) {
        float score = rag::cosine_similarity(c.stored, c.query);
        // NaN results are matched with isnan because the formula fixes no NaN bit pattern.
        EXPECT_TRUE(same_bits(score, c.expected) || (std::isnan(score) && std::isnan(c.expected)))
            << c.name << ": " << score;
    }
}

// Every path the processor runs against the plain formula, bit for bit: query lengths with and
// without a tail after the last step, runs of vectors that fill whole batches, two groups, one
// group and less, rows of other lengths interleaved, NaN and infinite components.
TEST(CosineSimilarity, EveryPathEqualsThePlainFormula)
{
    // A path the processor cannot run is reported and skipped, so the test still passes on
    // machines without the wider instruction sets.
    for (rag::ScoringPath path : {rag::ScoringPath::Scalar, rag::ScoringPath::Avx2, rag::ScoringPath::Avx512}) {
    if (!rag::supports(path)) {
        std::printf("scoring path %d is not supported by this processor and goes untested\n", static_cast<int>(path));
        continue;
    }
    // The generator is created inside the path loop, so every path scores exactly the same
    // vectors.
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    for (size_t dimensions : {768u, 13u, 8u, 5u}) {
        std::vector<float> query(dimensions);
        for (float& x : query)
            x = normal(random);
        std::vector<std::vector<uint8_t>> blobs;
        // 104 rows: 88 of the query's length, so the AVX-512 path runs two double groups, one
        // single group and 8 scalar rows, and the AVX2 path five double groups and one single.
        for (size_t r = 0; r < 104; ++r) {
            // Every row with r % 10 == 3 is one component longer, and the other rows with r % 17
            // == 5 are empty. Row 73 meets both tests and takes the first, which leaves 11 longer
            // rows, 5 empty rows and 88 of the query's length.
            size_t length = r % 10 == 3 ? dimensions + 1 : r % 17 == 5 ? 0 : dimensions;
            std::vector<float> v(length);
            // The scale of 1e3 gives large squared norms, so rounding differences between paths
            // would show in the bits.
            for (float& x : v)
                x = normal(random) * 1e3f;
            // Rows 40 and 41 fall under neither length rule, so both have the query's full length
            // and the indexed component exists.
            if (r == 40)
                v[length / 2] = NaN;
            if (r == 41)
                v[0] = Inf;
            std::vector<uint8_t> bytes = encode(v);
            // Rows 1, 8, 15 and so on get one stray byte, so their blob length is not a multiple
            // of four and the partial component must be ignored.
            if (r % 7 == 1)
                bytes.push_back(0xFF);
            blobs.push_back(std::move(bytes));
        }
        // Each vector passes through one buffer that is spoilt after every add, as the store's
        // buffer is reused for the next row.
        rag::VectorScorer scorer(query, path);
        std::vector<uint8_t> passing;
        for (const std::vector<uint8_t>& blob : blobs) {
            passing = blob;
            scorer.add(passing);
            // After the fill, any bytes a scorer kept without copying would score differently from
            // the reference, so the test passes only if add has consumed the row before it
            // returns.
            std::fill(passing.begin(), passing.end(), uint8_t{0x7F});
        }
        // finish yields one score per add, in the order of the adds.
        std::vector<float> scores = scorer.finish();
        ASSERT_EQ(scores.size(), blobs.size());
        for (size_t r = 0; r < blobs.size(); ++r) {
            float expected = reference_score(blobs[r], query);
            EXPECT_TRUE(same_bits(scores[r], expected) || (std::isnan(scores[r]) && std::isnan(expected)))
                << "path " << static_cast<int>(path) << " dimensions " << dimensions << " row " << r;
        }
    }
    }
    // The path chosen automatically must be one this processor supports.
    EXPECT_TRUE(rag::supports(rag::best_scoring_path()));
    // Built without a path argument, from an empty query. Like the reference, it scores any row as
    // 0.
    rag::VectorScorer empty_query({});
    empty_query.add(encode({1, 2}));
    EXPECT_THAT(empty_query.finish(), ElementsAre(0.0f));
}

// Order is by descending score, with NaN after every number and equal scores in index order. Here
// the 0.9s are at 2 and 6, the 0.5s at 0 and 3, -1 is at 5 and the NaNs are at 1 and 4.
TEST(Ranking, DescendingWithNaNLastAndTiesInRowOrder)
{
    const std::vector<float> scores = {0.5f, NaN, 0.9f, 0.5f, NaN, -1.0f, 0.9f};
    EXPECT_THAT(rag::best_ranked(scores, 100), ElementsAre(2, 6, 0, 3, 5, 1, 4));
    // A limit beyond the number of scores, up to the largest uint64_t, returns every index.
    EXPECT_THAT(rag::best_ranked(scores, std::numeric_limits<uint64_t>::max()), ElementsAre(2, 6, 0, 3, 5, 1, 4));
    EXPECT_THAT(rag::best_ranked(scores, 3), ElementsAre(2, 6, 0));
    EXPECT_THAT(rag::best_ranked(scores, 0), IsEmpty());
    std::vector<size_t> page = {4, 3, 1, 0};
    // sort_by_rank reorders just the given indices by the same rule: {4,3,1,0} becomes 0 and 3
    // (0.5 each, in index order), then 1 and 4 (NaN).
    rag::sort_by_rank(scores, page);
    EXPECT_THAT(page, ElementsAre(0, 3, 1, 4));

    // The best score ignores NaN, is 0 for no scores and is NaN when every score is NaN.
    EXPECT_EQ(rag::best_score(scores), 0.9f);
    EXPECT_EQ(rag::best_score({}), 0.0f);
    EXPECT_TRUE(std::isnan(rag::best_score(std::vector<float>{NaN, NaN})));
}

// The partial selection is the head of a stable full sort, whatever the ties.
TEST(Ranking, PartialSelectionIsTheHeadOfAStableSort)
{
    std::mt19937 random(11);
    // With only six values over 500 scores, ties are everywhere. -0.0f and 0.0f compare equal, so
    // they tie and must keep index order.
    const float values[] = {NaN, -0.0f, 0.0f, 0.25f, 0.5f, 1.0f};
    std::vector<float> scores(500);
    for (float& s : scores)
        s = values[random() % std::size(values)];
    std::vector<size_t> sorted(scores.size());
    std::iota(sorted.begin(), sorted.end(), 0);
    // Mirrors the ranking rule: a NaN goes after any number, and two NaNs count as equal.
    std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
        if (std::isnan(scores[a]) || std::isnan(scores[b]))
            return !std::isnan(scores[a]) && std::isnan(scores[b]);
        return scores[a] > scores[b];
    });
    // Limits go from a single index up to the full length, with 499 one short of it.
    for (size_t k : {1u, 6u, 90u, 499u, 500u}) {
        std::vector<size_t> head(sorted.begin(), sorted.begin() + k);
        EXPECT_EQ(rag::best_ranked(scores, k), head) << k;
    }
}

// The chunk's fields are id, text, quads and page. The single quad carries the page as its last
// coordinate, so tests can see that quads follow their chunk.
rag::Chunk excerpt(std::string id, uint32_t page, std::string text)
{
    return rag::Chunk{std::move(id), std::move(text), {Quad{1, 2, 3, static_cast<float>(page)}}, page};
}

std::string repeat(std::string_view piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

std::vector<std::string> ids(const std::vector<rag::Chunk>& excerpts)
{
    std::vector<std::string> out;
    for (const rag::Chunk& e : excerpts)
        out.push_back(e.id);
    return out;
}

// From the cases: an excerpt costs its character count / 4, rounded down, and the budget is 4000.
// Excerpts on the current page and the selection excerpt are kept. Others are dropped from the end
// of the list until the total fits. For example, the third case costs 1500 + 1500 + 1500 + 1000 =
// 5500; dropping r3 leaves 4500, and dropping r2 leaves 3000. c is passed over because it is on
// the current page.
TEST(TokenBudget, DropsLowestRankedDroppableExcerpts)
{
    const uint32_t current = 2;
    struct Case {
        const char* name;
        std::vector<rag::Chunk> excerpts;
        std::vector<std::string> kept;
    };
    // In "4001", c1 costs 8004/4 = 2001 and r costs 2000, for 4001 in total. r is the only excerpt
    // that may go, because h:selection is kept even though it lies on page 7.
    const Case cases[] = {
        {"exactly 4000 keeps all",
         {excerpt("r1", 9, repeat("a", 8000)), excerpt("r2", 8, repeat("a", 8000)), excerpt("c", 2, "abc")},
         {"r1", "r2", "c"}},
        {"4001 drops the one droppable",
         {excerpt("c1", 2, repeat("a", 8004)), excerpt("r", 8, repeat("a", 8000)), excerpt("h:selection", 7, "abc")},
         {"c1", "h:selection"}},
        {"drops from the end until within budget",
         {excerpt("r1", 9, repeat("a", 6000)), excerpt("r2", 8, repeat("a", 6000)), excerpt("c", 2, repeat("a", 6000)),
          excerpt("r3", 7, repeat("a", 4000))},
         {"r1", "c"}},
        {"two excerpts far over the budget stay",
         {excerpt("r1", 9, repeat("a", 40000)), excerpt("r2", 8, repeat("a", 40000))},
         {"r1", "r2"}},
        {"current page and selection are never dropped",
         {excerpt("c1", 2, repeat("a", 20000)), excerpt("c2", 2, repeat("a", 20000)), excerpt("h:selection", 5, "ab")},
         {"c1", "c2", "h:selection"}},
        // Each excerpt's quotient is taken before the sum: 4000 + 0 + 0, not 16009 / 4 = 4002.
        {"remainders are dropped per excerpt",
         {excerpt("r1", 9, repeat("a", 16003)), excerpt("r2", 8, "abc"), excerpt("r3", 7, "abc")},
         {"r1", "r2", "r3"}},
        // Characters, not bytes: 8000 two-byte letters are 2000 tokens.
        {"characters are counted, not bytes",
         {excerpt("r1", 9, repeat("\xC3\xA9", 8000)), excerpt("r2", 8, repeat("a", 8000)), excerpt("c", 2, "a")},
         {"r1", "r2", "c"}},
    };
    for (const Case& c : cases) {
        std::vector<rag::Chunk> excerpts = c.excerpts;
        rag::trim_to_token_budget(excerpts, current);
        EXPECT_EQ(ids(excerpts), c.kept) << c.name;
    }
    // 7 characters give 7/4 = 1 after rounding down.
    EXPECT_EQ(rag::estimate_tokens("abcdefg"), 1u);
    // Six bytes forming three characters give 3/4 = 0; counting bytes would give 6/4 = 1.
    EXPECT_EQ(rag::estimate_tokens("\xC3\xA9\xC3\xA8\xC3\xAA"), 0u);
}

TEST(Sources, NumberCurrentSectionFirst)
{
    std::vector<rag::Chunk> excerpts = {excerpt("R1", 9, "r1"), excerpt("A", 2, "a"), excerpt("R2", 5, "r2"),
                                        excerpt("B", 2, "b"), excerpt("h:selection", 2, "s")};
    // Only the rows off page 2 can be dropped. The selection excerpt is excluded in any case.
    EXPECT_THAT(rag::droppable_excerpt_indices(excerpts, 2), ElementsAre(0, 2));
    // Each part keeps the input order: A, B and h:selection stay in list order, and so do R1 and
    // R2.
    auto [current, retrieved] = rag::split_current_section(excerpts, 2);
    EXPECT_THAT(ids(current), ElementsAre("A", "B", "h:selection"));
    EXPECT_THAT(ids(retrieved), ElementsAre("R1", "R2"));

    // Numbering starts at 1 and runs through the current section before the retrieved excerpts.
    // Id, page and quads are copied from each chunk.
    std::vector<records::ChatSource> sources = rag::build_sources(current, retrieved);
    ASSERT_EQ(sources.size(), 5u);
    const char* expected_ids[] = {"A", "B", "h:selection", "R1", "R2"};
    const uint32_t expected_pages[] = {2, 2, 2, 9, 5};
    for (size_t i = 0; i < sources.size(); ++i) {
        EXPECT_EQ(sources[i].idx, i + 1);
        EXPECT_EQ(sources[i].chunk_id, expected_ids[i]);
        EXPECT_EQ(sources[i].page, expected_pages[i]);
        EXPECT_THAT(sources[i].quads, ElementsAre(Quad{1, 2, 3, static_cast<float>(expected_pages[i])}));
    }
    EXPECT_EQ(sources[3].snippet, "r1");
}

TEST(Sources, SnippetIsTheFirst300Characters)
{
    // The snippet limit is 300 characters, so the cut falls after the 150 repeats of the first
    // piece and 150 of the second, never inside a multi-byte sequence.
    std::string text = repeat("\xE2\x82\xAC", 150) + repeat("\xC3\xA9", 200) + repeat("z", 650); // 1000 characters
    std::vector<rag::Chunk> one = {excerpt("x", 1, text)};
    std::vector<records::ChatSource> sources = rag::build_sources(one, {});
    EXPECT_EQ(sources[0].snippet, repeat("\xE2\x82\xAC", 150) + repeat("\xC3\xA9", 150));
    std::vector<rag::Chunk> short_text = {excerpt("y", 1, "short")};
    // A text shorter than the limit becomes the whole snippet, and the retrieved list alone is
    // numbered from 1.
    EXPECT_EQ(rag::build_sources({}, short_text)[0].snippet, "short");
}

} // namespace

namespace {

// Fills the second field with "h", gives every row the text "text of <id>", and takes the quads as
// raw JSON so that unreadable forms can be stored.
db::NewChunk row(std::string id, uint32_t page, std::vector<float> vector, std::string quads_json = "[]")
{
    return db::NewChunk{id, "h", page, "text of " + id, std::move(quads_json), encode(vector)};
}

// Lists the source ids in numbering order.
std::vector<std::string> source_ids(const rag::ExcerptSelection& selection)
{
    std::vector<std::string> out;
    for (const records::ChatSource& s : selection.sources)
        out.push_back(s.chunk_id);
    return out;
}

// Rank order of the fixture for the query [1, 0]: r0 (1), r3 (0.995), r2 (0.707), r1 (0), r4 (0,
// empty vector), r5 (NaN). The current page is 2, holding r1 and r3. Stored in this order under
// "h", beside a chunk of another document that scores best of all.
class RetrieveExcerpts : public test_support::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The quads come in object form, array form, empty and unreadable. r4's empty vector
        // scores 0, and r5's NaN gives a NaN score.
        ASSERT_TRUE(db::store_chunks(*m_db, "h", {
            row("r0", 1, {1, 0}, R"([{"x0":1,"y0":2,"x1":3,"y1":4}])"),
            row("r1", 2, {0, 1}, "[[5,6,7,8]]"),
            row("r2", 3, {1, 1}),
            row("r3", 2, {1, 0.1f}, "not json"),
            row("r4", 4, {}),
            row("r5", 5, {NaN, 0}),
        }).ok());
        // A perfect match under another hash. None of the tests below finds "o" among the results
        // for "h".
        ASSERT_TRUE(db::store_chunks(*m_db, "other", {row("o", 2, {1, 0})}).ok());
    }

    rag::ExcerptSelection retrieve(std::string_view hash, int64_t top_k, uint32_t current_page,
                                   std::optional<std::string_view> selection, std::span<const Quad> quads = {})
    {
        // On failure, the error is recorded as a test failure and an empty selection is returned,
        // so the case loops can go on.
        auto selected = rag::retrieve_excerpts(*m_db, m_runtime, hash, QUERY, top_k, current_page, selection, quads);
        EXPECT_TRUE(selected.ok()) << selected.error();
        return selected.ok() ? std::move(selected).value() : rag::ExcerptSelection{};
    }

    static constexpr float QUERY[] = {1, 0};
    platform::Runtime m_runtime;
};

TEST_F(RetrieveExcerpts, RankedCurrentPageAndSelection)
{
    struct Case {
        int64_t top_k;
        std::optional<std::string_view> selection;
        std::vector<std::string> current;
        std::vector<std::string> retrieved;
    };
    // Ranked current-page rows come first in rank order (r3 at 0.995 before r1 at 0). Only rows
    // off the current page count toward retrieved. Whitespace "   " still adds the selection
    // excerpt, while "" and nullopt do not. A top_k of 0 retrieves nothing, and both -1 and 100
    // retrieve every remaining row in rank order.
    const Case cases[] = {
        // r3 is ranked and on the current page: it occurs once and counts to the current section.
        {2, std::nullopt, {"r3", "r1"}, {"r0"}},
        {0, "   ", {"r3", "r1", "h:selection"}, {}},
        {-1, "", {"r3", "r1"}, {"r0", "r2", "r4", "r5"}},
        {100, "sel", {"r3", "r1", "h:selection"}, {"r0", "r2", "r4", "r5"}},
    };
    for (const Case& c : cases) {
        rag::ExcerptSelection selection = retrieve("h", c.top_k, 2, c.selection);
        EXPECT_EQ(ids(selection.current_section), c.current) << c.top_k;
        EXPECT_EQ(ids(selection.retrieved), c.retrieved) << c.top_k;
        std::vector<std::string> numbered = c.current;
        numbered.insert(numbered.end(), c.retrieved.begin(), c.retrieved.end());
        EXPECT_EQ(source_ids(selection), numbered) << c.top_k;
        // The best score is r0's 1.0 even when top_k is 0, so it is taken over all scored rows and
        // not only the retrieved ones.
        EXPECT_EQ(selection.best_score, 1.0f);
    }
}

TEST_F(RetrieveExcerpts, ExcerptFieldsAndStoredQuads)
{
    std::vector<Quad> selected = {Quad{9, 9, 9, 9}};
    // A top_k of 1 retrieves only r0. The selection excerpt takes the current page and the quads
    // passed in.
    rag::ExcerptSelection selection = retrieve("h", 1, 2, "picked", selected);
    ASSERT_EQ(selection.current_section.size(), 3u);
    // The stored text "not json" yields an empty quad list instead of failing the retrieval.
    EXPECT_EQ(selection.current_section[0], (rag::Chunk{"r3", "text of r3", {}, 2})); // unreadable quads
    EXPECT_EQ(selection.current_section[1], (rag::Chunk{"r1", "text of r1", {Quad{5, 6, 7, 8}}, 2}));
    EXPECT_EQ(selection.current_section[2], (rag::Chunk{"h:selection", "picked", selected, 2}));
    EXPECT_THAT(selection.retrieved, ElementsAre(rag::Chunk{"r0", "text of r0", {Quad{1, 2, 3, 4}}, 1}));
    // r0 is numbered 4 because three current-section entries come first. Its short text is its
    // whole snippet.
    EXPECT_EQ(selection.sources[3], (records::ChatSource{4, "r0", 1, "text of r0", {Quad{1, 2, 3, 4}}}));
}

TEST_F(RetrieveExcerpts, NoRows)
{
    // With no stored rows, the best score is 0 and there are no sources.
    rag::ExcerptSelection none = retrieve("unknown", 6, 3, std::nullopt);
    EXPECT_EQ(none.best_score, 0.0f);
    EXPECT_THAT(none.sources, IsEmpty());
    rag::ExcerptSelection only_selection = retrieve("unknown", 6, 3, "x");
    // The selection excerpt's id is formed from the hash given, even when no rows exist under it.
    EXPECT_THAT(source_ids(only_selection), ElementsAre("unknown:selection"));
}

// A document large enough for the store to scan it in parts, with scores that repeat across the
// parts' borders: the excerpts are those of the plain formula over all rows in the order written,
// ties kept in that order, and the current page's rows after them in rank order.
TEST(RetrieveExcerptsOfALargeDocument, AreThoseOfOneScanInStoreOrder)
{
    test_support::TempDir dir;
    auto store = std::move(db::open(dir.path())).value();
    // There are 10000 rows cycling through 40 distinct vectors with step 7. 7 and 40 share no
    // factor, so each vector recurs 250 times and ties cross any scan boundary. Rows i % 500 == 7
    // form the current page, which holds 20 rows.
    constexpr size_t ROWS = 10000;
    constexpr uint32_t CURRENT_PAGE = 7;
    const std::vector<float> query = {1, 0.5f, -0.25f};
    std::mt19937 random(7);
    std::uniform_real_distribution<float> component(-1, 1);
    std::vector<std::vector<float>> distinct(40);
    for (std::vector<float>& v : distinct)
        v = {component(random), component(random), component(random)};
    std::vector<db::NewChunk> rows;
    std::vector<float> expected_scores;
    for (size_t i = 0; i < ROWS; ++i) {
        const std::vector<float>& v = distinct[(i * 7) % distinct.size()];
        const uint32_t page = static_cast<uint32_t>(i % 500);
        rows.push_back(db::NewChunk{"c" + std::to_string(i), "h", page, "t", "[]", encode(v)});
        // The expected score is computed from the encoded bytes actually stored.
        expected_scores.push_back(reference_score(rows.back().vector, query));
    }
    ASSERT_TRUE(db::store_chunks(*store, "h", rows).ok());
    std::vector<size_t> order(ROWS);
    std::iota(order.begin(), order.end(), 0);
    // A stable descending sort over all rows in write order gives the reference rank order, with
    // ties in write order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return expected_scores[a] > expected_scores[b]; });
    std::vector<std::string> retrieved, current;
    for (size_t rank = 0; rank < ROWS; ++rank) {
        const db::NewChunk& row = rows[order[rank]];
        // Every current-page row is listed in rank order. A row off the current page is listed
        // only within the first 6 ranks, so current-page rows among those ranks use up retrieval
        // slots.
        if (row.page == CURRENT_PAGE)
            current.push_back(row.id);
        else if (rank < 6)
            retrieved.push_back(row.id);
    }

    platform::Runtime runtime;
    auto selection = rag::retrieve_excerpts(*store, runtime, "h", query, 6, CURRENT_PAGE, std::nullopt, {});
    ASSERT_TRUE(selection.ok()) << selection.error();
    EXPECT_EQ(ids(selection->current_section), current);
    EXPECT_EQ(ids(selection->retrieved), retrieved);
    // The best score must equal the top reference score bit for bit.
    EXPECT_TRUE(same_bits(selection->best_score, expected_scores[order[0]]));
}

} // namespace
