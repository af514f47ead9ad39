// The application log: the process logger behind platform/log, writing "[LEVEL target] message"
// to standard error and appending it to quorel.log, each message with its control characters
// escaped so that it stays one line. Knows nothing of settings or the data
// directory's rules; the caller passes the level text and the folder. Any thread may log.
#pragma once

#include "platform/base/result.h"
#include "platform/files/files.h"
#include "platform/log/log.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace logging {

// One per process. Lines go to standard error first, outside any lock, then to the file under the
// file mutex, so each destination keeps the order of its writers but the two may differ. A line
// that fails to reach the file is lost for the file only.
class FileLogger final : public platform::log::Logger {
public:
    // Without a file, the logger writes to standard error only.
    explicit FileLogger(std::optional<platform::files::AppendFile> file) : m_file(std::move(file)) {}

    bool enabled(platform::log::Level level, std::string_view target) const override;
    void log(const platform::log::Record& record) override;
    void flush() override;

private:
    std::mutex m_file_mutex;
    std::optional<platform::files::AppendFile> m_file;
};

// Opens <dir>/quorel.log for appending when a folder is given (an open failure leaves the logger
// without a file, silently), installs the process logger and applies the level. Fails with
// "failed to set logger" when a process logger is already installed; the level is then unchanged.
platform::Status<> init_logging(std::string_view level_text, std::optional<std::filesystem::path> dir);

// Sets the process-wide maximum level from a setting: lower-cased (Unicode mapping, no trimming),
// "error", "warn", "debug" and "trace" name their level; any other text means info.
void apply_log_level(std::string_view text);

} // namespace logging
