// The downloader as a process of its own, so a test can kill it in the middle of a file:
// `download-helper <data dir> <host URL>` downloads the loopback model and exits 0 on success.
#include "tests/models_download/loopback_model.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    models_download_test::LoopbackModel model(argv[2]);
    auto done = models::download_model(argv[1], model.entry(),
                                       [](uint64_t, uint64_t, std::string_view) { return platform::Status<>(platform::ok_unit); });
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
