// The ask command's own cost before the answer starts, through the real reader: the executable runs
// headless on a store holding documents of 2,000, 10,000 and 100,000 chunks, and each question is
// a POST /ipc/ask against the loopback fake endpoint, which answers at once. Per document:
//   - overhead: the time from sending the call to the first answer token, minus the probe (the
//     same two exchanges with the fake made directly: embedding the question, then the chat request
//     with a prompt of the same size up to its first piece); the medians of the runs;
//   - floor: all the document's vectors resident in one float array, scored on one thread with the
//     scoring kernel and the best 6 picked, once in each run just before its ask, so after the same
//     pause (the 1 s of the memory figures and the probe); the fastest of these. Goal: overhead
//     <= 3 x floor from 10,000 chunks on (below that, fixed costs of the call dominate). Scored
//     again at once, the vectors are still in the processor's cache (10,000 chunks' 61 MB fit in a
//     large one), which no ask after a pause finds; that back-to-back floor is printed beside;
//   - the reader's resident memory just before an ask, the most seen while it runs, and 1 s after
//     its last line: all of it (VmRSS) and its own (RssAnon: VmRSS without the pages of the mapped
//     store file, which are the kernel's page cache shared into the process). Goal: its own memory
//     back within 10 % of before.
//
// The chunks are real page texts: the chunks of tracemonkey's pages (as the web UI extracts them,
// with their quads), repeated over consecutive pages, each with the fake's vector of its text
// (1,536 components). The question is one chunk's text, so the grounded prompt is chosen and no
// note comes before the answer.
#include "src/llm/chat/openai_compat/openai_compat.h"
#include "src/llm/embed/openai_compat/openai_compat.h"
#include "src/rag/rag.h"
#include "src/rag/scoring_paths.h"
#include "src/records/records_json.h"
#include "tests/fake_openai/fake_openai.h"
#include "tests/support/app_process.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t CHUNKS_PER_PAGE = 4;
constexpr int64_t TOP_K = 6;
constexpr size_t SIZES[] = {2'000, 10'000, 100'000};
// Chunks stored per transaction while the store is built, to bound the bench's own memory.
constexpr size_t STORE_BATCH = 5'000;
constexpr double OVERHEAD_GOAL = 3.0;
constexpr size_t OVERHEAD_GOAL_FROM = 10'000;
constexpr double MEMORY_GOAL = 0.10;
// How often the reader's resident memory is read while an ask runs.
constexpr auto MEMORY_SAMPLE_PERIOD = std::chrono::milliseconds(2);
constexpr auto SETTLE_TIME = std::chrono::seconds(1);
// Back-to-back runs of the floor.
constexpr int FLOOR_RUNS = 5;
const char* const PERSONA = "Explain simply";

std::string hash_of(size_t chunks) { return fmt::format("{:064x}", chunks); }
uint32_t current_page_of(size_t chunks) { return static_cast<uint32_t>(chunks / CHUNKS_PER_PAGE / 2); }

std::vector<rag::Chunk> page_chunks()
{
    std::ifstream in(TRACEMONKEY_PAGES);
    std::stringstream text;
    text << in.rdbuf();
    auto pages = platform::json::read_text<std::vector<records::PageExtraction>>(text.str());
    if (!pages)
        throw std::runtime_error("cannot read " + std::string(TRACEMONKEY_PAGES) + ": " + pages.error());
    return rag::chunk_pages(*pages, rag::CHUNK_TARGET_TOKENS);
}

struct Setup {
    test_support::TempDir data_home;
    fake_openai::Server server;
    std::vector<rag::Chunk> source = page_chunks();
    std::vector<std::vector<float>> vectors; // of each source chunk
    std::string question = source[source.size() / 2].text;
    std::unique_ptr<test_support::AppProcess> reader;
};

// The store, written before the reader starts: every document and the settings that point both
// endpoints at the fake.
void write_store(Setup& s)
{
    for (const rag::Chunk& chunk : s.source)
        s.vectors.push_back(fake_openai::bag_of_words_vector(chunk.text, fake_openai::DEFAULT_DIMENSIONS));
    auto store = std::move(db::open(s.data_home.path() / "app.quorel.pdf")).value();
    for (size_t count : SIZES) {
        const std::string hash = hash_of(count);
        for (size_t first = 0; first < count; first += STORE_BATCH) {
            std::vector<db::NewChunk> rows;
            for (size_t i = first; i < std::min(count, first + STORE_BATCH); ++i) {
                rag::Chunk chunk = s.source[i % s.source.size()];
                chunk.page = static_cast<uint32_t>(i / CHUNKS_PER_PAGE + 1);
                chunk.id = fmt::format("page:{}:{}", chunk.page, i % CHUNKS_PER_PAGE);
                rows.push_back(db::NewChunk{rag::stored_chunk_id(hash, chunk), hash, chunk.page, chunk.text,
                                            records::quads_to_json(chunk.quads),
                                            rag::encode_vector(s.vectors[i % s.source.size()])});
            }
            if (!db::store_chunks(*store, hash, rows).ok())
                throw std::runtime_error("cannot store the chunks");
        }
    }
    settings::Settings settings;
    settings.chat_base_url = s.server.url();
    settings.chat_model = "chat";
    settings.embed_backend = "remote";
    settings.embed_base_url = s.server.url();
    settings.embed_model_remote = "embed";
    settings.top_k = TOP_K;
    if (!db::save_settings(*store, settings).ok())
        throw std::runtime_error("cannot store the settings");
}

std::unique_ptr<Setup> g_setup;

Setup& setup()
{
    static Setup* s = [] {
        g_setup = std::make_unique<Setup>();
        Setup* s = g_setup.get();
        write_store(*s);
        s->reader = test_support::AppProcess::start(QUOREL_EXE, s->data_home.path());
        if (!s->reader)
            throw std::runtime_error("the reader printed no launch URL");
        size_t text_bytes = 0;
        for (const rag::Chunk& chunk : s->source)
            text_bytes += chunk.text.size();
        fmt::print("ask: chunk texts of {} bytes on average, {}-component vectors\n", text_bytes / s->source.size(),
                   fake_openai::DEFAULT_DIMENSIONS);
        return s;
    }();
    return *s;
}

long resident_kib(pid_t pid) { return test_support::status_kib(pid, "VmRSS"); }
long anonymous_kib(pid_t pid) { return test_support::status_kib(pid, "RssAnon"); }

struct AskRun {
    double first_token = 0; // seconds from sending the call
    long before_kib = 0, peak_kib = 0, after_kib = 0;
    long anon_before_kib = 0, anon_peak_kib = 0, anon_after_kib = 0;
    size_t user_message_bytes = 0;
};

// One ask over a plain socket, read as it streams; the reader's memory is sampled meanwhile.
AskRun ask_once(Setup& s, size_t chunks)
{
    nlohmann::json args = {{"fileHash", hash_of(chunks)}, {"question", s.question},
                           {"currentPage", current_page_of(chunks)}, {"selectionText", nullptr},
                           {"selectionQuads", nlohmann::json::array()}, {"channel", {{"__channel", 1}}},
                           {"messageCount", 2}, {"history", nlohmann::json::array()}, {"persona", PERSONA}};
    const std::string body = args.dump();
    const std::string request = fmt::format("POST /ipc/ask HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quorel-Token: {}\r\n"
                                            "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                            "Connection: close\r\n\r\n{}",
                                            s.reader->port(), s.reader->token(), body.size(), body);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(s.reader->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot reach the reader");

    AskRun run;
    const pid_t pid = s.reader->pid();
    run.before_kib = resident_kib(pid);
    run.anon_before_kib = anonymous_kib(pid);
    std::atomic<bool> running{true};
    std::atomic<long> peak{run.before_kib};
    std::atomic<long> anon_peak{run.anon_before_kib};
    std::thread sampler([&] {
        while (running) {
            peak = std::max(peak.load(), resident_kib(pid));
            anon_peak = std::max(anon_peak.load(), anonymous_kib(pid));
            std::this_thread::sleep_for(MEMORY_SAMPLE_PERIOD);
        }
    });
    const auto sent = Clock::now();
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[16384];
    bool first = false;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
        if (!first && answer.find(R"("kind":"token")") != std::string::npos) {
            run.first_token = std::chrono::duration<double>(Clock::now() - sent).count();
            first = true;
        }
    }
    ::close(fd);
    running = false;
    sampler.join();
    run.peak_kib = peak;
    run.anon_peak_kib = anon_peak;
    if (!first || answer.find(R"({"ok":null})") == std::string::npos)
        throw std::runtime_error("ask gave no answer: " + answer.substr(0, 400));
    std::this_thread::sleep_for(SETTLE_TIME);
    run.after_kib = resident_kib(pid);
    run.anon_after_kib = anonymous_kib(pid);
    for (const auto& recorded : s.server.requests())
        if (recorded.path.ends_with("/chat/completions"))
            run.user_message_bytes = recorded.body.size() - rag::grounded_system_prompt(PERSONA).size();
    return run;
}

// The two exchanges of one ask made directly: the question's embedding, then the chat request with
// a system prompt and user message of ask's sizes, up to its first piece.
double endpoint_probe(Setup& s, size_t user_message_bytes)
{
    const std::string system_prompt = rag::grounded_system_prompt(PERSONA);
    const std::vector<records::ChatMessage> messages = {{records::ChatRole::User, std::string(user_message_bytes, 'x')}};
    const auto started = Clock::now();
    llm::embed::openai_compat::RemoteEmbedder embedder(s.server.url(), "", "embed", llm::embed::REMOTE_EMBED_DIMENSIONS);
    const std::string texts[] = {s.question};
    auto vectors = embedder.embed(texts, llm::embed::EmbedKind::Query);
    llm::chat::openai_compat::ChatClient client(s.server.url(), "", "chat");
    auto stream = client.stream_chat(system_prompt, messages, rag::CHAT_TEMPERATURE);
    if (!vectors || !stream || !stream->next())
        throw std::runtime_error("the fake endpoint did not answer the probe");
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// The document's vectors in one float array, as the floor scores them.
struct Resident {
    std::vector<float> floats;
    std::vector<std::span<const uint8_t>> views;
    std::vector<float> query;
};

Resident resident_vectors(const Setup& s, size_t chunks)
{
    const size_t dimensions = fake_openai::DEFAULT_DIMENSIONS;
    Resident r;
    r.floats.resize(chunks * dimensions);
    for (size_t i = 0; i < chunks; ++i)
        std::memcpy(r.floats.data() + i * dimensions, s.vectors[i % s.vectors.size()].data(), dimensions * sizeof(float));
    for (size_t i = 0; i < chunks; ++i)
        r.views.emplace_back(reinterpret_cast<const uint8_t*>(r.floats.data() + i * dimensions), dimensions * sizeof(float));
    r.query = fake_openai::bag_of_words_vector(s.question, dimensions);
    return r;
}

// One scoring of the resident vectors with the best TOP_K picked.
double floor_run(const Resident& r)
{
    const auto started = Clock::now();
    std::vector<float> scores = rag::cosine_scores(r.views, r.query, rag::best_scoring_path());
    benchmark::DoNotOptimize(rag::best_ranked(scores, TOP_K).data());
    return std::chrono::duration<double>(Clock::now() - started).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long median(std::vector<long> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    double first_token, probe, floor, back_to_back_floor;
    long before_kib, peak_kib, after_kib;
    long anon_before_kib, anon_peak_kib, anon_after_kib;
};
std::map<size_t, Figures> g_figures;

void BM_AskOverheadBeforeFirstToken(benchmark::State& state)
{
    Setup& s = setup();
    const size_t chunks = static_cast<size_t>(state.range(0));
    const size_t user_message_bytes = ask_once(s, chunks).user_message_bytes; // warms the caches of both sides
    const Resident resident = resident_vectors(s, chunks);
    std::vector<double> asks, probes, floors;
    std::vector<long> before, peak, after, anon_before, anon_peak, anon_after;
    for (auto _ : state) {
        probes.push_back(endpoint_probe(s, user_message_bytes));
        floors.push_back(floor_run(resident));
        AskRun run = ask_once(s, chunks);
        asks.push_back(run.first_token);
        before.push_back(run.before_kib);
        peak.push_back(run.peak_kib);
        after.push_back(run.after_kib);
        anon_before.push_back(run.anon_before_kib);
        anon_peak.push_back(run.anon_peak_kib);
        anon_after.push_back(run.anon_after_kib);
        state.SetIterationTime(run.first_token);
    }
    double back_to_back = 1e30;
    for (int run = 0; run < FLOOR_RUNS; ++run)
        back_to_back = std::min(back_to_back, floor_run(resident));
    Figures f{median(asks),   median(probes), *std::min_element(floors.begin(), floors.end()), back_to_back,
              median(before), median(peak),   median(after),
              median(anon_before), median(anon_peak), median(anon_after)};
    g_figures[chunks] = f;
    state.counters["overhead_ms"] = (f.first_token - f.probe) * 1e3;
    state.counters["floor_ms"] = f.floor * 1e3;
    state.counters["rss_after_kib"] = static_cast<double>(f.after_kib);
}

BENCHMARK(BM_AskOverheadBeforeFirstToken)
    ->Arg(2'000)->Arg(10'000)->Iterations(15)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AskOverheadBeforeFirstToken)->Arg(100'000)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bool all_met = true;
    for (const auto& [chunks, f] : g_figures) {
        const double overhead = f.first_token - f.probe;
        const double ratio = overhead / f.floor;
        const bool timed_goal = chunks >= OVERHEAD_GOAL_FROM;
        fmt::print("ask at {:>6} chunks: overhead before the first token {:8.2f} ms = {:5.2f} x floor {:7.2f} ms "
                   "(first token {:.2f} ms, probe {:.2f} ms; floor back to back {:.2f} ms, {:.2f} x){}\n",
                   chunks, overhead * 1e3, ratio, f.floor * 1e3, f.first_token * 1e3, f.probe * 1e3,
                   f.back_to_back_floor * 1e3, overhead / f.back_to_back_floor,
                   !timed_goal ? "" : ratio <= OVERHEAD_GOAL ? "  goal <= 3 x: met" : "  goal <= 3 x: MISSED");
        all_met &= !timed_goal || ratio <= OVERHEAD_GOAL;
        const double growth = static_cast<double>(f.after_kib - f.before_kib) / static_cast<double>(f.before_kib);
        const double anon_growth =
            static_cast<double>(f.anon_after_kib - f.anon_before_kib) / static_cast<double>(f.anon_before_kib);
        fmt::print("ask at {:>6} chunks: reader resident {:.1f} MB before, {:.1f} MB during, {:.1f} MB 1 s after "
                   "({:+.1f} %); of it its own memory {:.1f} / {:.1f} / {:.1f} MB ({:+.1f} %; goal within 10 %: {})\n",
                   chunks, f.before_kib / 1024.0, f.peak_kib / 1024.0, f.after_kib / 1024.0, growth * 100,
                   f.anon_before_kib / 1024.0, f.anon_peak_kib / 1024.0, f.anon_after_kib / 1024.0, anon_growth * 100,
                   anon_growth <= MEMORY_GOAL ? "met" : "MISSED");
        all_met &= anon_growth <= MEMORY_GOAL;
    }
    if (!all_met)
        fmt::print("ask: a goal was missed\n");
    g_setup.reset();
    return 0;
}
