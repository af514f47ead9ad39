/*
 * Tests RemoteEmbedder, which posts texts to an OpenAI-compatible embeddings endpoint and returns
 * the vectors it gets back. Most tests run against a local fake server that records every request.
 * The fake can be scripted per route to answer with a given status and body, and clearing the
 * script restores its default answers. Some model names change what the fake returns. The tests
 * check the id and dimensions, the request body and headers, how response bodies are read, and how
 * each failure maps to an error text.
 */
#include "src/llm/embed/openai_compat/openai_compat.h"
#include "tests/fake_openai/fake_openai.h"

#include <gtest/gtest.h>

#include <cmath>

using fake_openai::Reply;
using fake_openai::Route;
using llm::embed::EmbedKind;
using llm::embed::REMOTE_EMBED_DIMENSIONS;
using llm::embed::Vectors;
using llm::embed::openai_compat::RemoteEmbedder;

namespace {

// Gives the error text, or "(vectors)" on success, so that an unexpected success is still visible
// in a string comparison.
std::string failure(const platform::Result<Vectors, llm::embed::LlmError>& result)
{
    return result.ok() ? "(vectors)" : result.error().display();
}

// Cosine similarity with the sums kept in double. The loop runs over a's length, so b must be at
// least as long as a.
float cosine(const std::vector<float>& a, const std::vector<float>& b)
{
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return static_cast<float>(dot / std::sqrt(na * nb));
}

} // namespace

TEST(RemoteEmbedder, IdAndDimensionsComeFromTheSettingsAlone)
{
    struct Case { const char* base_url; const char* model; const char* id; };
    // The id is "remote:" plus the base URL with its trailing slashes removed, a slash, and the
    // model. For example, "///" with model "m" gives remote:/m, and two empty strings give
    // remote:/.
    for (auto c : {Case{"http://host/v1", "text-embedding-3-small", "remote:http://host/v1/text-embedding-3-small"},
                   Case{"http://host/v1///", "text-embedding-3-small", "remote:http://host/v1/text-embedding-3-small"},
                   Case{"", "", "remote:/"}, Case{"///", "m", "remote:/m"}}) {
        RemoteEmbedder embedder(c.base_url, "", c.model, REMOTE_EMBED_DIMENSIONS);
        EXPECT_EQ(embedder.id(), c.id) << c.base_url;
        // The dimensions are the passed constant, 1536, whatever the settings are.
        EXPECT_EQ(embedder.dimensions(), 1536u);
    }
    // A remote embedder given a local model's name still gets a different id from that local
    // model.
    EXPECT_NE(llm::embed::local_embedding_id("bge-small-en-v1.5"),
              RemoteEmbedder("", "", "bge-small-en-v1.5", REMOTE_EMBED_DIMENSIONS).id());
    EXPECT_EQ(llm::embed::local_embedding_id("bge-small-en-v1.5"), "local:bge-small-en-v1.5");
}

TEST(RemoteEmbedder, SendsAllTextsInOneRequestWhateverTheKind)
{
    fake_openai::Server server;
    // A trailing slash after /v1 still yields the request path /v1/embeddings.
    RemoteEmbedder embedder(server.url() + "/v1/", "sk-embed", "text-embedding-3-small", REMOTE_EMBED_DIMENSIONS);
    // Quotes and a multi-byte character test the escaping in the JSON body.
    std::vector<std::string> texts = {"first passage", "second \"quoted\"", "caf\xC3\xA9"};
    auto documents = embedder.embed(texts, EmbedKind::Document);
    ASSERT_TRUE(documents.ok()) << documents.error().display();
    ASSERT_TRUE(embedder.embed(texts, EmbedKind::Query).ok());
    // An empty list still sends a request, with an empty input array.
    ASSERT_TRUE(embedder.embed({}, EmbedKind::Query).ok());
    // Without a key, this fourth request must carry no Authorization header.
    RemoteEmbedder keyless(server.url(), "", "m", REMOTE_EMBED_DIMENSIONS);
    ASSERT_TRUE(keyless.embed(texts, EmbedKind::Query).ok());

    auto requests = server.requests();
    // Four calls give four requests, the empty one included.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/v1/embeddings");
    EXPECT_EQ(requests[0].body, R"({"model":"text-embedding-3-small","input":["first passage","second \"quoted\"","café"]})");
    EXPECT_EQ(requests[1].body, requests[0].body) << "Query and Document texts go alike";
    EXPECT_EQ(requests[2].body, R"({"model":"text-embedding-3-small","input":[]})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-embed");
    EXPECT_FALSE(requests[3].header("Authorization")) << "no key, no Authorization header";

    ASSERT_EQ(documents->size(), 3u);
    // The fake answers each text with a bag-of-words vector of 1536 components, in input order.
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ((*documents)[i], fake_openai::bag_of_words_vector(texts[i], 1536));
}

// The fake endpoint's vectors put a question nearest the passage it shares most words with, which
// the retrieval tests of other modules rely on.
TEST(RemoteEmbedder, FakeVectorsRankThePassageThatSharesTheQuestionsWords)
{
    fake_openai::Server server;
    RemoteEmbedder embedder(server.url(), "", "m", REMOTE_EMBED_DIMENSIONS);
    auto passages = embedder.embed(std::vector<std::string>{"The mitochondria is the powerhouse of the cell.",
                                                            "Paris is the capital and largest city of France."},
                                   EmbedKind::Document);
    auto question = embedder.embed(std::vector<std::string>{"What is the capital of France?"}, EmbedKind::Query);
    ASSERT_TRUE(passages.ok() && question.ok());
    // The question shares words such as capital and France with the second passage, so it must
    // score higher against that passage.
    EXPECT_GT(cosine((*question)[0], (*passages)[1]), cosine((*question)[0], (*passages)[0]));
    // A vector compared with itself must score close to 1, which checks the cosine helper.
    EXPECT_NEAR(cosine((*question)[0], (*question)[0]), 1.0f, 1e-5f);
}

TEST(RemoteEmbedder, ReturnsTheVectorsOfTheResponseAsTheyAre)
{
    struct Case { const char* name; std::string body; Vectors vectors; };
    // The embedder returns the vectors as sent, even when there are fewer vectors than the three
    // texts, when index fields are out of order, or when the body uses the nested-array form.
    Case cases[] = {
        {"fewer vectors than texts", R"({"data":[{"embedding":[1,2]},{"embedding":[3,4]}]})", {{1, 2}, {3, 4}}},
        {"index fields ignored", R"({"data":[{"index":1,"embedding":[0.5]},{"index":0,"embedding":[-0.25]}]})", {{0.5f}, {-0.25f}}},
        {"records as arrays", R"([[[[1.5,2.5]]]])", {{1.5f, 2.5f}}},
        {"empty data", R"({"data":[],"model":"m"})", {}},
    };
    fake_openai::Server server;
    RemoteEmbedder embedder(server.url(), "", "m", REMOTE_EMBED_DIMENSIONS);
    std::vector<std::string> three = {"a", "b", "c"};
    for (const auto& c : cases) {
        server.script(Route::Embeddings, Reply::with_status(200, c.body, "application/json"));
        auto result = embedder.embed(three, EmbedKind::Document);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().display();
        EXPECT_EQ(result.value(), c.vectors) << c.name;
    }

    server.clear_script(Route::Embeddings);
    // After the script is cleared, the model name dims-768 yields 768-long vectors, even though
    // the embedder was given 1536 dimensions.
    RemoteEmbedder shorter(server.url(), "", "dims-768", REMOTE_EMBED_DIMENSIONS);
    auto result = shorter.embed(three, EmbedKind::Document);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->at(0).size(), 768u) << "vectors are not checked against dimensions";
}

TEST(RemoteEmbedder, FailuresMapToTheirErrors)
{
    // Every 200 body that cannot be read as vectors maps to this same network error.
    const std::string decode = "network error: error decoding response body";
    struct Case { const char* name; int status; std::string body; std::string text; };
    // 401 and 403 both give the API key text and 429 the rate-limit text. Any other failing status
    // becomes a provider error that carries the status and the body.
    Case cases[] = {
        {"401", 401, "no", "authentication failed \u2014 check your API key in Settings"},
        {"403", 403, "no", "authentication failed \u2014 check your API key in Settings"},
        {"429", 429, "later", "rate limited; retry shortly"},
        {"500", 500, "oops", "provider error: HTTP 500 Internal Server Error: oops"},
        {"an HTML page", 200, "<!DOCTYPE html><html><body>hi</body></html>", decode},
        {"no data", 200, R"({"object":"list"})", decode},
        {"an element without embedding", 200, R"({"data":[{"index":0}]})", decode},
        {"a null in a vector", 200, R"({"data":[{"embedding":[0.1,null]}]})", decode},
        {"a string in a vector", 200, R"({"data":[{"embedding":["0.1"]}]})", decode},
        {"data of the wrong type", 200, R"({"data":{"embedding":[1]}})", decode},
    };
    fake_openai::Server server;
    RemoteEmbedder embedder(server.url(), "k", "m", REMOTE_EMBED_DIMENSIONS);
    for (const auto& c : cases) {
        server.script(Route::Embeddings, Reply::with_status(c.status, c.body));
        EXPECT_EQ(failure(embedder.embed(std::vector<std::string>{"t"}, EmbedKind::Query)), c.text) << c.name;
    }

    server.clear_script(Route::Embeddings);
    // With the model name break-40 the fake's default answer cannot be decoded, which gives the
    // same decode error.
    RemoteEmbedder broken(server.url(), "", "break-40", REMOTE_EMBED_DIMENSIONS);
    EXPECT_EQ(failure(broken.embed(std::vector<std::string>{"t"}, EmbedKind::Query)), decode);
    // With the model name status-401 the fake's default answer is a 401, which maps to the API key
    // text.
    RemoteEmbedder needs_key(server.url(), "", "status-401", REMOTE_EMBED_DIMENSIONS);
    EXPECT_EQ(failure(needs_key.embed(std::vector<std::string>{"t"}, EmbedKind::Query)),
              "authentication failed \u2014 check your API key in Settings");
}

TEST(RemoteEmbedder, RequestsThatCannotBeSentFailWithNetworkErrors)
{
    fake_openai::Server server;
    std::size_t before = server.requests().size();
    // A key with a control byte cannot be a header value, so the request fails before it is sent
    // and the server records nothing new.
    RemoteEmbedder bad_key(server.url(), "sk\x01", "m", REMOTE_EMBED_DIMENSIONS);
    EXPECT_EQ(failure(bad_key.embed(std::vector<std::string>{"t"}, EmbedKind::Query)),
              "network error: failed to parse header value");
    EXPECT_EQ(server.requests().size(), before);
    // With an empty base URL no request can be built, and the client reports this as a network
    // builder error.
    RemoteEmbedder unset("", "", "", REMOTE_EMBED_DIMENSIONS);
    EXPECT_EQ(failure(unset.embed(std::vector<std::string>{"t"}, EmbedKind::Query)), "network error: builder error");
}
