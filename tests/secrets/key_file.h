// The key file of both secrets test binaries: one folder for the process, since the path of
// secrets.json can be set only once.
#pragma once

#include "src/secrets/secrets.h"

#include "tests/support/temp_dir.h"

#include <fstream>
#include <iterator>
#include <string>

namespace secrets_test {

inline const std::filesystem::path& key_file()
{
    static test_support::TempDir dir;
    static const std::filesystem::path path = [] {
        secrets::set_secrets_path(dir.path() / "secrets.json");
        return dir.path() / "secrets.json";
    }();
    return path;
}

inline void write_key_file(std::string_view text) { std::ofstream(key_file(), std::ios::binary) << text; }

inline std::string read_key_file()
{
    std::ifstream in(key_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace secrets_test
