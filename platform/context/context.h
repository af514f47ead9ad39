// The compiled-in application context that the builder runs with: identity, the one window, package
// information, the window icon, the embedded asset table and the capability granted to the page.
// Plain data, filled by config/ at start-up and never changed afterwards; safe to read from any
// thread.
#pragma once

#include "platform/assets/assets.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace platform {

struct AppWindowConfig {
    std::string label;
    std::string title;
    // Page path inside the asset table, relative to the origin ("index.html").
    std::string url;
    double width = 0;  // logical pixels
    double height = 0; // logical pixels
};

struct AppConfig {
    std::string product_name;
    std::string version;
    // Reverse-domain identifier; the per-user data folder is named after it.
    std::string identifier;
    std::vector<AppWindowConfig> windows;
    std::string frontend_dist;
    std::string dev_url;
    std::vector<std::string> bundle_icons;
    std::optional<std::string> csp;
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
};

struct AppPackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

inline constexpr int WINDOW_ICON_SIZE = 32;
inline constexpr std::size_t WINDOW_ICON_BYTES = WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4;

// Raw RGBA, 8 bits per channel, rows from the top.
struct WindowIcon {
    int width = WINDOW_ICON_SIZE;
    int height = WINDOW_ICON_SIZE;
    std::array<std::uint8_t, WINDOW_ICON_BYTES> rgba{};
};

// What the page of one window may call. A plugin call "<plugin>.<command>" is allowed when
// `permissions` holds "<plugin>:default"; the back end's own commands need no permission.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    // Only pages served from the asset table get the permissions; no remote URL does.
    bool local = true;
    std::vector<std::string> permissions;
    // Patterns of the URLs the opener may open for the page; a trailing '*' matches any rest.
    std::vector<std::string> opener_url_scope;

    bool grants_plugin(std::string_view plugin) const;
    bool opener_allows(std::string_view url) const;
};

struct AppContext {
    AppConfig config;
    AppPackageInfo package_info;
    WindowIcon default_window_icon;
    EmbeddedAssets assets;
    Capability capability;
};

} // namespace platform
