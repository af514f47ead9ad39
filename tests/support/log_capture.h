// The process logger of a test binary: installed once, on first use, and shared by every test that
// looks at log lines.
#pragma once

#include "platform/log/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace test_support {

struct LogLine {
    std::string level; // "INFO", "DEBUG", ...
    std::string target;
    std::string message;
    bool operator==(const LogLine&) const = default;

    // "[LEVEL target] message"
    std::string text() const;
};

class LogCapture : public platform::log::Logger {
public:
    // The installed capture; installing it sets the maximum level to Debug.
    static LogCapture& installed();

    // Every record logged since the last take, in order; they are then cleared.
    std::vector<LogLine> take();
    // The same as text.
    std::vector<std::string> take_text();

    bool enabled(platform::log::Level, std::string_view) const override { return true; }
    void log(const platform::log::Record& record) override;
    void flush() override {}

private:
    std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

} // namespace test_support
