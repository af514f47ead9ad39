/*
 * Both decisions go through exe_folder, which turns platform::current_exe into the executable's
 * parent folder, or into nothing when that path is unknown or has no parent.
 */
#include "src/portable/portable.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace portable {

namespace {

constexpr std::string_view MARKER_NAME = "portable";
constexpr std::string_view PORTABLE_DATA_NAME = "data";
constexpr std::string_view APP_DATA_DIR_FAILED = "failed to get app data dir";

std::optional<std::filesystem::path> exe_folder()
{
    auto exe = platform::current_exe();
    if (!exe || !exe->has_parent_path())
        return std::nullopt;
    return exe->parent_path();
}

} // namespace

bool is_portable()
{
    auto folder = exe_folder();
    if (!folder)
        return false;
    std::error_code error;
    // The error_code form of exists does not throw; a failed examination counts as not portable.
    bool exists = std::filesystem::exists(*folder / MARKER_NAME, error);
    return exists && !error;
}

std::filesystem::path data_dir(const platform::PathResolver& resolver)
{
    if (is_portable()) {
        // The executable's path is asked again: it may have become unknown since the marker test.
        if (auto folder = exe_folder())
            return *folder / PORTABLE_DATA_NAME;
    }
    auto app_data = resolver.app_data_dir();
    if (!app_data) {
        std::string line = fmt::format("{}: {}\n", APP_DATA_DIR_FAILED, app_data.error());
        std::fwrite(line.data(), 1, line.size(), stderr);
        // std::_Exit ends the process at once, without atexit handlers or static destructors.
        std::_Exit(EXIT_FAILURE);
    }
    return std::move(app_data).value();
}

} // namespace portable
