// Start-up of the real executable, headless in a fresh data folder: the time from starting the
// process to the first /index.html served through the launch URL, and the resident memory (VmRSS)
// once it has served it. Each iteration is one process.
#include "tests/support/app_process.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <fstream>
#include <string>

namespace {

constexpr int RUNS = 10;

void BM_StartupToFirstIndexHtml(benchmark::State& state)
{
    double rss_total = 0;
    for (auto _ : state) {
        test_support::TempDir data_home;
        auto start = std::chrono::steady_clock::now();
        auto process = test_support::AppProcess::start(QUOREL_EXE, data_home.path());
        if (!process) {
            state.SkipWithError("no launch URL");
            return;
        }
        httplib::Client client("127.0.0.1", process->port());
        auto launch = client.Get(("/launch?token=" + process->token()).c_str());
        auto page = client.Get("/index.html", {{"Accept-Encoding", "br"}});
        auto served = std::chrono::steady_clock::now();
        if (!launch || launch->status != 302 || !page || page->status != 200) {
            state.SkipWithError("/index.html not served (is the UI built?)");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(served - start).count());
        rss_total += static_cast<double>(test_support::status_kib(process->pid(), "VmRSS"));
        process->stop();
    }
    state.counters["rss_kib"] = benchmark::Counter(rss_total, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_StartupToFirstIndexHtml)->UseManualTime()->Iterations(RUNS)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
