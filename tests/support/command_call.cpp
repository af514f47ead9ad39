/*
 * Posts one command to the running executable with its session token and splits the NDJSON body.
 * Lines beginning with {"channel": are kept as raw text. Every other line is parsed, and the last
 * of them becomes last. messages() parses the kept channel lines later.
 */
#include "tests/support/command_call.h"

#include <httplib.h>

#include <sstream>

namespace test_support {

std::vector<nlohmann::json> CommandAnswer::messages() const
{
    std::vector<nlohmann::json> result;
    for (const std::string& line : channel_lines)
        result.push_back(nlohmann::json::parse(line)["message"]);
    return result;
}

CommandAnswer call_command(const AppProcess& process, const std::string& name, const nlohmann::json& arguments,
                           std::chrono::seconds limit)
{
    httplib::Client client("127.0.0.1", process.port());
    client.set_read_timeout(limit);
    auto result = client.Post(("/ipc/" + name).c_str(), {{"X-Quorel-Token", process.token()}}, arguments.dump(),
                              "application/json");
    CommandAnswer answer;
    // A failed connection, a timeout and any status other than 200 all give the same placeholder,
    // with no channel lines.
    if (!result || result->status != 200) {
        answer.last = {{"error", "<no answer>"}};
        return answer;
    }
    std::istringstream lines(result->body);
    // last_line is set in the same expression that parses it, so last and last_line always hold
    // the same line.
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(R"({"channel":)"))
            answer.channel_lines.push_back(line);
        else
            answer.last = nlohmann::json::parse(answer.last_line = line);
    }
    return answer;
}

} // namespace test_support
