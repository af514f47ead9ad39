// In-process runs of the asynchronous command bodies: an application handle whose data directory is
// a temporary folder, the store opened there, the transcript managed as state, settings that point
// both the remote embedder and the chat endpoint at a loopback fake endpoint, and channels whose
// messages are collected as their JSON text. Log records of every target are captured too.
#pragma once

#include "platform/app_handle/app_handle.h"
#include "platform/ipc/ipc.h"
#include "src/app/commands/commands.h"
#include "src/transcript/transcript.h"
#include "tests/fake_openai/fake_openai.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace app_commands_test {

// A page's side of one call: its channel, and the messages sent on it as JSON text.
class PageCall {
public:
    PageCall() : m_call(std::make_shared<platform::CallState>()) {}
    platform::Channel channel() const { return platform::Channel(m_call, 7); }
    // Answers the call (so later sends fail) and returns every message sent before.
    std::vector<std::string> finish();

private:
    std::shared_ptr<platform::CallState> m_call;
};

class CommandFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // The settings saved for the commands: remote embedder and chat endpoint at the fake server.
    settings::Settings fake_settings() const;
    void save(const settings::Settings& settings);
    std::string transcript() const;
    // Stores one chunk per text on page `page` onwards, vectors as the fake endpoint embeds them.
    void store_chunks(std::string_view file_hash, const std::vector<std::string>& texts, uint32_t page = 1);

    test_support::TempDir m_dir;
    fake_openai::Server m_server;
    platform::AppHandle m_app{std::make_shared<platform::AppCore>(platform::AppContext{})};
    std::filesystem::path m_data_dir;
    std::shared_ptr<db::Db> m_db;
    std::shared_ptr<transcript::LlmLog> m_llm_log;
};

} // namespace app_commands_test
