// The real executable as a child process: started headless with its own data folder, its launch URL
// read from the first line of its standard output, ended with SIGTERM.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace test_support {

class AppProcess {
public:
    // Starts `exe` with QUOREL_SHELL=headless and XDG_DATA_HOME=`data_home` and waits up to `limit`
    // for the launch URL line; nullptr (and the child is killed) when none came.
    static std::unique_ptr<AppProcess> start(const std::filesystem::path& exe, const std::filesystem::path& data_home,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20));
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return m_pid; }
    const std::string& launch_url() const { return m_launch_url; }
    int port() const { return m_port; }
    const std::string& token() const { return m_token; }

    // Sends SIGTERM and waits; the wait status as waitpid gives it, or -1 after `limit` (the child
    // is then killed).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for the child to end by itself; the wait status, or -1 after `limit`.
    int wait(std::chrono::milliseconds limit);

private:
    AppProcess() = default;
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_launch_url;
    int m_port = 0;
    std::string m_token;
};

// A field of /proc/<pid>/status in KiB: VmRSS (all resident pages) or RssAnon (the process's own
// memory, without mapped file pages, which the kernel may drop at any time); -1 when absent.
long status_kib(pid_t pid, std::string_view field);

} // namespace test_support
