/*
 * Tests rag::index_document, which chunks the pages, embeds every chunk text in one request to a
 * fake OpenAI-compatible server, stores one row per chunk and records the document as indexed
 * under "remote:<url>/<model>". Progress arrives through a callback as (done, total) pairs, which
 * the fixture collects for each run. Failure cases make a chosen database step fail with
 * db::testing::fail_nth_step and check that the reports stop early and that an earlier indexing
 * stays as it was.
 */
#include "src/db/statement.h"
#include "src/llm/embed/openai_compat/openai_compat.h"
#include "src/rag/rag.h"
#include "src/records/records_json.h"
#include "tests/fake_openai/fake_openai.h"
#include "tests/support/store_fixture.h"
#include "tests/support/stored_chunks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace {

using llm::embed::LlmError;
using llm::embed::openai_compat::RemoteEmbedder;
using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

// Document hash used by every test here.
const std::string HASH(64, 'a');
// Server vector width; each stored vector is 768 × 4 = 3,072 bytes.
constexpr size_t DIMENSIONS = 768;

// One span per page with a fixed quad, whose JSON form StoresIdsQuadsAndVectorsOfEveryChunk
// checks.
records::PageExtraction page(uint32_t number, std::string text, bool has_text = true)
{
    return records::PageExtraction{number, {records::TextSpan{std::move(text), {records::Quad{1.5f, 2, 30, 4}}}}, has_text};
}

// Pages numbered 1 to count; a count of zero gives no pages.
std::vector<records::PageExtraction> pages(uint32_t count)
{
    std::vector<records::PageExtraction> result;
    for (uint32_t i = 1; i <= count; ++i)
        result.push_back(page(i, "Words on page " + std::to_string(i) + ".\n"));
    return result;
}

// Reads the stored bytes back four at a time; any trailing bytes short of a whole float are
// dropped.
std::vector<float> decode(const std::vector<uint8_t>& bytes)
{
    std::vector<float> vector(bytes.size() / 4);
    std::memcpy(vector.data(), bytes.data(), vector.size() * 4);
    return vector;
}

class IndexDocument : public test_support::StoreTest {
protected:
    // Clears the reports first, so each run's list holds only its own progress.
    platform::Status<LlmError> index(const std::vector<records::PageExtraction>& input, std::string model = "m")
    {
        m_reports.clear();
        RemoteEmbedder embedder(m_server.url(), "", std::move(model), llm::embed::REMOTE_EMBED_DIMENSIONS);
        return rag::index_document(*m_db, HASH, input, embedder,
                                   [this](uint64_t done, uint64_t total) { m_reports.emplace_back(done, total); });
    }
    // Same form as the id index_document records, so is_indexed can check it.
    std::string embed_id(std::string_view model = "m") const { return "remote:" + m_server.url() + "/" + std::string(model); }
    std::vector<test_support::StoredChunk> stored() const { return test_support::stored_chunks(*m_db, HASH).value(); }

    fake_openai::Server m_server{fake_openai::Server::Options{0, DIMENSIONS}};
    Reports m_reports;
};

TEST(StoredForms, VectorBytesAreLittleEndianFloatsWithNothingElse)
{
    // 1.0f is 0x3F800000 and −2.5f is 0xC0200000, written lowest byte first.
    EXPECT_EQ(rag::encode_vector(std::vector<float>{1.0f, -2.5f}),
              (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
    EXPECT_TRUE(rag::encode_vector({}).empty());
}

TEST_F(IndexDocument, ProgressStepsForFewPages)
{
    // Done only falls from three pages on: P - 1 after embedding comes after the 2 of chunking.
    const Reports expected[] = {
        {{1, 0}, {2, 0}, {0, 0}, {0, 0}},
        {{1, 1}, {2, 1}, {0, 1}, {1, 1}},
        {{1, 2}, {2, 2}, {1, 2}, {2, 2}},
        {{1, 3}, {2, 3}, {2, 3}, {3, 3}},
    };
    for (uint32_t count = 0; count < 4; ++count) {
        // Each count starts from a store with no rows for HASH.
        ASSERT_TRUE(db::delete_document(*m_db, HASH).ok());
        auto indexed = index(pages(count));
        ASSERT_TRUE(indexed.ok()) << indexed.error().display();
        EXPECT_EQ(m_reports, expected[count]) << count << " pages";
        EXPECT_EQ(stored().size(), count) << count << " pages";
        // Even zero pages end with the document recorded as indexed.
        EXPECT_TRUE(db::is_indexed(*m_db, HASH, embed_id())) << count << " pages";
    }
    // No pages still asks the embedder, with an empty list.
    EXPECT_THAT(m_server.requests().front().body, ::testing::HasSubstr(R"("input":[])"));
}

TEST_F(IndexDocument, StoresIdsQuadsAndVectorsOfEveryChunk)
{
    // "Café noir\n" is 10 characters and 11 bytes; page 2 has no text but counts in P.
    auto indexed = index({page(1, "Café noir\n"), page(2, " \n", false), page(3, "Third page words.\n")});
    ASSERT_TRUE(indexed.ok()) << indexed.error().display();
    EXPECT_EQ(m_reports.back(), std::make_pair(uint64_t{3}, uint64_t{3}));

    std::vector<test_support::StoredChunk> rows = stored();
    // Page 2 has has_text false and gives no row, but the total above is still 3.
    ASSERT_EQ(rows.size(), 2u);
    // The id ends in 11, the byte length of the stored text; page 3's text is 18 bytes.
    EXPECT_EQ(rows[0].row.id, HASH + ":1:page:1:0:11");
    EXPECT_EQ(rows[0].row.page, 1u);
    EXPECT_EQ(rows[0].row.text, "Café noir\n");
    EXPECT_EQ(rows[0].row.quads_json, R"([{"x0":1.5,"y0":2,"x1":30,"y1":4}])");
    EXPECT_EQ(rows[1].row.id, HASH + ":3:page:3:0:18");
    for (const test_support::StoredChunk& chunk : rows) {
        EXPECT_EQ(chunk.vector.size(), DIMENSIONS * 4);
        EXPECT_EQ(decode(chunk.vector), fake_openai::bag_of_words_vector(chunk.row.text, DIMENSIONS)) << chunk.row.id;
    }
    // Every chunk went in one request, as Document texts.
    ASSERT_EQ(m_server.requests().size(), 1u);
    EXPECT_THAT(m_server.requests()[0].body, ::testing::HasSubstr(R"("input":["Café noir\n","Third page words.\n"])"));
}

// One vector comes back for three chunks.
TEST_F(IndexDocument, FewerVectorsThanChunksFailAndStoreNothing)
{
    // A short embeddings answer must not leave the document recorded as indexed with chunks that
    // can never be found.
    m_server.script(fake_openai::Route::Embeddings,
                    fake_openai::Reply::with_status(200, R"({"data":[{"embedding":[0.5,0.25]}]})", "application/json"));
    auto indexed = index(pages(3));
    ASSERT_FALSE(indexed.ok());
    EXPECT_EQ(indexed.error().display(), "provider error: the embedder returned 1 vectors for 3 chunks");
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(db::is_indexed(*m_db, HASH, embed_id()));
}

TEST_F(IndexDocument, FailuresReportNothingMoreAndLeaveTheStoreAsTheyFoundIt)
{
    // An earlier indexing under another embedder, which every failure below must leave in place.
    const std::string earlier_id = HASH + ":9:page:9:0:1";
    // Row on page 9 with an empty vector, recorded as indexed under "local:earlier".
    ASSERT_TRUE(db::store_chunks(*m_db, HASH, {db::NewChunk{earlier_id, HASH, 9, "x", "[]", {}}}).ok());
    ASSERT_TRUE(db::mark_indexed(*m_db, HASH, "local:earlier").ok());

    struct Case {
        const char* name;
        std::string model;
        unsigned failing_step; // 0: none
        std::string error;
        Reports reports;
        size_t rows_after;
    };
    // Steps of two pages: BEGIN, two inserts, COMMIT, then the record.
    const Case cases[] = {
        {"embedding", "status-401", 0, "authentication failed \u2014 check your API key in Settings", {{1, 2}, {2, 2}}, 1},
        {"storing", "m", 2, "provider error: disk I/O error", {{1, 2}, {2, 2}, {1, 2}}, 1},
        {"recording", "m", 5, "provider error: disk I/O error", {{1, 2}, {2, 2}, {1, 2}}, 3},
    };
    for (const Case& c : cases) {
        // Set for this run only and cleared right after, so the checks below read the store
        // normally.
        db::testing::fail_nth_step(c.failing_step);
        auto indexed = index(pages(2), c.model);
        db::testing::fail_nth_step(0);
        ASSERT_FALSE(indexed.ok()) << c.name;
        EXPECT_EQ(indexed.error().display(), c.error) << c.name;
        EXPECT_EQ(m_reports, c.reports) << c.name;
        EXPECT_EQ(stored().size(), c.rows_after) << c.name;
        // The earlier row stays first in every case.
        EXPECT_EQ(stored().front().row.id, earlier_id) << c.name;
        EXPECT_TRUE(db::is_indexed(*m_db, HASH, "local:earlier")) << c.name;
        EXPECT_FALSE(db::is_indexed(*m_db, HASH, embed_id(c.model))) << c.name;
    }
}

} // namespace
