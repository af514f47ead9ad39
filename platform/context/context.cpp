/*
 * Answers the two capability questions the page's calls raise: whether a plugin's default
 * permission is held, and whether a URL fits the opener scope.
 */
#include "platform/context/context.h"

#include <algorithm>

namespace platform {

bool Capability::grants_plugin(std::string_view plugin) const
{
    return std::any_of(permissions.begin(), permissions.end(), [&](const std::string& permission) {
        // The length test comes first, 8 being the size of ":default": for plugin "fs" only
        // "fs:default" (10 characters) passes, and "fsx:default" fails.
        return permission.size() == plugin.size() + 8 && permission.starts_with(plugin)
            && std::string_view(permission).substr(plugin.size()) == ":default";
    });
}

bool Capability::opener_allows(std::string_view url) const
{
    return std::any_of(opener_url_scope.begin(), opener_url_scope.end(), [&](std::string_view pattern) {
        // An empty scope admits no URL, while a lone "*" admits every URL.
        if (pattern.ends_with('*'))
            return url.starts_with(pattern.substr(0, pattern.size() - 1));
        return url == pattern;
    });
}

} // namespace platform
