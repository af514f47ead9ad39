// parse_sse_tokens over a recorded stream fed one byte per chunk and in 16 KB chunks. The goal: one
// byte per chunk at most 10 times slower, so a network that delivers tiny reads costs little more
// than one that delivers whole bodies. Prints the ratio after the runs.
#include "src/llm/chat/openai_compat/openai_compat.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {

constexpr const char* STREAM = QUOREL_TESTDATA_DIR "/sse/openai-gpt4o-text-stream-with-usage.txt";
constexpr double RATIO_GOAL = 10.0;

std::string g_body;

void parse_in_chunks(benchmark::State& state)
{
    std::string_view body = g_body;
    auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::string carry;
        std::size_t pieces = 0;
        for (std::size_t at = 0; at < body.size(); at += chunk)
            pieces += llm::chat::openai_compat::parse_sse_tokens(carry, body.substr(at, chunk)).value().pieces.size();
        benchmark::DoNotOptimize(pieces);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(parse_in_chunks)->Arg(1)->Arg(16 * 1024);

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    std::ifstream in(STREAM, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    g_body = bytes.str();
    if (g_body.empty()) {
        std::fprintf(stderr, "bench_sse: cannot read %s\n", STREAM);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double one_byte = reporter.times["parse_in_chunks/1"];
    double large = reporter.times["parse_in_chunks/16384"];
    if (one_byte > 0 && large > 0)
        std::printf("sse: one byte per chunk / 16 KB chunks = %.2fx (goal: at most %.0fx)\n", one_byte / large, RATIO_GOAL);
    benchmark::Shutdown();
    return 0;
}
