// The ask command's own cost before the answer starts: the time from calling the ask body to the
// first answer token on its channel, for a document of 2,000 stored chunks, against the loopback
// fake endpoint, which answers at once. Beside it the probe: the same two exchanges with the fake
// made directly (embedding the same question, then the chat request with a prompt of the same
// size up to its first piece). The difference is ask's overhead: settings and keys, loading and
// scoring every chunk, choosing the excerpts, building the prompt, the transcript and the channel.
// Probe and ask run in turn within each iteration and each keeps its median.
//
// The chunks are real page texts: the chunks of tracemonkey's pages (as the web UI extracts them),
// repeated over consecutive pages until there are 2,000, each with the fake's vector of its text
// (1,536 components). The question is one chunk's text, so the grounded prompt is chosen and no
// note comes before the answer.
#include "platform/app_handle/app_handle.h"
#include "platform/ipc/ipc.h"
#include "src/app/commands/commands.h"
#include "src/llm/chat/openai_compat/openai_compat.h"
#include "src/llm/embed/openai_compat/openai_compat.h"
#include "src/portable/portable.h"
#include "src/rag/rag.h"
#include "src/records/records_json.h"
#include "src/transcript/transcript.h"
#include "tests/fake_openai/fake_openai.h"
#include "tests/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t CHUNKS = 2000;
constexpr size_t CHUNKS_PER_PAGE = 4;
constexpr uint32_t CURRENT_PAGE = CHUNKS / CHUNKS_PER_PAGE / 2;
const std::string HASH(64, 'f');

struct Setup {
    test_support::TempDir dir;
    fake_openai::Server server;
    platform::AppHandle app{std::make_shared<platform::AppCore>(platform::AppContext{})};
    std::shared_ptr<db::Db> db;
    settings::Settings settings;
    std::string question;
};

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

Setup& setup()
{
    static Setup* s = [] {
        auto* s = new Setup;
        ::setenv("XDG_DATA_HOME", s->dir.path().c_str(), 1);
        auto data_dir = portable::data_dir(s->app.path());
        s->db = std::move(db::open(data_dir)).value();
        s->app.manage(std::move(transcript::open_llm_log(data_dir / "llm.log")).value());

        const std::vector<rag::Chunk> source = page_chunks();
        std::vector<db::NewChunk> rows;
        for (size_t i = 0; i < CHUNKS; ++i) {
            rag::Chunk chunk = source[i % source.size()];
            chunk.page = static_cast<uint32_t>(i / CHUNKS_PER_PAGE + 1);
            chunk.id = fmt::format("page:{}:{}", chunk.page, i % CHUNKS_PER_PAGE);
            rows.push_back(db::NewChunk{rag::stored_chunk_id(HASH, chunk), HASH, chunk.page, chunk.text,
                                        records::quads_to_json(chunk.quads),
                                        rag::encode_vector(fake_openai::bag_of_words_vector(chunk.text, fake_openai::DEFAULT_DIMENSIONS))});
        }
        (void)db::store_chunks(*s->db, HASH, rows);
        s->question = source[source.size() / 2].text;

        s->settings.chat_base_url = s->server.url();
        s->settings.chat_model = "chat";
        s->settings.embed_backend = "remote";
        s->settings.embed_base_url = s->server.url();
        s->settings.embed_model_remote = "embed";
        (void)db::save_settings(*s->db, s->settings);
        return s;
    }();
    return *s;
}

// Calls ask on its own thread; the time until the first answer token reaches the channel.
double ask_to_first_token(Setup& s)
{
    auto call = std::make_shared<platform::CallState>();
    Clock::time_point started;
    std::string answer_status;
    std::thread task([&] {
        started = Clock::now();
        auto status = app::commands::ask(app::commands::AskArgs{
            s.db, s.app, HASH, s.question, CURRENT_PAGE, std::nullopt, {},
            app::commands::ChatEventChannel(platform::Channel(call, 1)), 2, {}, "Explain simply"});
        answer_status = status.ok() ? "" : status.error();
        call->answer(platform::CallState::Ok{nullptr});
    });
    std::optional<Clock::time_point> first_token;
    while (auto event = call->next()) {
        auto* message = std::get_if<platform::CallState::Message>(&*event);
        if (!first_token && message && platform::json::dump(message->message).starts_with(R"({"kind":"token")"))
            first_token = Clock::now();
    }
    task.join();
    if (!first_token || !answer_status.empty())
        throw std::runtime_error("ask gave no token: " + answer_status);
    return std::chrono::duration<double>(*first_token - started).count();
}

// The two exchanges of one ask made directly: the question's embedding, then the chat request with
// a system prompt and user message of ask's sizes, up to its first piece.
double endpoint_probe(Setup& s, size_t user_message_bytes)
{
    const std::string system_prompt = rag::grounded_system_prompt("Explain simply");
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_AskOverheadBeforeFirstToken(benchmark::State& state)
{
    Setup& s = setup();
    ask_to_first_token(s); // warms the page cache and the connection set-up of both sides
    // The user message ask sent, from the fake's record of the last chat request.
    size_t user_message_bytes = 0;
    for (const auto& request : s.server.requests())
        if (request.path.ends_with("/chat/completions"))
            user_message_bytes = request.body.size() - rag::grounded_system_prompt("Explain simply").size();

    std::vector<double> asks;
    std::vector<double> probes;
    for (auto _ : state) {
        probes.push_back(endpoint_probe(s, user_message_bytes));
        asks.push_back(ask_to_first_token(s));
        state.SetIterationTime(asks.back());
    }
    const double ask = median(asks);
    const double probe = median(probes);
    state.counters["first_token_ms"] = ask * 1e3;
    state.counters["probe_ms"] = probe * 1e3;
    state.counters["overhead_ms"] = (ask - probe) * 1e3;
    fmt::print("ask with {} chunks: first token after {:.2f} ms, probe {:.2f} ms, overhead {:.2f} ms\n", CHUNKS,
               ask * 1e3, probe * 1e3, (ask - probe) * 1e3);
}

BENCHMARK(BM_AskOverheadBeforeFirstToken)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
