// The prompt transcript llm.log: what the assistant sends to the chat model and what comes back.
// Writes only; nothing reads the file back. Called from the async runtime's threads, any number at
// once.
//
// Records, each the prefix, the text exactly as given (line feeds and all) and one line feed:
//   "system prompt: <text>\n"   when the system prompt is due (see llm_log_request)
//   "user: <text>\n"            for every request
//   "result: <text>\n"          for every answer
//   "error: <text>\n"           right after it, when the answer's stream ended with a failure
// No time, no document identity, no separators.
#pragma once

#include "platform/base/result.h"
#include "platform/files/files.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace transcript {

// Set for the first question of a conversation: the system prompt is written whether or not the
// document was seen before in this run.
enum class ForceSystemPrompt { No, Yes };

// Two mutexes, always taken in the order written-set then file; a result takes only the file's.
// The set only grows during a run: an identity enters when its system prompt is written (even if
// that write failed) and never leaves.
class LlmLog {
public:
    explicit LlmLog(platform::files::AppendFile file) : m_file(std::move(file)) {}

private:
    friend void llm_log_request(LlmLog&, std::string_view, std::string_view, std::string_view, ForceSystemPrompt);
    friend void llm_log_result(LlmLog&, std::string_view, std::optional<std::string_view>);

    std::mutex m_written_mutex;
    std::unordered_set<std::string> m_written; // documents whose system prompt was written
    std::mutex m_file_mutex;
    platform::files::AppendFile m_file;
};

// Opens `path` (the data directory's llm.log) for appending, creating it when missing.
platform::Result<std::shared_ptr<LlmLog>> open_llm_log(const std::filesystem::path& path);

// Writes the system-prompt record when forced or when `file_hash` has not had one in this run,
// then the user-message record; both under one hold of the file mutex, so they stand together.
// A failed write loses that record only.
void llm_log_request(LlmLog& log, std::string_view file_hash, std::string_view system_prompt,
                     std::string_view user_message, ForceSystemPrompt force);

// Writes the answer record (after a failed stream, the part that was streamed) and, after a failed
// stream, the failure's display text; both under one hold of the file mutex.
void llm_log_result(LlmLog& log, std::string_view answer, std::optional<std::string_view> failure = std::nullopt);

} // namespace transcript
