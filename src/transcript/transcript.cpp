/*
 * Appends prompt-transcript records to a shared LlmLog. A request decides, under the written-set
 * lock, whether its document still needs the system prompt. Requests and results each hold the
 * file mutex across all of their records, so a call's records stay together even when calls run at
 * the same time.
 */
#include "src/transcript/transcript.h"

#include <fmt/format.h>

namespace transcript {

namespace {

void append_record(platform::files::AppendFile& file, std::string_view prefix, std::string_view text)
{
    // One buffer per record, so a record is one append.
    (void)file.append(fmt::format("{}{}\n", prefix, text));
}

} // namespace

platform::Result<std::shared_ptr<LlmLog>> open_llm_log(const std::filesystem::path& path)
{
    auto file = TRY(platform::files::AppendFile::open(path));
    return std::make_shared<LlmLog>(std::move(file));
}

void llm_log_request(LlmLog& log, std::string_view file_hash, std::string_view system_prompt,
                     std::string_view user_message, ForceSystemPrompt force)
{
    std::lock_guard written_lock(log.m_written_mutex);
    std::lock_guard file_lock(log.m_file_mutex);
    // Example: two unforced requests for hash "a" write the system prompt only for the first; a
    // third request passing Yes writes it again.
    bool due = force == ForceSystemPrompt::Yes || !log.m_written.contains(std::string(file_hash));
    if (due) {
        // The hash is recorded before the write is attempted, so a failed write still marks the
        // prompt as written.
        log.m_written.emplace(file_hash);
        append_record(log.m_file, "system prompt: ", system_prompt);
    }
    append_record(log.m_file, "user: ", user_message);
}

void llm_log_result(LlmLog& log, std::string_view answer, std::optional<std::string_view> failure)
{
    std::lock_guard file_lock(log.m_file_mutex);
    append_record(log.m_file, "result: ", answer);
    if (failure)
        append_record(log.m_file, "error: ", *failure);
}

} // namespace transcript
