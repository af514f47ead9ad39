// The dialog, fs and opener plugins, called over real HTTP through the platform's builder and
// loopback host, with a recording default handler and a D-Bus file manager standing in for the
// desktop, and (for the native dialog) the real window host on an Xvfb display.
#include "tests/desktop_fixture/desktop_fixture.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <future>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_desktop::FakeDesktop;
using test_desktop::FakeFileManager;
using test_desktop::RunningApp;
using test_desktop::OnVirtualDisplay;
using ::testing::HasSubstr;

// GIO reads the desktop entries once, so the stand-in handler is in place before main.
const FakeDesktop& g_desktop = FakeDesktop::install();

// Creates any missing parent folders and writes the bytes in binary mode. The temporary stream
// closes at the end of the statement, so the file is complete on return. The path is returned so
// that callers can keep it.
std::filesystem::path write_bytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Errors come back as a JSON object with an "error" member on the answer's last line. When there
// is no such line, the whole body is returned inside a marker, so a failed HasSubstr shows what
// actually came back.
std::string error_of(const test_desktop::HttpAnswer& answer)
{
    json last = answer.last_line();
    return last.is_object() && last.contains("error") ? last["error"].get<std::string>() : "(no error line: " + answer.body + ")";
}

// canonical resolves "." and ".." and requires the path to exist, which gives the same URI however
// the path was spelled.
std::string file_uri(const std::filesystem::path& path) { return "file://" + std::filesystem::canonical(path).string(); }

TEST(OpenerPlugin, OpensOnlyUrlsInTheCapabilityScope)
{
    test_support::TempDir temp;
    // The fake desktop is shared by every test, so its recorded launches are cleared first.
    g_desktop.clear();
    // A headless app whose data directory is the temporary folder.
    RunningApp app(RunningApp::Shell::Headless, temp.path());
    struct Case {
        const char* url;
        bool opens;
    };
    // Only http, https, mailto and tel URLs are in scope. Local files, script URLs, bare or
    // relative paths, ftp, data URLs and the empty string are refused.
    const Case cases[] = {
        {"https://example.org/guide?part=2#top", true},
        {"http://example.org/", true},
        {"mailto:someone@example.org?subject=Quorel", true},
        {"tel:+15551234567", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/etc/passwd", false},
        {"docs/readme.html", false},
        {"ftp://example.org/file", false},
        {"data:text/html,<b>x</b>", false},
        {"", false},
    };
    std::vector<std::string> opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto answer = app.call("opener.open_url", {{"url", c.url}});
        // A refused URL still gets HTTP 200; the refusal is carried in the body's last line.
        ASSERT_EQ(answer.status, 200);
        if (c.opens) {
            EXPECT_EQ(answer.last_line(), json({{"ok", nullptr}}));
            opened.push_back(c.url);
        } else {
            EXPECT_THAT(error_of(answer), HasSubstr("is not within the opener's URL scope"));
        }
    }
    // Handlers are started asynchronously, so the test waits until as many launches as expected
    // have been recorded.
    ASSERT_TRUE(g_desktop.wait_for_launches(opened.size()));
    std::this_thread::sleep_for(200ms); // a wrongly started handler would show up by now
    // The order is not checked, because the launches may finish in any order.
    EXPECT_THAT(g_desktop.launched(), ::testing::UnorderedElementsAreArray(opened));
}

TEST(OpenerPlugin, RevealsOnlyItemsInsideTheDataDirectory)
{
    std::string why_not;
    auto file_manager = FakeFileManager::start(why_not);
    if (!file_manager)
        GTEST_SKIP() << why_not;
    test_support::TempDir temp;
    auto data = temp.path() / "data";
    auto model_file = write_bytes(data / "models" / "bge-small-en-v1.5" / "model.onnx", "onnx");
    // A sibling folder whose name starts with "data", to catch a check on the string prefix alone.
    auto neighbour = write_bytes(temp.path() / "data-other" / "notes.txt", "x");
    // A link inside the data directory that points to the sibling folder.
    std::filesystem::create_directory_symlink(temp.path() / "data-other", data / "link-out");
    g_desktop.clear();
    RunningApp app(RunningApp::Shell::Headless, data);

    struct Case {
        std::filesystem::path path;
        bool shown;
    };
    const Case cases[] = {
        {data / "models", true},
        {model_file, true},
        {data / "models" / "." / "bge-small-en-v1.5", true},
        {data, false},                                          // the data directory itself
        {neighbour, false},                                     // shares the data directory's name as a prefix
        {data / "models" / ".." / ".." / "data-other", false}, // climbs out
        {data / "link-out" / "notes.txt", false},               // a link inside that leads outside
        {data / "models" / "missing", false},
        {"models", false}, // relative: taken against the working folder, not the data directory
    };
    // Items are expected as URIs of their canonical paths, so "models/./bge-small-en-v1.5" is
    // shown without the ".".
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto answer = app.call("opener.reveal_item_in_dir", {{"path", c.path.string()}});
        ASSERT_EQ(answer.status, 200);
        if (c.shown) {
            EXPECT_EQ(answer.last_line(), json({{"ok", nullptr}}));
            expected.push_back(file_uri(c.path));
        } else {
            EXPECT_THAT(error_of(answer), HasSubstr("opener: cannot reveal"));
        }
    }
    // The file manager must have been shown exactly the accepted items, in the order they were
    // called.
    EXPECT_EQ(file_manager->shown(), expected);
    EXPECT_TRUE(g_desktop.launched().empty()) << "the fallback opened a folder although the file manager answered";
}

// No FakeFileManager is started here, so the reveal has to fall back to the desktop's default
// handler.
TEST(OpenerPlugin, RevealOpensTheParentFolderWhenNoFileManagerAnswers)
{
    test_support::TempDir temp;
    auto data = temp.path() / "data";
    std::filesystem::create_directories(data / "models" / "multilingual-e5-small");
    g_desktop.clear();
    RunningApp app(RunningApp::Shell::Headless, data);
    auto answer = app.call("opener.reveal_item_in_dir", {{"path", (data / "models" / "multilingual-e5-small").string()}});
    EXPECT_EQ(answer.last_line(), json({{"ok", nullptr}}));
    ASSERT_TRUE(g_desktop.wait_for_launches(1));
    // The fallback opens the item's parent folder, in canonical form, and not the item itself.
    EXPECT_THAT(g_desktop.launched(), ::testing::ElementsAre(std::filesystem::canonical(data / "models").string()));
}

// A missing argument, or one of the wrong JSON type, gets an error that names both the argument
// and the command.
TEST(PluginArguments, AMissingOrMistypedArgumentIsNamed)
{
    test_support::TempDir temp;
    RunningApp app(RunningApp::Shell::Headless, temp.path());
    struct Case {
        const char* command;
        json args;
        const char* argument;
    };
    const Case cases[] = {
        {"opener.open_url", json::object(), "url"},
        {"opener.reveal_item_in_dir", {{"path", 7}}, "path"},
        {"fs.read_file", json::object(), "path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_THAT(error_of(app.call(c.command, c.args)),
                    HasSubstr("invalid args `" + std::string(c.argument) + "` for command `" + c.command + "`"));
    }
}

// No dialog has run in this app, so every path is refused. That includes an existing file, the
// same file through ".", a system file, a folder, and the empty path.
TEST(FsPlugin, RefusesEveryPathTheDialogDidNotReturn)
{
    test_support::TempDir temp;
    auto report = write_bytes(temp.path() / "report.pdf", "%PDF-1.7");
    RunningApp app(RunningApp::Shell::Headless, temp.path());
    const std::string paths[] = {report.string(), (temp.path() / "." / "report.pdf").string(), "/etc/passwd", temp.path().string(), ""};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto answer = app.call("fs.read_file", {{"path", path}});
        // Even a refusal is sent as NDJSON, which is where error_of finds the error line.
        EXPECT_EQ(answer.content_type, "application/x-ndjson");
        EXPECT_THAT(error_of(answer), HasSubstr("was not chosen in the file dialog during this run"));
    }
}

TEST(DialogPlugin, HeadlessSaysThatNoNativeDialogExists)
{
    test_support::TempDir temp;
    RunningApp app(RunningApp::Shell::Headless, temp.path());
    auto answer = app.call("dialog.open", {{"options", {{"multiple", false}}}});
    // The page's bridge falls back to the browser's picker on this text.
    EXPECT_THAT(error_of(answer), HasSubstr("no native dialog"));
}

// The native dialog, shown by the real window host on an Xvfb display. The test plays the user
// from the main-loop thread: it finds the chooser among GTK's toplevels and answers it.
class NativeDialog : public OnVirtualDisplay {
protected:
    // Waits for the chooser that dialog.open shows; called off the main-loop thread.
    static GtkFileChooserDialog* wait_for_chooser(const RunningApp& app)
    {
        // Up to 500 tries, 20 ms apart, which is about ten seconds at most. GTK windows are only
        // looked at on the main-loop thread.
        for (int attempt = 0; attempt < 500; ++attempt) {
            GtkFileChooserDialog* found = nullptr;
            app.on_main_loop([&] {
                GList* toplevels = gtk_window_list_toplevels();
                // If several visible choosers are open, the last one in the list is taken.
                for (GList* at = toplevels; at; at = at->next)
                    if (GTK_IS_FILE_CHOOSER_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data)))
                        found = GTK_FILE_CHOOSER_DIALOG(at->data);
                // g_list_free frees only the list; the windows in it are left alone.
                g_list_free(toplevels);
            });
            if (found)
                return found;
            std::this_thread::sleep_for(20ms);
        }
        return nullptr;
    }

    // Sets the file, waits until the chooser reports it as selected, then accepts the dialog.
    // After 500 tries it accepts anyway, and the test's check on the answer then fails.
    static void choose(const RunningApp& app, GtkFileChooserDialog* chooser, const std::filesystem::path& path)
    {
        app.on_main_loop([&] { gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path.c_str()); });
        // The chooser loads the folder before it selects the file.
        for (int attempt = 0; attempt < 500; ++attempt) {
            bool selected = false;
            app.on_main_loop([&] {
                gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                // get_filename returns null while nothing is selected. A non-null name is compared
                // as a path with the path the test wanted.
                selected = name && path == name;
                g_free(name);
            });
            if (selected)
                break;
            std::this_thread::sleep_for(20ms);
        }
        app.on_main_loop([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
    }
};

// A single-file choice with one filter, named PDF, for the pdf extension.
const json PDF_OPTIONS = {{"options", {{"multiple", false}, {"filters", {{{"name", "PDF"}, {"extensions", {"pdf"}}}}}}}};

TEST_F(NativeDialog, TheChosenFileAndOnlyItBecomesReadable)
{
    test_support::TempDir temp;
    // The length, 24, is given explicitly so that the embedded NUL does not end the string. The
    // NUL and 0xff bytes check that the file's bytes come back unchanged.
    const std::string bytes("%PDF-1.4\n\0\x01\xff binary tail", 24);
    auto report = write_bytes(temp.path() / "Report.PDF", bytes);
    auto other = write_bytes(temp.path() / "other.pdf", "%PDF-1.4");
    // The window host, with the data directory in a subfolder apart from the files that can be
    // chosen.
    RunningApp app(RunningApp::Shell::Window, temp.path() / "data");

    // dialog.open does not answer until the chooser is answered, so the call runs on another
    // thread while this one plays the user.
    auto pending = std::async(std::launch::async, [&] { return app.call("dialog.open", PDF_OPTIONS); });
    GtkFileChooserDialog* chooser = wait_for_chooser(app);
    ASSERT_NE(chooser, nullptr);
    // A failing ASSERT in this lambda returns only from the lambda, not from the test.
    app.on_main_loop([&] {
        // Over the reader's window, with the page's filter, which matches the extension in any case.
        GtkWindow* window = app.window();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), window);
        GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
        ASSERT_NE(filter, nullptr);
        EXPECT_STREQ(gtk_file_filter_get_name(filter), "PDF");
        // The filter matches .pdf in upper or lower case. A bare "pdf", with no dot, does not
        // match.
        for (auto [name, matches] : {std::pair{"Report.PDF", true}, {"paper.pdf", true}, {"notes.txt", false}, {"pdf", false}}) {
            GtkFileFilterInfo info{};
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = name;
            EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, matches) << name;
        }
    });
    choose(app, chooser, report);
    auto chosen = pending.get();
    // The answer carries the chosen file's path as the test gave it.
    EXPECT_EQ(chosen.last_line(), json({{"ok", report.string()}}));

    // Once chosen, the file is read back as raw octet-stream bytes, while another PDF in the same
    // folder is still refused.
    auto read = app.call("fs.read_file", {{"path", report.string()}});
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.content_type, "application/octet-stream");
    EXPECT_EQ(read.body, bytes);
    EXPECT_THAT(error_of(app.call("fs.read_file", {{"path", other.string()}})), HasSubstr("was not chosen in the file dialog"));
}

// Cancelling the chooser answers ok with null rather than an error.
TEST_F(NativeDialog, CancellingAnswersNull)
{
    test_support::TempDir temp;
    RunningApp app(RunningApp::Shell::Window, temp.path());
    auto pending = std::async(std::launch::async, [&] { return app.call("dialog.open", PDF_OPTIONS); });
    GtkFileChooserDialog* chooser = wait_for_chooser(app);
    ASSERT_NE(chooser, nullptr);
    app.on_main_loop([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL); });
    EXPECT_EQ(pending.get().last_line(), json({{"ok", nullptr}}));
}

TEST_F(NativeDialog, MalformedOptionsAreRefused)
{
    test_support::TempDir temp;
    RunningApp app(RunningApp::Shell::Window, temp.path());
    // These are refused: options that are a string, filters that are not a list, an extension that
    // is not a string, and multiple that is not a boolean.
    const json cases[] = {
        {{"options", "pdf"}},
        {{"options", {{"filters", "pdf"}}}},
        {{"options", {{"filters", {{{"name", "PDF"}, {"extensions", {1}}}}}}}},
        {{"options", {{"multiple", "no"}}}},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.dump());
        EXPECT_THAT(error_of(app.call("dialog.open", args)), HasSubstr("invalid args `options` for command `dialog.open`"));
    }
}

} // namespace
