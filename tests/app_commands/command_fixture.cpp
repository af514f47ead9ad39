#include "tests/app_commands/command_fixture.h"

#include "platform/log/log.h"
#include "src/portable/portable.h"
#include "src/rag/rag.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace app_commands_test {

namespace {

class CapturingLogger final : public platform::log::Logger {
public:
    bool enabled(platform::log::Level, std::string_view) const override { return true; }
    void log(const platform::log::Record& record) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({std::string(platform::log::level_name(record.level)), std::string(record.target),
                           std::string(record.message)});
    }
    void flush() override {}

    std::vector<LogLine> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_lines, {});
    }

private:
    std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

CapturingLogger* install_logger()
{
    auto logger = std::make_unique<CapturingLogger>();
    CapturingLogger* raw = logger.get();
    platform::log::set_logger(std::move(logger));
    platform::log::set_max_level(platform::log::Level::Debug);
    return raw;
}

CapturingLogger& logger()
{
    static CapturingLogger* installed = install_logger();
    return *installed;
}

std::string text_of(const platform::json::Value& message) { return platform::json::dump(message); }

} // namespace

std::vector<LogLine> take_log_lines() { return logger().take(); }

std::vector<std::string> PageCall::finish()
{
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
    take_log_lines();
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
        rag::Chunk chunk{"page:" + std::to_string(page) + ":0", text, {records::Quad{1, 2, 3, 4}}, page};
        rows.push_back(db::NewChunk{rag::stored_chunk_id(file_hash, chunk), std::string(file_hash), page, text, "[]",
                                    rag::encode_vector(fake_openai::bag_of_words_vector(text, fake_openai::DEFAULT_DIMENSIONS))});
        ++page;
    }
    ASSERT_TRUE(db::store_chunks(*m_db, file_hash, rows).ok());
}

} // namespace app_commands_test
