// Where the process and its per-user data live on this system. Every call asks the operating
// system again; nothing is cached.
#pragma once

#include "platform/base/result.h"

#include <filesystem>
#include <string>

namespace platform {

// The running executable's path, from /proc/self/exe.
Result<std::filesystem::path> current_exe();

// Resolves the per-user folders of one application, named after its identifier.
class PathResolver {
public:
    explicit PathResolver(std::string identifier) : m_identifier(std::move(identifier)) {}

    // $XDG_DATA_HOME/<identifier>, or $HOME/.local/share/<identifier> when XDG_DATA_HOME is unset
    // or not absolute; an error when neither gives an absolute folder.
    Result<std::filesystem::path> app_data_dir() const;

    const std::string& identifier() const { return m_identifier; }

private:
    std::string m_identifier;
};

} // namespace platform
