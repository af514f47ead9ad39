/*
 * Holds the process's one logger and its maximum level, which starts at Off. set_logger installs a
 * logger at most once, through call_once, and keeps it for the rest of the process; dispatch hands
 * a record to it only when the logger's own enabled check passes.
 */
#include "platform/log/log.h"

#include <atomic>
#include <mutex>

namespace platform::log {

namespace {
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
std::once_flag g_installed;
// Written once under g_installed, then only read.
Logger* g_logger = nullptr;
} // namespace

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
    }
    return "OFF";
}

bool set_logger(std::unique_ptr<Logger> logger)
{
    bool installed = false;
    // A later call finds the flag set, runs nothing and returns false; its unique_ptr then deletes
    // the logger it was given.
    std::call_once(g_installed, [&] {
        g_logger = logger.release(); // lives until the process ends
        installed = true;
    });
    return installed;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

void dispatch(Level level, std::string_view target, std::string_view message)
{
    // With no logger installed the record is dropped.
    Logger* logger = g_logger;
    if (!logger || !logger->enabled(level, target))
        return;
    logger->log(Record{level, target, message});
}

} // namespace platform::log
