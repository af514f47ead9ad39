// The compiled-in application context: identity, the one window, package information, the window
// icon, the capability granted to the page, and the embedded asset table of the web UI. Nothing is
// read from disk; every value is constant for the life of the process.
#pragma once

#include "platform/assets/assets.h"
#include "platform/context/context.h"

#include <optional>

namespace config {

inline constexpr std::string_view IDENTIFIER = "app.quorel.pdf";

// The asset table generated at build time from every file of ui/dist.
platform::EmbeddedAssets embedded_assets();

// The emblem, in green on an opaque square of #1a1a1a.
platform::WindowIcon default_window_icon();

platform::AppContext build_app_context(platform::EmbeddedAssets assets);

// The context thread's step: builds the context into `out` through build_app_context and returns
// it unchanged.
const platform::AppContext& build_app_context_shim(std::optional<platform::AppContext>& out, platform::EmbeddedAssets assets);

} // namespace config
