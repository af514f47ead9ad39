// The process logger of this test binary: installed once, on first use, and shared by every test
// that looks at log lines. Lines read "<target> <message>".
#pragma once

#include "platform/log/log.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rag_test {

class LogCapture : public platform::log::Logger {
public:
    // The installed capture, its lines cleared and the maximum level at Debug.
    static LogCapture& start()
    {
        static LogCapture* capture = [] {
            auto logger = std::make_unique<LogCapture>();
            LogCapture* raw = logger.get();
            platform::log::set_logger(std::move(logger));
            return raw;
        }();
        std::lock_guard lock(capture->m_mutex);
        capture->m_lines.clear();
        platform::log::set_max_level(platform::log::Level::Debug);
        return *capture;
    }

    // The lines so far; logging stays on until the binary ends.
    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    bool enabled(platform::log::Level, std::string_view) const override { return true; }
    void log(const platform::log::Record& record) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::string(record.target) + " " + std::string(record.message));
    }
    void flush() override {}

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace rag_test
