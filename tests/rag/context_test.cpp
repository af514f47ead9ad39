#include "src/llm/embed/openai_compat/openai_compat.h"
#include "src/rag/rag.h"
#include "src/records/records_json.h"
#include "tests/fake_openai/fake_openai.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

namespace {

using llm::embed::LlmError;
using llm::embed::openai_compat::RemoteEmbedder;
using ::testing::HasSubstr;

constexpr size_t DIMENSIONS = 64;
const std::string HASH(64, 'c');

std::vector<uint8_t> stored_vector(std::string_view text)
{
    std::vector<float> v = fake_openai::bag_of_words_vector(text, DIMENSIONS);
    std::vector<uint8_t> bytes(v.size() * 4);
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return bytes;
}

db::NewChunk chunk(std::string id, uint32_t page, std::string text)
{
    std::vector<uint8_t> vector = stored_vector(text);
    return db::NewChunk{std::move(id), HASH, page, std::move(text),
                        records::quads_to_json({records::Quad{1, 2, 3, static_cast<float>(page)}}), std::move(vector)};
}

class PrepareContext : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = db::open(m_dir.path());
        ASSERT_TRUE(opened.ok()) << opened.error();
        m_db = std::move(opened).value();
    }

    platform::Result<rag::PreparedContext, LlmError> prepare(std::string_view question, std::string model = "m")
    {
        RemoteEmbedder embedder(m_server.url(), "", std::move(model), llm::embed::REMOTE_EMBED_DIMENSIONS);
        return rag::prepare_context(*m_db, HASH, question, 1, std::nullopt, {}, embedder, "Be brief", 6);
    }

    test_support::TempDir m_dir;
    fake_openai::Server m_server{fake_openai::Server::Options{0, DIMENSIONS}};
    std::unique_ptr<db::Db> m_db;
};

TEST_F(PrepareContext, EmbedsTheQuestionAndNumbersTheStoredChunks)
{
    ASSERT_TRUE(db::store_chunks(*m_db, HASH, {chunk("c:1", 1, "Cover page of the book"),
                                               chunk("c:3", 3, "Rivers carry water to the sea"),
                                               chunk("c:4", 4, "Unrelated words entirely")}).ok());
    auto context = prepare("Rivers carry water to which sea");
    ASSERT_TRUE(context.ok()) << context.error().display();

    ASSERT_EQ(m_server.requests().size(), 1u);
    EXPECT_THAT(m_server.requests()[0].body, HasSubstr(R"("input":["Rivers carry water to which sea"])"));
    EXPECT_GE(context->best_score, rag::GROUNDED_SCORE_THRESHOLD);
    ASSERT_EQ(context->sources.size(), 3u);
    EXPECT_EQ(context->sources[0].chunk_id, "c:1"); // the current page comes first
    EXPECT_EQ(context->sources[1].chunk_id, "c:3"); // then the best match
    EXPECT_EQ(context->sources[1].quads, (std::vector<records::Quad>{{1, 2, 3, 3}}));
    EXPECT_THAT(context->user_message, HasSubstr("[1] (p.1) Cover page of the book\n\n---\n[RETRIEVED EXCERPTS"));
    EXPECT_THAT(context->user_message, HasSubstr("[2] (p.3) Rivers carry water to the sea\n\n"));
    EXPECT_TRUE(context->user_message.ends_with("[READER'S QUESTION]\nRivers carry water to which sea"));
    EXPECT_EQ(context->grounded_prompt, rag::grounded_system_prompt("Be brief"));
    EXPECT_EQ(context->general_prompt, rag::general_system_prompt("Be brief"));
}

TEST_F(PrepareContext, DocumentWithoutChunks)
{
    auto context = prepare("Anything");
    ASSERT_TRUE(context.ok()) << context.error().display();
    EXPECT_TRUE(context->sources.empty());
    EXPECT_EQ(context->best_score, 0.0f);
    EXPECT_THAT(context->user_message, HasSubstr("(No text available for the current page.)\n---\n[READER'S QUESTION]"));
}

TEST_F(PrepareContext, Failures)
{
    // The embedder's error comes back unchanged.
    auto auth = prepare("q", "status-401");
    ASSERT_FALSE(auth.ok());
    EXPECT_EQ(auth.error(), LlmError::auth());

    // No vector for the question.
    m_server.script(fake_openai::Route::Embeddings,
                    fake_openai::Reply::with_status(200, R"({"data":[]})", "application/json"));
    auto empty = prepare("q");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().display(), "provider error: the embedder returned no vector for the question");
    m_server.clear_script(fake_openai::Route::Embeddings);

    // A stored row the store cannot read fails the load; its text follows "provider error: ".
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir.path() / "quorel.sqlite").c_str(), &raw), SQLITE_OK);
    std::string insert = "INSERT INTO chunks VALUES ('bad', '" + HASH + "', -1, 't', '[]', x'00')";
    ASSERT_EQ(sqlite3_exec(raw, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    auto load = prepare("q");
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().kind, LlmError::Kind::Provider);
    EXPECT_TRUE(load.error().display().starts_with("provider error: ")) << load.error().display();
    EXPECT_GT(load.error().text.size(), 0u);
}

} // namespace
