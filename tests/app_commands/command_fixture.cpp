/*
 * Shared helpers for the command tests: a page call that collects what a command sent, and a
 * fixture that prepares a temporary data directory holding a database, a transcript log the app
 * manages and settings pointing at the fake server. SetUp must run before the other helpers, since
 * they all use the database or data directory it opens. Chunks are stored with fake bag-of-words
 * vectors so retrieval can run against the fake embedding server.
 */
#include "tests/app_commands/command_fixture.h"

#include "src/portable/portable.h"
#include "src/rag/rag.h"
#include "tests/support/log_capture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace app_commands_test {

namespace {

std::string text_of(const platform::json::Value& message) { return platform::json::dump(message); }

} // namespace

std::vector<std::string> PageCall::finish()
{
    // Answering ends the call; the loop then drains queued events until next() yields none,
    // keeping only messages.
    m_call->answer(platform::CallState::Ok{nullptr});
    std::vector<std::string> messages;
    while (auto event = m_call->next()) {
        if (auto* message = std::get_if<platform::CallState::Message>(&*event))
            messages.push_back(text_of(message->message));
    }
    return messages;
}

void CommandFixture::SetUp()
{
    // The application's data directory is $XDG_DATA_HOME/<identifier>, the identifier here empty.
    ::setenv("XDG_DATA_HOME", m_dir.path().c_str(), 1);
    m_data_dir = portable::data_dir(m_app.path());
    auto opened = db::open(m_data_dir);
    ASSERT_TRUE(opened.ok()) << opened.error();
    m_db = std::move(opened).value();
    auto log = transcript::open_llm_log(m_data_dir / "llm.log");
    ASSERT_TRUE(log.ok()) << log.error();
    m_llm_log = *log;
    m_app.manage(m_llm_log);
    save(fake_settings());
    // Discards the log lines setup produced, so tests see only those from their own calls.
    test_support::LogCapture::installed().take();
}

settings::Settings CommandFixture::fake_settings() const
{
    settings::Settings settings;
    settings.chat_base_url = m_server.url() + "/v1";
    settings.chat_model = "chat";
    settings.embed_backend = "remote";
    settings.embed_base_url = m_server.url() + "/v1/";
    settings.embed_model_remote = "embed";
    return settings;
}

void CommandFixture::save(const settings::Settings& settings)
{
    ASSERT_TRUE(db::save_settings(*m_db, settings).ok());
}

std::string CommandFixture::transcript() const
{
    std::ifstream in(m_data_dir / "llm.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void CommandFixture::store_chunks(std::string_view file_hash, const std::vector<std::string>& texts, uint32_t page)
{
    std::vector<db::NewChunk> rows;
    for (const std::string& text : texts) {
        // Each text becomes one chunk with id page:<page>:0 and one fixed quad; page then
        // advances, so the texts land on consecutive pages.
        rag::Chunk chunk{"page:" + std::to_string(page) + ":0", text, {records::Quad{1, 2, 3, 4}}, page};
        rows.push_back(db::NewChunk{rag::stored_chunk_id(file_hash, chunk), std::string(file_hash), page, text, "[]",
                                    rag::encode_vector(fake_openai::bag_of_words_vector(text, fake_openai::DEFAULT_DIMENSIONS))});
        ++page;
    }
    // All rows are stored for file_hash in a single call.
    ASSERT_TRUE(db::store_chunks(*m_db, file_hash, rows).ok());
}

} // namespace app_commands_test
