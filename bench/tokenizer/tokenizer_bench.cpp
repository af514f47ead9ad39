// Tokens per second of the tokenizer on one thread, against the Rust tokenizers library
// (tests/tokenizer_reference/reference.js, timed inside its own script, loading excluded) on the
// same tokenizer.json and the same texts: the pdf.js page texts of tracemonkey.pdf and of the two
// CJK documents, untruncated. After the benchmarks it prints one ratio per tokenizer; the goal is
// at least 1×.
#include "platform/embedding/tokenizer/tokenizer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using platform::embedding::Tokenizer;

// Timed passes of the reference over the texts.
constexpr int REFERENCE_PASSES = 20;

const std::filesystem::path TESTDATA = QUOREL_TESTDATA_DIR;
const std::filesystem::path REFERENCE_DIR = QUOREL_TOKENIZER_REFERENCE_DIR;
// Each name is a folder under tokenizers in the test data, and also the suffix of a benchmark
// name, from which RateReporter takes it back as the key of measured.
const std::vector<std::string> TOKENIZERS = {"bge-small-en-v1.5", "t5-small-unigram"};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One string per page, in file order and then page order. The same list goes to the reference, so
// both sides encode identical inputs.
std::vector<std::string> page_texts() {
    std::vector<std::string> texts;
    for (const char* name : {"tracemonkey", "issue16538", "issue12823"}) {
        auto document =
            nlohmann::json::parse(read_file(TESTDATA / "pdfs" / "expected" / (std::string(name) + ".json")));
        for (const auto& page : document["pages"])
            texts.push_back(page["text"]);
    }
    return texts;
}

// Parsed once, on the first call; every benchmark run and every reference request then share the
// same texts.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> all = page_texts();
    return all;
}

// A tokenizer that fails to load ends the whole process with status 1 instead of skipping one
// benchmark.
Tokenizer load(const std::string& folder) {
    auto tokenizer = Tokenizer::load({read_file(TESTDATA / "tokenizers" / folder / "tokenizer.json")}, std::nullopt);
    if (!tokenizer.ok()) {
        std::fprintf(stderr, "%s: %s\n", folder.c_str(), tokenizer.error().c_str());
        std::exit(1);
    }
    return std::move(tokenizer).value();
}

// Tokens per second of ours, per tokenizer, as the last benchmark run measured them.
std::map<std::string, double> measured;

// tokens is reset at the start of each iteration, so after the loop it holds the count for one
// pass. kIsIterationInvariantRate multiplies that by the iterations and divides by the time:
// 50,000 tokens a pass, 40 iterations in 2 s gives 1,000,000 tokens/s.
void encode_pages(benchmark::State& state, const std::string& folder) {
    const Tokenizer tokenizer = load(folder);
    size_t tokens = 0;
    for (auto _ : state) {
        tokens = 0;
        for (const std::string& text : texts()) {
            auto encoding = tokenizer.encode(text);
            // Returning here also skips setting the counters, so RateReporter finds no tokens/s
            // for this tokenizer and no ratio is printed for it.
            if (!encoding.ok()) {
                state.SkipWithError(encoding.error().c_str());
                return;
            }
            tokens += encoding->ids.size();
            benchmark::DoNotOptimize(encoding->ids.data());
        }
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["tokens/s"] =
        benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
}

class RateReporter : public benchmark::ConsoleReporter {
public:
    // Only plain iteration runs are recorded, not aggregates. The key is the name after the first
    // '/', so "encode_pages/t5-small-unigram" becomes "t5-small-unigram". A later run of the same
    // name overwrites the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("tokens/s");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
                measured[run.run_name.function_name.substr(run.run_name.function_name.find('/') + 1)] =
                    it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// The reference's {tokens, seconds} for one pass over the texts, or nullopt when it cannot run.
std::optional<nlohmann::json> time_reference(const std::string& folder) {
    // The process id in the name keeps two concurrent benchmark runs from sharing one request
    // file. A null maxLength sends the texts untruncated.
    auto request = std::filesystem::temp_directory_path() / fmt::format("quorel-tokenizer-bench-{}.json", getpid());
    std::ofstream(request) << nlohmann::json{
        {"tokenizer", (TESTDATA / "tokenizers" / folder / "tokenizer.json").string()},
        {"maxLength", nullptr},
        {"texts", texts()},
        {"repeat",
         REFERENCE_PASSES}}.dump();
    std::string command =
        fmt::format("cd '{}' && node reference.js time < '{}'", REFERENCE_DIR.string(), request.string());
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        // A nonzero exit status discards whatever was read, so a failing script is reported as
        // unable to run rather than parsed.
        if (pclose(pipe) != 0)
            output.clear();
    }
    // The request file is removed whether or not the reference ran.
    std::filesystem::remove(request);
    if (output.empty())
        return std::nullopt;
    return nlohmann::json::parse(output);
}

} // namespace

int main(int argc, char** argv) {
    for (const std::string& folder : TOKENIZERS)
        benchmark::RegisterBenchmark(("encode_pages/" + folder).c_str(), encode_pages, folder)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The reference is timed only after all our benchmarks have finished, so its node process
    // never competes with them. The ratios print in the map's folder-name order.
    for (const auto& [folder, ours] : measured) {
        auto reference = time_reference(folder);
        if (!reference) {
            fmt::print("{}: the reference could not run (is tests/tokenizer_reference installed? run scripts/setup)\n",
                       folder);
            continue;
        }
        // The reference reports totals for one pass. Its rate is tokens divided by seconds, and
        // the ratio divides our rate by it: 2,000,000 against 1,000,000 tokens/s prints 2.00x.
        double reference_rate = (*reference)["tokens"].get<double>() / (*reference)["seconds"].get<double>();
        fmt::print("{}: ours {:.0f} tokens/s, reference {:.0f} tokens/s ({} tokens a pass), ratio {:.2f}x\n", folder,
                   ours, reference_rate, (*reference)["tokens"].get<size_t>(), ours / reference_rate);
    }
    return 0;
}
