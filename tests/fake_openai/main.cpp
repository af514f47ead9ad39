// fake-openai [--port N] [--dimensions N]: the stand-in endpoint as a process of its own, for the
// browser tests. Prints its URL on one line and serves until SIGINT or SIGTERM.
#include "tests/fake_openai/fake_openai.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv)
{
    fake_openai::Server::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if ((arg == "--port" || arg == "--dimensions") && i + 1 < argc) {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 0) {
                std::fprintf(stderr, "fake-openai: %s wants a number\n", argv[i - 1]);
                return 2;
            }
            if (arg == "--port")
                options.port = static_cast<int>(value);
            else
                options.dimensions = static_cast<std::size_t>(value);
        } else {
            std::fprintf(stderr, "usage: fake-openai [--port N] [--dimensions N]\n");
            return 2;
        }
    }

    // Blocked before the server starts its threads, so that only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    fake_openai::Server server(options);
    if (server.port() <= 0) {
        std::fprintf(stderr, "fake-openai: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
