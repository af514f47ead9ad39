/*
 * Finds the running executable through the /proc/self/exe link, and finds the application's
 * per-user data folder from XDG_DATA_HOME or else HOME. Each failure becomes an Err carrying a
 * readable message.
 */
#include "platform/paths/paths.h"

#include <cstdlib>
#include <system_error>

namespace platform {

Result<std::filesystem::path> current_exe()
{
    std::error_code error;
    // The error_code overload reports failure in `error` instead of throwing.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return Err{"cannot read /proc/self/exe: " + error.message()};
    return path;
}

Result<std::filesystem::path> PathResolver::app_data_dir() const
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && std::filesystem::path(xdg).is_absolute())
        return std::filesystem::path(xdg) / m_identifier;
    const char* home = std::getenv("HOME");
    if (!home || !std::filesystem::path(home).is_absolute())
        return Err{std::string("neither XDG_DATA_HOME nor HOME names an absolute folder")};
    return std::filesystem::path(home) / ".local" / "share" / m_identifier;
}

} // namespace platform
