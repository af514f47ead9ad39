// Ends start-up: one line on standard error, then exit code 1.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace app {

[[noreturn]] inline void fatal(const std::string& text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

} // namespace app
