/*
 * Collects log records in memory as LogLine values behind a mutex. installed hands the logger to
 * platform::log once and keeps a raw pointer to it in a function-local static. take swaps out
 * everything collected so far.
 */
#include "tests/support/log_capture.h"

#include <memory>
#include <utility>

namespace test_support {

std::string LogLine::text() const { return fmt::format("[{} {}] {}", level, target, message); }

LogCapture& LogCapture::installed()
{
    // A static's initializer runs only once, even across threads, so the logger is installed only
    // on the first call. raw is taken before ownership moves away.
    static LogCapture* capture = [] {
        auto owned = std::make_unique<LogCapture>();
        LogCapture* raw = owned.get();
        platform::log::set_logger(std::move(owned));
        platform::log::set_max_level(platform::log::Level::Debug);
        return raw;
    }();
    return *capture;
}

std::vector<LogLine> LogCapture::take()
{
    std::lock_guard lock(m_mutex);
    // Returning the lines and leaving the capture empty happen in one locked step, so no record
    // falls between copying and clearing.
    return std::exchange(m_lines, {});
}

std::vector<std::string> LogCapture::take_text()
{
    std::vector<std::string> lines;
    for (const LogLine& line : take())
        lines.push_back(line.text());
    return lines;
}

void LogCapture::log(const platform::log::Record& record)
{
    std::lock_guard lock(m_mutex);
    m_lines.push_back({std::string(platform::log::level_name(record.level)), std::string(record.target),
                       std::string(record.message)});
}

} // namespace test_support
