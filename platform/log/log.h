// The logging facade: levels, targets and one process-wide logger. Modules log through the
// functions below with their module path as target ("quorel_pdf_lib::rag"); the logger that the
// application installs decides where lines go. Any thread may log. Until a logger is installed
// the maximum level is Off and every record is discarded.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform::log {

// Ordered by increasing detail; a record passes when its level is not above the maximum.
enum class Level : int { Off = 0, Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level);

// Which control characters escape_control_characters leaves: none, or line feeds and tabs, for
// records that span lines by design.
enum class LineBreaks { Escape, Keep };

// `text` with its control characters written as escapes, so that a value can neither end the line
// that carries it nor drive the terminal that shows it: \n, \r and \t, the other C0 characters and
// DEL as \x1b, the C1 characters (U+0080 to U+009F, which terminals may read as ESC sequences) as
// \u009b. Every other byte, invalid UTF-8 included, stays as it is.
std::string escape_control_characters(std::string_view text, LineBreaks line_breaks = LineBreaks::Escape);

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
