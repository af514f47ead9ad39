// The logging facade: levels, targets and one process-wide logger. Modules log through the
// functions below with their module path as target ("quorel_pdf_lib::rag"); the logger that the
// application installs decides where lines go. Any thread may log. Until a logger is installed
// the maximum level is Off and every record is discarded.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace platform::log {

// Ordered by increasing detail; a record passes when its level is not above the maximum.
enum class Level : int { Off = 0, Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

// Installs the process logger; false (and the logger is dropped) when one is already installed.
bool set_logger(std::unique_ptr<Logger> logger);

// The process-wide maximum level: an atomic read and written with relaxed ordering.
void set_max_level(Level level);
Level max_level();

// Hands a formatted record to the installed logger, if any.
void dispatch(Level level, std::string_view target, std::string_view message);

inline bool passes(Level level)
{
    return level != Level::Off && static_cast<int>(level) <= static_cast<int>(max_level());
}

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (!passes(level))
        return;
    dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Error, target, f, std::forward<Args>(a)...); }
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Warn, target, f, std::forward<Args>(a)...); }
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Info, target, f, std::forward<Args>(a)...); }
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Debug, target, f, std::forward<Args>(a)...); }
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { write(Level::Trace, target, f, std::forward<Args>(a)...); }

} // namespace platform::log
