/*
 * Exercises rag::prepare_context end to end. A RemoteEmbedder sends the question to a fake
 * OpenAI-compatible server, and the stored chunks of one document hash are scored against the
 * returned vector. The result carries the sources, the best score, the grounded flag, the system
 * prompt and the user message. Stored vectors come from fake_openai::bag_of_words_vector, so a
 * chunk that shares words with the question scores higher. vector_scoring builds vectors whose
 * library cosine lands on an exact float, so the threshold test can show that the choice compares
 * floats. Each test gets its store through StoreTest and its own fake server.
 */
#include "src/llm/embed/openai_compat/openai_compat.h"
#include "src/rag/rag.h"
#include "src/records/records_json.h"
#include "tests/fake_openai/fake_openai.h"
#include "tests/support/store_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using llm::embed::LlmError;
using llm::embed::openai_compat::RemoteEmbedder;
using ::testing::HasSubstr;

// The fake server is built with this width and stored vectors use it too, so the question and
// chunk vectors have the same length.
constexpr size_t DIMENSIONS = 64;
// Document hash shared by the fixture's stored chunks and every prepare() call; the threshold test
// uses 'a' and 'b' hashes to keep its documents apart.
const std::string HASH(64, 'c');

// Copies four bytes per float in the machine's own byte order, the same layout bytes_of produces.
std::vector<uint8_t> stored_vector(std::string_view text)
{
    std::vector<float> v = fake_openai::bag_of_words_vector(text, DIMENSIONS);
    std::vector<uint8_t> bytes(v.size() * 4);
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return bytes;
}

// The quad's last coordinate is the page number, so a test can tell whose quads came back: page 3
// gives {1, 2, 3, 3}.
db::NewChunk chunk(std::string id, uint32_t page, std::string text)
{
    std::vector<uint8_t> vector = stored_vector(text);
    return db::NewChunk{std::move(id), HASH, page, std::move(text),
                        records::quads_to_json({records::Quad{1, 2, 3, static_cast<float>(page)}}), std::move(vector)};
}

std::vector<uint8_t> bytes_of(std::span<const float> v)
{
    std::vector<uint8_t> bytes(v.size() * 4);
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return bytes;
}

// The cosine as a double-precision computation would give it, rounded to a float only at the end.
float double_precision_cosine(std::span<const float> a, std::span<const float> b)
{
    // Sums in double so that only the final division is rounded to float.
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

// A vector that the library scores against `query` at exactly `target`, where a double-precision
// computation would give another float: the direction at that cosine, then one-ulp steps of single
// components until both hold.
std::optional<std::vector<float>> vector_scoring(std::span<const float> query, float target)
{
    // Search steps; a few hundred suffice for a short vector.
    constexpr int MAX_STEPS = 100000;
    const size_t n = query.size();
    double qnorm = 0;
    for (float x : query)
        qnorm += double(x) * x;
    qnorm = std::sqrt(qnorm);
    // u: the first axis made orthogonal to the query, unit length.
    std::vector<double> u(n, 0.0);
    u[0] = 1;
    for (size_t i = 0; i < n; ++i)
        u[i] -= query[0] / qnorm * query[i] / qnorm;
    double unorm = 0;
    for (double x : u)
        unorm += x * x;
    unorm = std::sqrt(unorm);
    std::vector<float> v(n);
    // With û ⟂ q̂ and both of unit length, v = t·q̂ + sine·û has cosine t with the query in exact
    // arithmetic; the float rounding is what the steps below correct.
    const double sine = std::sqrt(1.0 - double(target) * target);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(double(target) * query[i] / qnorm + sine * u[i] / unorm);

    // A fixed seed makes the search take the same steps on every run.
    std::mt19937 random(11);
    for (int step = 0; step < MAX_STEPS; ++step) {
        // Both conditions together prove that the library's own float rounding, not a double
        // computation, yields the target.
        if (rag::cosine_similarity(bytes_of(v), query) == target && double_precision_cosine(v, query) != target)
            return v;
        // One-ulp nudge of a random component, up toward 1 or down toward −1.
        float& component = v[random() % n];
        component = std::nextafter(component, random() % 2 ? 1.0f : -1.0f);
    }
    // No vector found within MAX_STEPS; callers ASSERT on the result.
    return std::nullopt;
}

class PrepareContext : public test_support::StoreTest {
protected:
    // Builds a fresh embedder for each call, with an empty key; the model name also steers the
    // fake server, as "status-401" does in Failures. Page 1 is the page the first test treats as
    // current.
    platform::Result<rag::PreparedContext, LlmError> prepare(std::string_view question, std::string model = "m")
    {
        RemoteEmbedder embedder(m_server.url(), "", std::move(model), llm::embed::REMOTE_EMBED_DIMENSIONS);
        return rag::prepare_context(*m_db, m_runtime, HASH, question, 1, std::nullopt, {}, embedder, "Be brief", 6);
    }

    // The second option sets the width of the vectors the server returns.
    fake_openai::Server m_server{fake_openai::Server::Options{0, DIMENSIONS}};
    platform::Runtime m_runtime;
};

// The question shares most words with c:3, so c:3 is the best match; c:1 sits on page 1, the
// current page.
TEST_F(PrepareContext, EmbedsTheQuestionAndNumbersTheStoredChunks)
{
    ASSERT_TRUE(db::store_chunks(*m_db, HASH, {chunk("c:1", 1, "Cover page of the book"),
                                               chunk("c:3", 3, "Rivers carry water to the sea"),
                                               chunk("c:4", 4, "Unrelated words entirely")}).ok());
    auto context = prepare("Rivers carry water to which sea");
    ASSERT_TRUE(context.ok()) << context.error().display();

    // A single embeddings request whose input is the question alone.
    ASSERT_EQ(m_server.requests().size(), 1u);
    EXPECT_THAT(m_server.requests()[0].body, HasSubstr(R"("input":["Rivers carry water to which sea"])"));
    EXPECT_GE(context->best_score, rag::GROUNDED_SCORE_THRESHOLD);
    ASSERT_EQ(context->sources.size(), 3u);
    EXPECT_EQ(context->sources[0].chunk_id, "c:1"); // the current page comes first
    EXPECT_EQ(context->sources[1].chunk_id, "c:3"); // then the best match
    EXPECT_EQ(context->sources[1].quads, (std::vector<records::Quad>{{1, 2, 3, 3}}));
    // Numbering runs on from the current section into the retrieved one.
    EXPECT_THAT(context->user_message, HasSubstr("[1] (p.1) Cover page of the book\n\n---\n[RETRIEVED EXCERPTS"));
    EXPECT_THAT(context->user_message, HasSubstr("[2] (p.3) Rivers carry water to the sea\n\n"));
    EXPECT_TRUE(context->user_message.ends_with("[READER'S QUESTION]\nRivers carry water to which sea"));
    EXPECT_TRUE(context->grounded);
    EXPECT_EQ(context->system_prompt, rag::grounded_system_prompt("Be brief"));
}

// The threshold itself chooses the grounded prompt and the float just below it the general one: the
// stored vectors score exactly those floats on the way through the store, and the choice compares
// them as floats.
TEST_F(PrepareContext, ThresholdScoreIsGroundedAndTheFloatBelowIsNot)
{
    const std::vector<float> query = {1, 2, 3, 4, 5, 6, 7, 8};
    // Dot product 1·8 + 2·(−4) = 0, so this row scores zero and cannot be the best.
    const std::vector<float> unrelated = {8, -4, 0, 0, 0, 0, 0, 0}; // orthogonal to the query
    // Every embeddings reply now returns this fixed vector, so the query the store is scored
    // against is known to the test.
    m_server.script(fake_openai::Route::Embeddings,
                    fake_openai::Reply::with_status(200, R"({"data":[{"embedding":[1,2,3,4,5,6,7,8]}]})",
                                                    "application/json"));
    struct Case {
        float score;
        bool grounded;
        std::string prompt;
    };
    const Case cases[] = {
        {rag::GROUNDED_SCORE_THRESHOLD, true, rag::grounded_system_prompt("Be brief")},
        {std::nextafter(rag::GROUNDED_SCORE_THRESHOLD, 0.0f), false, rag::general_system_prompt("Be brief")},
    };
    for (const Case& c : cases) {
        std::optional<std::vector<float>> best = vector_scoring(query, c.score);
        ASSERT_TRUE(best) << c.score;
        ASSERT_EQ(rag::cosine_similarity(bytes_of(*best), query), c.score);
        ASSERT_NE(double_precision_cosine(*best, query), c.score);

        // A separate hash per case, so each document holds only its own two chunks.
        const std::string hash(64, c.grounded ? 'a' : 'b');
        ASSERT_TRUE(db::store_chunks(*m_db, hash, {db::NewChunk{"u", hash, 2, "Unrelated", "[]", bytes_of(unrelated)},
                                                   db::NewChunk{"b", hash, 3, "Best", "[]", bytes_of(*best)}}).ok());
        RemoteEmbedder embedder(m_server.url(), "", "m", llm::embed::REMOTE_EMBED_DIMENSIONS);
        auto context = rag::prepare_context(*m_db, m_runtime, hash, "q", 1, std::nullopt, {}, embedder, "Be brief", 6);
        ASSERT_TRUE(context.ok()) << context.error().display();
        // The best score equals the crafted float exactly, so the stored bytes keep every bit of
        // the vector.
        EXPECT_EQ(context->best_score, c.score);
        EXPECT_EQ(context->grounded, c.grounded) << c.score;
        EXPECT_EQ(context->system_prompt, c.prompt) << c.score;
    }
}

// No stored chunks: the score stays 0 and the general prompt is chosen, with the placeholder in
// place of page text.
TEST_F(PrepareContext, DocumentWithoutChunks)
{
    auto context = prepare("Anything");
    ASSERT_TRUE(context.ok()) << context.error().display();
    EXPECT_TRUE(context->sources.empty());
    EXPECT_EQ(context->best_score, 0.0f);
    EXPECT_FALSE(context->grounded);
    EXPECT_EQ(context->system_prompt, rag::general_system_prompt("Be brief"));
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
    // Later prepare() calls get the server's normal replies again.
    m_server.clear_script(fake_openai::Route::Embeddings);

    // A stored row the store cannot read fails the load; its text follows "provider error: ".
    sqlite3* raw = nullptr;
    // Opens the store file directly, past the db API, to write a row it would not store.
    ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
    // Page −1 and a one-byte vector; loading this row fails.
    std::string insert = "INSERT INTO chunks VALUES ('bad', '" + HASH + "', -1, 't', '[]', x'00')";
    ASSERT_EQ(sqlite3_exec(raw, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    auto load = prepare("q");
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().kind, LlmError::Kind::Provider);
    EXPECT_TRUE(load.error().display().starts_with("provider error: ")) << load.error().display();
    // The store's own message is carried in the error text.
    EXPECT_GT(load.error().text.size(), 0u);
}

} // namespace
