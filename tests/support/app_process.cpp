/*
 * Runs the real executable as a child with a pipe on its standard output. start forks and execs it
 * with an adjusted environment, reads until a first full line arrives, and takes the port and
 * token from that launch URL. wait polls waitpid without blocking until the child ends or the
 * limit passes. stop adds a SIGTERM first and a SIGKILL when wait gives up, and the destructor
 * kills and reaps any child still running.
 */
#include "tests/support/app_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

namespace {

// Inherited QUOREL_SHELL and XDG_DATA_HOME entries are dropped before the test's own are appended,
// so each name appears once.
std::vector<std::string> child_environment(const std::filesystem::path& data_home)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view item(*entry);
        if (!item.starts_with("QUOREL_SHELL=") && !item.starts_with("XDG_DATA_HOME="))
            environment.emplace_back(item);
    }
    environment.push_back("QUOREL_SHELL=headless");
    environment.push_back("XDG_DATA_HOME=" + data_home.string());
    return environment;
}

} // namespace

std::unique_ptr<AppProcess> AppProcess::start(const std::filesystem::path& exe, const std::filesystem::path& data_home,
                                              std::chrono::milliseconds limit)
{
    auto environment = child_environment(data_home);
    std::vector<char*> envp;
    for (auto& item : environment)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return nullptr;
    pid_t pid = fork();
    if (pid < 0)
        return nullptr;
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execve(path.c_str(), argv, envp.data());
        // Reached only when execve fails; _exit skips the atexit handlers and the stdio buffers
        // the child inherited.
        _exit(127);
    }
    // The parent closes its write end so that a read returns 0 once the child's copy is gone,
    // instead of blocking.
    close(pipe_fds[1]);
    // The object exists before reading, so every failure return below destroys it, and its
    // destructor kills the child and closes the pipe.
    std::unique_ptr<AppProcess> process(new AppProcess());
    process->m_pid = pid;
    process->m_stdout = pipe_fds[0];

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The remaining time is recomputed each round, so the whole wait stays within limit. A
    // timeout, a poll error or a read of 0 gives nullptr.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{process->m_stdout, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            return nullptr;
        char buffer[512];
        ssize_t n = read(process->m_stdout, buffer, sizeof buffer);
        if (n <= 0)
            return nullptr;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    // Only the first line is kept; bytes after it in the last chunk are dropped.
    process->m_launch_url = line.substr(0, line.find('\n'));
    const std::string prefix = "http://127.0.0.1:";
    auto token_at = process->m_launch_url.find("/launch?token=");
    if (!process->m_launch_url.starts_with(prefix) || token_at == std::string::npos)
        return nullptr;
    process->m_port = std::atoi(process->m_launch_url.c_str() + prefix.size());
    process->m_token = process->m_launch_url.substr(token_at + 14);
    return process;
}

int AppProcess::wait(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // m_pid is -1 once the child is reaped, so a later wait returns -1 at once.
    while (m_pid > 0) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

int AppProcess::stop(std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    int status = wait(limit);
    // After a timed-out wait the child is killed and reaped with a blocking waitpid, but -1 is
    // still returned.
    if (status == -1 && m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    return status;
}

AppProcess::~AppProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_stdout >= 0)
        close(m_stdout);
}

long status_kib(pid_t pid, std::string_view field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The field must be followed directly by ':', so a longer name that merely starts with it does
    // not match. stol skips the spaces and stops at " kB": "VmRSS:    1234 kB" gives 1234.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

} // namespace test_support
