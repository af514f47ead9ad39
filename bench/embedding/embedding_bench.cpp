// The local embedding pipeline at batch 32, 128 tokens per text, on a BERT-small-like model of
// known FLOP count (make_embedding_models.py: 4 encoder layers, hidden 384, 12 heads, feed-forward
// 1536, the bge-small vocabulary) with the bge-small tokenizer and English text from the test PDFs.
// Ratios measured in the same run, each against its goal:
//   - FLOP rate of the model's run against a MatMul probe of the model's largest shape
//     ([rows, 384] x [384, 1536]) run through the same runtime and thread count: at least 0.7x;
//   - time outside ONNX Runtime (tokenizing with padding, pooling) of the whole embed call: under
//     10 %; tokenizing alone: under 5 %.
#include "platform/embedding/embedding.h"
#include "platform/processors/processors.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

namespace embedding = platform::embedding;

constexpr const char* MODEL_DIR = QUOREL_BENCH_EMBEDDING_MODEL;
constexpr const char* TOKENIZER_DIR = QUOREL_TESTDATA_DIR "/tokenizers/bge-small-en-v1.5";
constexpr const char* CORPUS = QUOREL_TESTDATA_DIR "/pdfs/expected/tracemonkey.json";
constexpr std::size_t BATCH = 32;
constexpr std::size_t TOKENS = 128;
constexpr double FLOP_RATE_GOAL = 0.7;
constexpr double OUTSIDE_GOAL = 0.10;
constexpr double TOKENIZING_GOAL = 0.05;
// Rounds of all stages.
constexpr int ROUNDS = 10;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Shape {
    double layers, hidden, heads, intermediate;
};

struct Setup {
    Shape shape{};
    std::vector<std::string> texts;
    std::optional<embedding::EmbeddingModel> model;
    std::optional<embedding::Tokenizer> tokenizer;
    std::optional<embedding::OnnxSession> session; // the model's graph, fed prepared tensors
    std::optional<embedding::OnnxSession> probe;
    embedding::BatchEncoding batch;
    std::vector<int64_t> zeros;
    std::vector<float> probe_input;
    std::vector<float> states; // a copy of one run's output, for pooling alone
    std::size_t dimensions = 0;
};

Setup g;

// Texts of at most TOKENS tokens each, the longest exactly TOKENS, from the corpus's words in order.
std::vector<std::string> make_texts(const embedding::Tokenizer& tokenizer)
{
    auto corpus = nlohmann::json::parse(read_file(CORPUS));
    std::vector<std::string> words;
    for (const auto& page : corpus["pages"]) {
        std::istringstream in(page["text"].get<std::string>());
        for (std::string word; in >> word;)
            words.push_back(word);
    }
    std::vector<std::string> texts;
    std::size_t next = 0;
    while (texts.size() < BATCH) {
        std::string text;
        for (;; next = (next + 1) % words.size()) {
            std::string longer = text.empty() ? words[next] : text + " " + words[next];
            if (tokenizer.encode(longer).value().ids.size() > TOKENS)
                break;
            text = std::move(longer);
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

std::vector<embedding::InputTensor> model_inputs()
{
    std::vector<int64_t> shape{static_cast<int64_t>(g.batch.rows), static_cast<int64_t>(g.batch.columns)};
    return {{"input_ids", std::span<const int64_t>(g.batch.ids), shape},
            {"attention_mask", std::span<const int64_t>(g.batch.attention_mask), shape},
            {"token_type_ids", std::span<const int64_t>(g.zeros), shape}};
}

double model_flops()
{
    const double tokens = static_cast<double>(g.batch.rows * g.batch.columns);
    const double columns = static_cast<double>(g.batch.columns);
    const auto& s = g.shape;
    // Per layer: four hidden x hidden projections, two feed-forward products, and the two attention
    // products (scores and context), each 2 x rows x columns x hidden over all heads.
    const double per_layer = 2 * tokens * (4 * s.hidden * s.hidden + 2 * s.hidden * s.intermediate) +
                             4 * tokens * columns * s.hidden;
    return s.layers * per_layer;
}

double probe_flops()
{
    return 2.0 * static_cast<double>(g.batch.rows * g.batch.columns) * g.shape.hidden * g.shape.intermediate;
}

using Clock = std::chrono::steady_clock;

// The fastest time of each stage over the rounds of one run, in seconds.
struct Fastest {
    double embed = 1e30, run = 1e30, probe = 1e30, tokenize = 1e30, pool = 1e30;
};
Fastest g_fastest;

template <class F>
double seconds(F&& work)
{
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One round times every stage back to back, so that a change of the machine's load between
// stages cannot skew the ratios; each ratio uses the fastest time of each stage over all rounds.
void stages(benchmark::State& state)
{
    auto inputs = model_inputs();
    std::vector<int64_t> probe_shape{static_cast<int64_t>(g.batch.rows * g.batch.columns),
                                     static_cast<int64_t>(g.shape.hidden)};
    std::vector<embedding::InputTensor> probe_inputs{{"x", std::span<const float>(g.probe_input), probe_shape}};
    embedding::TokenStates states{g.states, g.batch.rows, g.batch.columns, g.dimensions};
    // One probe sample does about the model's work, so that both are exposed alike to the load of
    // the machine, which a short sample could dodge.
    const int probe_runs = std::max(1, static_cast<int>(model_flops() / probe_flops() + 0.5));
    Fastest& f = g_fastest;
    for (auto _ : state) {
        f.embed = std::min(f.embed, seconds([&] { benchmark::DoNotOptimize(g.model->embed(g.texts).value().size()); }));
        f.run = std::min(f.run, seconds([&] { benchmark::DoNotOptimize(g.session->run(inputs).value().values().data()); }));
        f.probe = std::min(f.probe, seconds([&] {
                      for (int i = 0; i < probe_runs; ++i)
                          benchmark::DoNotOptimize(g.probe->run(probe_inputs).value().values().data());
                  }) / probe_runs);
        f.tokenize = std::min(f.tokenize, seconds([&] {
            benchmark::DoNotOptimize(g.tokenizer->encode_batch(g.texts).value().ids.data());
        }));
        f.pool = std::min(f.pool, seconds([&] {
            benchmark::DoNotOptimize(embedding::pool(embedding::Pooling::Cls, states, g.batch.attention_mask).data());
        }));
    }
    state.counters["embed_ms"] = f.embed * 1e3;
    state.counters["run_ms"] = f.run * 1e3;
    state.counters["probe_ms"] = f.probe * 1e3;
    state.counters["tokenize_ms"] = f.tokenize * 1e3;
    state.counters["pool_ms"] = f.pool * 1e3;
    state.counters["model_GFLOP/s"] = model_flops() / f.run * 1e-9;
    state.counters["probe_GFLOP/s"] = probe_flops() / f.probe * 1e-9;
}
BENCHMARK(stages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ROUNDS);

bool set_up()
{
    auto shape = nlohmann::json::parse(read_file(std::string(MODEL_DIR) + "/shape.json"));
    g.shape = {shape["layers"].get<double>(), shape["hidden"].get<double>(), shape["heads"].get<double>(),
               shape["intermediate"].get<double>()};
    embedding::TokenizerFiles files{read_file(std::string(TOKENIZER_DIR) + "/tokenizer.json"),
                                    read_file(std::string(TOKENIZER_DIR) + "/config.json"), std::nullopt, std::nullopt};
    auto tokenizer = embedding::Tokenizer::load(files, 512);
    std::string model_bytes = read_file(std::string(MODEL_DIR) + "/model.onnx");
    auto model = embedding::EmbeddingModel::build({model_bytes, files, embedding::Pooling::Cls, 512});
    auto session = embedding::OnnxSession::create(model_bytes);
    auto probe = embedding::OnnxSession::create(read_file(std::string(MODEL_DIR) + "/probe.onnx"));
    for (const std::string* failure : {tokenizer.ok() ? nullptr : &tokenizer.error(), model.ok() ? nullptr : &model.error(),
                                       session.ok() ? nullptr : &session.error(), probe.ok() ? nullptr : &probe.error()})
        if (failure) {
            std::fprintf(stderr, "bench_embedding: %s\n", failure->c_str());
            return false;
        }
    g.tokenizer.emplace(std::move(tokenizer).value());
    g.model.emplace(std::move(model).value());
    g.session.emplace(std::move(session).value());
    g.probe.emplace(std::move(probe).value());
    g.texts = make_texts(*g.tokenizer);
    g.batch = g.tokenizer->encode_batch(g.texts).value();
    g.zeros.assign(g.batch.ids.size(), 0);
    g.probe_input.assign(g.batch.rows * g.batch.columns * static_cast<std::size_t>(g.shape.hidden), 0.5f);
    auto output = g.session->run(model_inputs()).value();
    g.states.assign(output.values().begin(), output.values().end());
    g.dimensions = static_cast<std::size_t>(output.shape()[2]);
    std::printf("embedding: batch %zu x %zu tokens, %.1f GFLOP per call, %zu intra-op threads\n", g.batch.rows,
                g.batch.columns, model_flops() * 1e-9, platform::usable_processors());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!set_up())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    const Fastest& f = g_fastest;
    if (f.embed < 1e30) {
        double rate_ratio = (model_flops() / f.run) / (probe_flops() / f.probe);
        std::printf("embedding: model FLOP rate / MatMul probe rate = %.2fx (%.0f / %.0f GFLOP/s; goal: at least %.1fx)\n",
                    rate_ratio, model_flops() / f.run * 1e-9, probe_flops() / f.probe * 1e-9, FLOP_RATE_GOAL);
        std::printf("embedding: outside ONNX Runtime (tokenizing, padding, pooling) = %.2f %% of the embed call "
                    "(goal: under %.0f %%)\n",
                    100 * (f.tokenize + f.pool) / f.embed, 100 * OUTSIDE_GOAL);
        std::printf("embedding: tokenizing = %.2f %% of the embed call (goal: under %.0f %%)\n",
                    100 * f.tokenize / f.embed, 100 * TOKENIZING_GOAL);
    }
    benchmark::Shutdown();
    return 0;
}
