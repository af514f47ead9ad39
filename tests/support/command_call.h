// One command of the real executable over its command protocol: POST /ipc/<name> with the session
// token, the NDJSON answer split into the channel lines and the last line.
#pragma once

#include "tests/support/app_process.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace test_support {

// The channel lines as sent (raw text, so member order shows) and the last line, parsed and as sent.
// With no answer, or one that is not a 200, `last` is {"error": "<no answer>"}.
struct CommandAnswer {
    std::vector<std::string> channel_lines;
    nlohmann::json last;
    std::string last_line;

    // The messages of the channel lines, parsed.
    std::vector<nlohmann::json> messages() const;
};

// Waits up to `limit` for the answer.
CommandAnswer call_command(const AppProcess& process, const std::string& name, const nlohmann::json& arguments,
                           std::chrono::seconds limit = std::chrono::seconds(60));

} // namespace test_support
