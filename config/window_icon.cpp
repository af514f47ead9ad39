// The window icon, rasterised at compile time from the emblem's shapes (ui/public/quorel_emblem.svg,
// a 400 × 400 drawing): a green page with a darker folded corner and a magnifier cut out of it, on
// #1a1a1a. Each pixel averages 4 × 4 samples.
#include "config/app_context.h"

#include <array>
#include <cstdint>

namespace config {

namespace {

// Plain ints, so that 16 samples of up to 255 each can be summed before averaging.
struct Rgb {
    int r, g, b;
};

constexpr Rgb BACKGROUND{0x1a, 0x1a, 0x1a};
constexpr Rgb PAGE{0x4c, 0xaf, 0x50};
constexpr Rgb FOLD{0x2d, 0x6a, 0x2d};
constexpr double DRAWING_SIZE = 400;
constexpr int SAMPLES = 4;

constexpr double squared(double v) { return v * v; }

// Each rounded corner is a radius-20 arc centred 20 units in from both box edges; the cut corner
// gets no arc.
constexpr bool in_page(double x, double y)
{
    if (x < 98 || x > 300 || y < 92 || y > 328)
        return false;
    // At (300, 92), 58 > 0, so the point is cut off; at (242, 150), 0 > 58 fails, so the point is
    // kept.
    if (x - 242 > y - 92) // the cut corner, from (242, 92) to (300, 150)
        return false;
    constexpr double RADIUS = 20;
    if (x < 118 && y < 112)
        return squared(x - 118) + squared(y - 112) <= squared(RADIUS);
    if (x < 118 && y > 308)
        return squared(x - 118) + squared(y - 308) <= squared(RADIUS);
    if (x > 280 && y > 308)
        return squared(x - 280) + squared(y - 308) <= squared(RADIUS);
    return true;
}

// The fold lies on the cut's side of the same diagonal, inside x ≥ 242 and y ≤ 150, with its
// lower-left corner rounded around (262, 130).
constexpr bool in_fold(double x, double y)
{
    if (x < 242 || y > 150 || x - 242 > y - 92)
        return false;
    if (x < 262 && y > 130)
        return squared(x - 262) + squared(y - 130) <= squared(20);
    return true;
}

constexpr bool in_magnifier(double x, double y)
{
    double ring = squared(x - 196) + squared(y - 222);
    // Squared distances are compared, so the ring spans radii 47 to 69 without a square root in
    // constant evaluation.
    if (ring >= squared(58 - 11) && ring <= squared(58 + 11))
        return true;
    // The handle: a segment from (232, 258) to (276, 302), 24 wide with round ends.
    double t = ((x - 232) * 44 + (y - 258) * 44) / (2 * 44 * 44);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    return squared(x - (232 + 44 * t)) + squared(y - (258 + 44 * t)) <= squared(12);
}

constexpr Rgb colour_at(double x, double y)
{
    // The order is the layering: the magnifier cuts through both shapes, and the fold covers the
    // page.
    if (in_magnifier(x, y))
        return BACKGROUND;
    if (in_fold(x, y))
        return FOLD;
    if (in_page(x, y))
        return PAGE;
    return BACKGROUND;
}

constexpr std::array<std::uint8_t, platform::WINDOW_ICON_BYTES> rasterise()
{
    std::array<std::uint8_t, platform::WINDOW_ICON_BYTES> rgba{};
    // The icon spans drawing units per pixel; a 32-pixel icon would give 12.5.
    constexpr double scale = DRAWING_SIZE / platform::WINDOW_ICON_SIZE;
    for (int py = 0; py < platform::WINDOW_ICON_SIZE; ++py) {
        for (int px = 0; px < platform::WINDOW_ICON_SIZE; ++px) {
            int r = 0, g = 0, b = 0;
            for (int sy = 0; sy < SAMPLES; ++sy) {
                for (int sx = 0; sx < SAMPLES; ++sx) {
                    // The sample offsets within a pixel are 0.125, 0.375, 0.625 and 0.875.
                    auto c = colour_at((px + (sx + 0.5) / SAMPLES) * scale, (py + (sy + 0.5) / SAMPLES) * scale);
                    r += c.r;
                    g += c.g;
                    b += c.b;
                }
            }
            constexpr int n = SAMPLES * SAMPLES;
            auto* pixel = &rgba[(py * platform::WINDOW_ICON_SIZE + px) * 4];
            // Adding n/2 = 8 rounds to nearest: 12 page and 4 background samples give green (2100
            // + 104 + 8) / 16 = 138.
            pixel[0] = static_cast<std::uint8_t>((r + n / 2) / n);
            pixel[1] = static_cast<std::uint8_t>((g + n / 2) / n);
            pixel[2] = static_cast<std::uint8_t>((b + n / 2) / n);
            pixel[3] = 0xff;
        }
    }
    return rgba;
}

// constexpr makes the whole rasterisation run at compile time, so only the finished pixels are
// stored.
constexpr auto ICON_PIXELS = rasterise();

} // namespace

platform::WindowIcon default_window_icon()
{
    platform::WindowIcon icon;
    icon.rgba = ICON_PIXELS;
    return icon;
}

} // namespace config
