// Real stand-ins for the desktop around the reader, for the window and plugin tests:
// - FakeDesktop: a desktop-entry handler registered as the default for http, https, mailto, tel and
//   folders, which records every URL or path the desktop hands it;
// - FakeFileManager: a D-Bus service on the session bus that answers
//   org.freedesktop.FileManager1.ShowItems and records the URIs;
// - VirtualDisplay: an Xvfb server on a free display, and OnVirtualDisplay, a test suite on one;
// - RunningApp: the platform's Builder with the three plugins, run on a thread of the fixture
//   (which becomes its main-loop thread), reached over real HTTP on loopback.
#pragma once

#include "platform/app_handle/app_handle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct _GtkWindow;

namespace test_desktop {

using namespace std::chrono_literals;

// Points GIO at a private set of desktop entries and defaults (XDG_DATA_HOME, XDG_DATA_DIRS,
// XDG_CONFIG_HOME). Install it before anything in the process asks GIO for an application: GIO
// reads the entries once.
class FakeDesktop {
public:
    static FakeDesktop& install();
    ~FakeDesktop();

    // What the handler was started with, in the order the starts wrote it (a URL, or the local
    // path of a folder).
    std::vector<std::string> launched() const;
    // Waits until at least `count` starts were recorded; false on timeout.
    bool wait_for_launches(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
    void clear() const;

private:
    FakeDesktop();
    std::filesystem::path m_root;
    std::filesystem::path m_record;
};

class FakeFileManager {
public:
    // Owns org.freedesktop.FileManager1 on the session bus until destroyed; nullptr (with `why_not`)
    // when there is no session bus or the name is taken.
    static std::unique_ptr<FakeFileManager> start(std::string& why_not);
    ~FakeFileManager();

    // The URIs of every ShowItems call so far, flattened in call order.
    std::vector<std::string> shown() const;

    struct State;

private:
    explicit FakeFileManager(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

class VirtualDisplay {
public:
    // Starts Xvfb on a display number it picks itself; nullptr (with `why_not`) when Xvfb is not
    // installed or does not come up.
    static std::unique_ptr<VirtualDisplay> start(std::string& why_not);
    ~VirtualDisplay();

    // ":<number>"
    const std::string& name() const { return m_name; }

private:
    VirtualDisplay(int pid, std::string name) : m_pid(pid), m_name(std::move(name)) {}
    int m_pid;
    std::string m_name;
};

// A test suite on a display of its own (DISPLAY points at it); every test is skipped when none
// could start.
class OnVirtualDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_display = VirtualDisplay::start(s_why_not);
        if (s_display)
            setenv("DISPLAY", s_display->name().c_str(), 1);
    }
    static void TearDownTestSuite() { s_display.reset(); }

    void SetUp() override
    {
        if (!s_display)
            GTEST_SKIP() << s_why_not;
    }

private:
    static inline std::unique_ptr<VirtualDisplay> s_display;
    static inline std::string s_why_not;
};

struct HttpAnswer {
    int status = 0;
    std::string content_type;
    std::string body;

    // The parsed last NDJSON line ({"ok":...} or {"error":...}); a null JSON when there is none.
    nlohmann::json last_line() const;
};

class RunningApp {
public:
    enum class Shell { Headless, Window };

    // Runs the real context of the reader (with `assets` in place of the UI's when given) and the
    // opener (whose data directory is `data_dir`), dialog and fs plugins. Window needs DISPLAY to
    // name a display.
    RunningApp(Shell shell, std::filesystem::path data_dir, std::optional<platform::EmbeddedAssets> assets = {});
    ~RunningApp();
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    const platform::AppHandle& app() const { return *m_app; }

    // POST /ipc/<name> with the session token.
    HttpAnswer call(std::string_view name, const nlohmann::json& args) const;

    // The reader's window among GTK's toplevels, found by its configured title; null when there is
    // none. Main-loop thread only.
    _GtkWindow* window() const;

    // Runs fn on the main-loop thread and waits for it to return.
    void on_main_loop(std::function<void()> fn) const;

private:
    std::optional<platform::AppHandle> m_app;
    std::string m_token;
    int m_port = 0;
    std::future<void> m_ended;
};

} // namespace test_desktop
