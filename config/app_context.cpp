/*
 * Fills the compiled-in application context from constants: configuration for one window, package
 * information, the rasterised window icon, the caller's asset table and the capability granted to
 * that window. build_app_context_shim stores the result in a caller-owned optional and returns a
 * reference into it.
 */
#include "config/app_context.h"

namespace config {

platform::AppContext build_app_context(platform::EmbeddedAssets assets)
{
    platform::AppContext context;
    // The window label "main" is the name the capability below lists under windows.
    context.config = platform::AppConfig{
        .product_name = "Quorel PDF",
        .version = "0.1.1",
        .identifier = std::string(IDENTIFIER),
        .windows = {platform::AppWindowConfig{
            .label = "main",
            .title = "Quorel PDF",
            .url = "index.html",
            .width = 1280,
            .height = 800,
        }},
        .frontend_dist = "../dist",
        .dev_url = "http://localhost:5173",
        .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
        .csp = std::nullopt,
    };
    // The numeric version is kept apart from the config's "0.1.1" string, so a change to one must
    // be made to both.
    context.package_info = platform::AppPackageInfo{
        .name = "Quorel PDF",
        .version = {0, 1, 1},
        .authors = "you",
        .description = "A local-first, private PDF reader with grounded AI",
        .package_name = "quorel-pdf",
    };
    context.default_window_icon = default_window_icon();
    // Only the span is stored, so the asset entries must outlive the context.
    context.assets = assets;
    context.capability = platform::Capability{
        .identifier = "main-capability",
        .windows = {"main"},
        .local = true,
        .permissions = {"core:default", "opener:default", "dialog:default", "fs:default"},
        .opener_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"},
    };
    return context;
}

const platform::AppContext& build_app_context_shim(std::optional<platform::AppContext>& out, platform::EmbeddedAssets assets)
{
    // emplace replaces any context already in out; the reference is valid while out keeps this
    // value.
    return out.emplace(build_app_context(assets));
}

} // namespace config
