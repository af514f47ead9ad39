// The compiled-in context: the window icon is the green emblem on an opaque #1a1a1a square, and the
// opener may open only the capability's URL schemes.
#include "config/app_context.h"

#include <gtest/gtest.h>

namespace {

TEST(Config, IconIsTheGreenEmblemOnAnOpaqueDarkSquare)
{
    auto icon = config::default_window_icon();
    // Four bytes per pixel in RGBA order, so the buffer length must be width × height × 4; the
    // corner indices below assume a 32 × 32 square, that is 4096 bytes.
    ASSERT_EQ(icon.width * icon.height * 4, static_cast<int>(icon.rgba.size()));
    int green = 0;
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        EXPECT_EQ(icon.rgba[i + 3], 0xff) << "pixel " << i / 4;
        // Every pixel must be opaque; pixels of exactly RGB 4c af 50 are counted as the emblem's
        // green.
        green += icon.rgba[i] == 0x4c && icon.rgba[i + 1] == 0xaf && icon.rgba[i + 2] == 0x50;
    }
    EXPECT_GT(green, 100) << "the page of the emblem is drawn";
    // Top-left, top-right, bottom-left and bottom-right pixel indices of a 32-pixel square; each
    // corner must show only the background colour.
    for (std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u})
        EXPECT_EQ(std::vector<int>(icon.rgba.begin() + corner * 4, icon.rgba.begin() + corner * 4 + 3), (std::vector<int>{0x1a, 0x1a, 0x1a}));
}

TEST(Config, OpenerScopeAllowsOnlyMailTelAndWebUrls)
{
    auto capability = config::build_app_context({}).capability;
    for (const char* url : {"https://example.org/a", "http://example.org", "mailto:someone@example.org", "tel:+123"})
        EXPECT_TRUE(capability.opener_allows(url)) << url;
    // Scheme matching is case-sensitive, so uppercase HTTPS is refused, as is the empty string.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org", "HTTPS://example.org", ""})
        EXPECT_FALSE(capability.opener_allows(url)) << url;
    for (const char* plugin : {"opener", "dialog", "fs"})
        EXPECT_TRUE(capability.grants_plugin(plugin)) << plugin;
    EXPECT_FALSE(capability.grants_plugin("shell"));
}

} // namespace
