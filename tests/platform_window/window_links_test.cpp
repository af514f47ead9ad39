// Links in the real window: a page of four links, clicked through the X server as a user would,
// with a recording default handler standing in for the desktop's browser and mail program.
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

// Six links in two rows of three over the 1280 × 800 view. The title is the moment the page was
// loaded, so a reload shows. Style and script are files of their own: the page's
// Content-Security-Policy allows nothing inline.
constexpr const char* LINKS_STYLE = R"(
html, body { margin: 0; height: 100%; }
a { position: fixed; width: 33.3%; height: 50%; font: 32px sans-serif; }
#blank { left: 0; top: 0; background: #cde; }
#plain { left: 33.3%; top: 0; background: #edc; }
#mail { left: 66.6%; top: 0; background: #dec; }
#local { left: 0; top: 50%; background: #ced; }
#empty { left: 33.3%; top: 50%; background: #dce; }
#query { left: 66.6%; top: 50%; background: #ecd; }
)";

constexpr const char* LINKS_SCRIPT = "document.title = String(performance.timeOrigin);";

constexpr const char* LINKS_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/links.css"><script src="/links.js"></script></head><body>
<a id="blank" href="https://example.org/blank" target="_blank">target _blank</a>
<a id="plain" href="https://example.org/plain">plain</a>
<a id="mail" href="mailto:reader@example.org">mail (Ctrl-click)</a>
<a id="local" href="/second.html">own other page</a>
<a id="empty" href="">empty link</a>
<a id="query" href="?again">own page, new query</a>
</body></html>)";

constexpr const char* SECOND_PAGE = "<!doctype html><p>second</p>";

platform::EmbeddedAssets links_assets()
{
    static const std::vector<std::pair<std::string, std::string>> files = {{"/index.html", LINKS_PAGE}, {"/links.css", LINKS_STYLE}, {"/links.js", LINKS_SCRIPT}, {"/second.html", SECOND_PAGE}};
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
        GtkWindow* window = app.window();
        return window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
    }

    // The view's address once it has finished loading.
    static std::string settled_uri(const RunningApp& app)
    {
        std::string uri;
        app.on_main_loop([&] {
            WebKitWebView* view = view_of(app);
            if (view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view))
                uri = webkit_web_view_get_uri(view);
            // This page keeps the session the launch handed it in its fragment.
            uri = uri.substr(0, uri.find('#'));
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

    // The title of the page in the view: the moment it was loaded.
    static std::string title(const RunningApp& app)
    {
        std::string title;
        app.on_main_loop([&] {
            WebKitWebView* view = view_of(app);
            if (const char* text = view ? webkit_web_view_get_title(view) : nullptr)
                title = text;
        });
        return title;
    }

    static unsigned long window_id(const RunningApp& app)
    {
        unsigned long id = 0;
        app.on_main_loop([&] {
            id = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(app.window())));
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

TEST_F(WindowLinks, LinksOpenInTheDesktopHandlerOrNowhereAndTheViewKeepsItsPage)
{
    test_support::TempDir temp;
    g_desktop.clear();
    RunningApp app(RunningApp::Shell::Window, temp.path(), links_assets());
    ASSERT_TRUE(wait_for_uri_ending(app, "/index.html"));
    unsigned long window = window_id(app);
    // The address can settle a moment before the page's script has run (seen under the sanitizers).
    std::string loaded;
    for (int attempt = 0; attempt < 500 && loaded.empty(); ++attempt) {
        loaded = title(app);
        if (loaded.empty())
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(loaded.empty());

    click(window, 213, 200); // target _blank
    ASSERT_TRUE(g_desktop.wait_for_launches(1));
    EXPECT_THAT(g_desktop.launched(), ::testing::ElementsAre("https://example.org/blank"));

    click(window, 640, 200); // plain: neither the handler nor the view goes there
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(g_desktop.launched().size(), 1u);

    click(window, 1067, 200, "ctrl");
    ASSERT_TRUE(g_desktop.wait_for_launches(2));
    EXPECT_EQ(g_desktop.launched().back(), "mailto:reader@example.org");

    // The reader's own origin is no way out either: another page, the page itself, a new query.
    for (int x : {213, 640, 1067}) {
        click(window, x, 600);
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(settled_uri(app).ends_with("/index.html")) << x << ": " << settled_uri(app);
        EXPECT_EQ(title(app), loaded) << x << ": the page was loaded again";
    }
    EXPECT_EQ(g_desktop.launched().size(), 2u);

    // Its reload is the one navigation the page itself may make.
    app.on_main_loop([&] { webkit_web_view_reload(view_of(app)); });
    for (int attempt = 0; attempt < 500 && (title(app) == loaded || title(app).empty()); ++attempt)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(title(app), loaded);
    EXPECT_TRUE(wait_for_uri_ending(app, "/index.html")) << settled_uri(app);
}

} // namespace
