// Links in the real window: a page of four links, clicked through the X server as a user would,
// with a recording default handler standing in for the desktop's browser and mail program.
#include "platform/window/window.h"
#include "tests/desktop_fixture/desktop_fixture.h"
#include "tests/support/temp_dir.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fmt/format.h>

// Last: X11's macros (None, Bool, ...) would break the headers above.
#include <gdk/gdkx.h>

namespace {

using namespace std::chrono_literals;
using test_desktop::FakeDesktop;
using test_desktop::RunningApp;
using test_desktop::OnVirtualDisplay;

const FakeDesktop& g_desktop = FakeDesktop::install();

// Each link fills a quarter of the 1280 × 800 view. The style is a file of its own: the page's
// Content-Security-Policy allows no inline style.
constexpr const char* LINKS_STYLE = R"(
html, body { margin: 0; height: 100%; }
a { position: fixed; width: 50%; height: 50%; font: 32px sans-serif; }
#blank { left: 0; top: 0; background: #cde; }
#plain { left: 50%; top: 0; background: #edc; }
#mail { left: 0; top: 50%; background: #dec; }
#local { left: 50%; top: 50%; background: #ced; }
)";

constexpr const char* LINKS_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/links.css"></head><body>
<a id="blank" href="https://example.org/blank" target="_blank">target _blank</a>
<a id="plain" href="https://example.org/plain">plain</a>
<a id="mail" href="mailto:reader@example.org">mail (Ctrl-click)</a>
<a id="local" href="/second.html">own page</a>
</body></html>)";

constexpr const char* SECOND_PAGE = "<!doctype html><p>second</p>";

platform::EmbeddedAssets links_assets()
{
    static const std::vector<std::pair<std::string, std::string>> files = {{"/index.html", LINKS_PAGE}, {"/links.css", LINKS_STYLE}, {"/second.html", SECOND_PAGE}};
    static std::vector<std::string> compressed;
    static std::vector<platform::EmbeddedAsset> entries;
    if (entries.empty()) {
        for (const auto& [path, text] : files) {
            std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
            std::size_t size = out.size();
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                  reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
            out.resize(size);
            compressed.push_back(std::move(out));
        }
        for (std::size_t i = 0; i < files.size(); ++i)
            entries.push_back({files[i].first, compressed[i], files[i].second.size()});
    }
    return platform::EmbeddedAssets(entries);
}

class WindowLinks : public OnVirtualDisplay {
protected:
    static WebKitWebView* view_of(const RunningApp& app)
    {
        auto window = app.app().try_state<platform::window::MainWindow>();
        return window && window->toplevel ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window->toplevel))) : nullptr;
    }

    // The view's address once it has finished loading.
    static std::string settled_uri(const RunningApp& app)
    {
        std::string uri;
        app.on_main_loop([&] {
            WebKitWebView* view = view_of(app);
            if (view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view))
                uri = webkit_web_view_get_uri(view);
        });
        return uri;
    }

    static bool wait_for_uri_ending(const RunningApp& app, std::string_view end)
    {
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (settled_uri(app).ends_with(end))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static unsigned long window_id(const RunningApp& app)
    {
        unsigned long id = 0;
        app.on_main_loop([&] {
            auto window = app.app().try_state<platform::window::MainWindow>();
            id = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window->toplevel)));
        });
        return id;
    }

    static void click(unsigned long window, int x, int y, const char* held_key = nullptr)
    {
        std::string command = held_key ? fmt::format("xdotool keydown {} mousemove --window {} {} {} click 1 keyup {}", held_key, window, x, y, held_key)
                                       : fmt::format("xdotool mousemove --window {} {} {} click 1", window, x, y);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
};

TEST_F(WindowLinks, LinksThatLeaveTheReaderOpenInTheDesktopHandlerAndTheViewStaysHome)
{
    test_support::TempDir temp;
    g_desktop.clear();
    RunningApp app(RunningApp::Shell::Window, temp.path(), links_assets());
    ASSERT_TRUE(wait_for_uri_ending(app, "/index.html"));
    unsigned long window = window_id(app);

    click(window, 320, 200); // target _blank
    ASSERT_TRUE(g_desktop.wait_for_launches(1));
    EXPECT_THAT(g_desktop.launched(), ::testing::ElementsAre("https://example.org/blank"));

    click(window, 960, 200); // plain: neither the handler nor the view goes there
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(g_desktop.launched().size(), 1u);
    EXPECT_TRUE(settled_uri(app).ends_with("/index.html")) << settled_uri(app);

    click(window, 320, 600, "ctrl");
    ASSERT_TRUE(g_desktop.wait_for_launches(2));
    EXPECT_EQ(g_desktop.launched().back(), "mailto:reader@example.org");

    click(window, 960, 600); // the reader's own page loads in the view
    EXPECT_TRUE(wait_for_uri_ending(app, "/second.html")) << settled_uri(app);
    EXPECT_EQ(g_desktop.launched().size(), 2u);
}

} // namespace
