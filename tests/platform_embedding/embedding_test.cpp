// The embedding pipeline on the tiny models, run by the real ONNX Runtime: pooled vectors against
// the ones computed from the models' weights, padding, truncation, input discovery, threads, errors.
#include "platform/embedding/embedding.h"
#include "platform/processors/processors.h"
#include "tests/embedding_fixtures/tiny_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using platform::embedding::EmbeddingModel;
using platform::embedding::ModelParts;
using platform::embedding::Pooling;

constexpr double TOLERANCE = 1e-5;

platform::embedding::TokenizerFiles tokenizer_files(const std::string& name)
{
    auto dir = tiny_models::folder(name);
    return {tiny_models::read_file(dir / "tokenizer.json"), tiny_models::read_file(dir / "config.json"),
            tiny_models::read_file(dir / "tokenizer_config.json"),
            tiny_models::read_file(dir / "special_tokens_map.json")};
}

ModelParts parts(const std::string& name, Pooling pooling)
{
    return {tiny_models::read_file(tiny_models::folder(name) / "model.onnx"), tokenizer_files(name), pooling, 512};
}

EmbeddingModel build(const std::string& name, Pooling pooling)
{
    auto model = EmbeddingModel::build(parts(name, pooling));
    EXPECT_TRUE(model.ok()) << model.error();
    return std::move(model).value();
}

void expect_near(const std::vector<float>& actual, const std::vector<double>& expected, const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t d = 0; d < expected.size(); ++d)
        EXPECT_NEAR(actual[d], expected[d], TOLERANCE) << what << ", component " << d;
}

int process_threads()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

struct PoolingCase {
    std::string model;
    Pooling pooling;
};

void PrintTo(const PoolingCase& c, std::ostream* out)
{
    *out << c.model << (c.pooling == Pooling::Cls ? " with CLS pooling" : " with mean pooling");
}

class PooledVectors : public testing::TestWithParam<PoolingCase> {};

// One batch of texts of different lengths: the shorter ones are padded, and each vector must equal
// the one its text gives alone, computed from the weights without any padding.
TEST_P(PooledVectors, MatchTheWeightsWithPaddingInTheBatch)
{
    const auto& [name, pooling] = GetParam();
    EmbeddingModel model = build(name, pooling);
    tiny_models::Weights weights(name);
    const std::vector<std::string> texts{"the quick brown fox jumps over the lazy dog", "a dog", "pdf",
                                         "The Local Model reads pages"};

    auto vectors = model.embed(texts);
    ASSERT_TRUE(vectors.ok()) << vectors.error();
    ASSERT_EQ(vectors->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string lowered = texts[i];
        for (char& ch : lowered)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto ids = weights.ids_of(tiny_models::split_words(lowered));
        expect_near((*vectors)[i], pooling == Pooling::Cls ? weights.cls(ids) : weights.mean(ids), texts[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(TinyModels, PooledVectors,
                         testing::Values(PoolingCase{"wordpiece", Pooling::Cls}, PoolingCase{"wordpiece", Pooling::Mean},
                                         PoolingCase{"unigram", Pooling::Cls}, PoolingCase{"unigram", Pooling::Mean}),
                         [](const auto& info) {
                             return info.param.model + (info.param.pooling == Pooling::Cls ? "_cls" : "_mean");
                         });

// A text of 600 words keeps its first 510 and the two special tokens: the model's position table
// has 512 rows, so one token more would fail inside the runtime.
TEST(EmbeddingModel, CutsLongTextsToTheMaximumLength)
{
    EmbeddingModel model = build("wordpiece", Pooling::Mean);
    tiny_models::Weights weights("wordpiece");
    const std::vector<std::string> cycle{"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "pdf"};
    std::vector<std::string> words;
    std::string text;
    for (std::size_t i = 0; i < 600; ++i) {
        words.push_back(cycle[i % cycle.size()]);
        text += words.back() + " ";
    }
    auto vectors = model.embed(std::vector<std::string>{text});
    ASSERT_TRUE(vectors.ok()) << vectors.error();
    words.resize(510);
    expect_near(vectors->front(), weights.mean(weights.ids_of(words)), "600 words");
}

TEST(EmbeddingModel, EmbedsNoTextsWithoutRunningAndRefusesMoreThanOneBatch)
{
    EmbeddingModel model = build("unigram", Pooling::Mean);
    auto none = model.embed({});
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_TRUE(none->empty());

    std::vector<std::string> texts(platform::embedding::MAX_TEXTS_PER_CALL + 1, "dog");
    auto refused = model.embed(texts);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "129 texts in one call; at most 128 are taken");
    texts.pop_back();
    auto taken = model.embed(texts);
    ASSERT_TRUE(taken.ok()) << taken.error();
    EXPECT_EQ(taken->size(), 128u);
}

// The session lists the graph's inputs: the WordPiece model takes token_type_ids, the Unigram one
// does not, and feeding it one would fail with "Invalid input name".
TEST(OnnxSession, ReadsTheInputsFromTheModel)
{
    auto wordpiece = platform::embedding::OnnxSession::create(
        tiny_models::read_file(tiny_models::folder("wordpiece") / "model.onnx"));
    auto unigram = platform::embedding::OnnxSession::create(
        tiny_models::read_file(tiny_models::folder("unigram") / "model.onnx"));
    ASSERT_TRUE(wordpiece.ok()) << wordpiece.error();
    ASSERT_TRUE(unigram.ok()) << unigram.error();
    EXPECT_EQ(wordpiece->input_names(), (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
    EXPECT_EQ(unigram->input_names(), (std::vector<std::string>{"input_ids", "attention_mask"}));
    EXPECT_EQ(unigram->output_name(), "last_hidden_state");
}

// The runtime's default of 0 threads leaves one thread on these machines; each session must start
// its intra-op pool with one thread per core (the calling thread being the last of them).
TEST(OnnxSession, StartsOneIntraOpThreadPerCore)
{
    auto bytes = tiny_models::read_file(tiny_models::folder("unigram") / "model.onnx");
    auto warm_up = platform::embedding::OnnxSession::create(bytes); // the environment's threads, if any
    ASSERT_TRUE(warm_up.ok()) << warm_up.error();
    int before = process_threads();
    auto session = platform::embedding::OnnxSession::create(bytes);
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(process_threads() - before, static_cast<int>(platform::usable_processors()) - 1);
}

TEST(EmbeddingModel, ConcurrentCallsOnOneModelGiveTheSameVectors)
{
    EmbeddingModel model = build("wordpiece", Pooling::Cls);
    const std::vector<std::string> texts{"the lazy dog reads", "a question about pages"};
    auto reference = model.embed(texts);
    ASSERT_TRUE(reference.ok()) << reference.error();
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto vectors = model.embed(texts);
                mismatches[t] += !vectors.ok() || *vectors != *reference;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

struct BuildFailure {
    std::string name;
    std::string model_onnx;
    std::string expected;
};

// Bytes that are no model fail with the runtime's own text.
TEST(EmbeddingModel, BuildFailsWithTheRuntimesText)
{
    std::string bytes = tiny_models::read_file(tiny_models::folder("wordpiece") / "model.onnx");
    const std::vector<BuildFailure> cases{
        {"truncated", bytes.substr(0, bytes.size() / 2), "Failed to load model because protobuf parsing failed."},
        {"empty", "", "No graph was found in the protobuf."},
        {"not a model", tiny_models::read_file(tiny_models::folder("wordpiece") / "tokenizer.json"),
         "Failed to load model because protobuf parsing failed."},
    };
    for (const auto& c : cases) {
        ModelParts model_parts = parts("wordpiece", Pooling::Cls);
        model_parts.model_onnx = c.model_onnx;
        auto model = EmbeddingModel::build(std::move(model_parts));
        ASSERT_FALSE(model.ok()) << c.name;
        EXPECT_EQ(model.error(), c.expected) << c.name;
    }
}

TEST(EmbeddingModel, TextThatIsNotUtf8FailsTheCall)
{
    EmbeddingModel model = build("wordpiece", Pooling::Cls);
    auto vectors = model.embed(std::vector<std::string>{"dog", "\xff"});
    EXPECT_FALSE(vectors.ok());
}

} // namespace
