/*
 * Test fixtures for running the desktop application. FakeDesktop points the XDG data and config
 * folders at a temporary folder where a recorder script is the default handler for web, mail and
 * phone links and for folders, so every launch lands in a file. FakeFileManager owns the
 * FileManager1 name on the session D-Bus and records the URIs of ShowItems calls. VirtualDisplay
 * starts Xvfb, and RunningApp runs the application on one long-lived thread and drives it over its
 * local HTTP IPC. The start functions return null and put the reason in why_not when they cannot
 * start.
 */
#include "tests/desktop_fixture/desktop_fixture.h"

#include "config/app_context.h"
#include "platform/builder/builder.h"
#include "platform/plugins/dialog/dialog.h"
#include "platform/plugins/fs/fs.h"
#include "platform/plugins/opener/opener.h"
#include "platform/window/window.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace test_desktop {

namespace {

// Limits on how long to wait for Xvfb's display number, for the application's setup hook, and for
// a single IPC reply.
constexpr auto XVFB_START_TIMEOUT = 15s;
constexpr auto APP_START_TIMEOUT = 30s;
constexpr auto CALL_TIMEOUT = 60s;

void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

} // namespace

// FakeDesktop

FakeDesktop& FakeDesktop::install()
{
    // One instance per process: the environment is changed on first use, and the folder is removed
    // at exit.
    static FakeDesktop desktop;
    return desktop;
}

FakeDesktop::FakeDesktop()
{
    // mkdtemp replaces the XXXXXX in place, and pattern then holds the created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorel-desktop-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    m_record = m_root / "launched.txt";
    auto recorder = m_root / "record";
    // The script appends each argument as its own line; with Exec's %u, each launch writes its URL
    // or path.
    write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + m_record.string() + "'; done\n");
    // The script needs execute permission to run as the handler.
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    write_file(m_root / "data/applications/quorel-test-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Quorel test recorder\nExec=" + recorder.string()
                   + " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                     "x-scheme-handler/tel;inode/directory;\n");
    // Every listed type maps to the recorder's desktop entry.
    std::string defaults = "[Default Applications]\n";
    for (const char* type : {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                             "x-scheme-handler/tel", "inode/directory"})
        defaults += std::string(type) + "=quorel-test-recorder.desktop\n";
    write_file(m_root / "config/mimeapps.list", defaults);
    setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
    // The system folders stay behind the private one: GTK finds its icons and MIME data there.
    const char* system_dirs = std::getenv("XDG_DATA_DIRS");
    std::string data_dirs = (m_root / "data").string() + ":" + (system_dirs && *system_dirs ? system_dirs : "/usr/local/share:/usr/share");
    setenv("XDG_DATA_DIRS", data_dirs.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
    // Both config variables point at the private folder, so no system mimeapps.list can override
    // these defaults.
    setenv("XDG_CONFIG_DIRS", (m_root / "config").c_str(), 1);
}

FakeDesktop::~FakeDesktop()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

std::vector<std::string> FakeDesktop::launched() const
{
    std::vector<std::string> lines;
    // When nothing has been launched or clear removed the file, the stream fails to open and the
    // list is empty.
    std::ifstream in(m_record);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Rereads the record every 20 ms; returns false once the deadline has passed with fewer than count
// lines.
bool FakeDesktop::wait_for_launches(std::size_t count, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (launched().size() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Removing a missing file is not an error, so clear can be called at any time.
void FakeDesktop::clear() const { std::filesystem::remove(m_record); }

// FakeFileManager

struct FakeFileManager::State {
    mutable std::mutex mutex;
    std::vector<std::string> shown;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::thread thread;
};

namespace {

constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_XML = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// Runs on the loop thread. It answers UnknownMethod for anything but ShowItems and otherwise
// copies each URI into shown, then returns an empty reply.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    auto* state = static_cast<FakeFileManager::State*>(data);
    if (std::string_view(method) != "ShowItems") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    GVariantIter* uris = nullptr;
    const gchar* startup_id = nullptr;
    // "(as&s)" yields an iterator over the URI array, which is freed below, and a borrowed startup
    // id.
    g_variant_get(parameters, "(as&s)", &uris, &startup_id);
    const gchar* uri = nullptr;
    {
        std::lock_guard lock(state->mutex);
        while (g_variant_iter_loop(uris, "&s", &uri))
            state->shown.emplace_back(uri);
    }
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Only method calls are handled; the interface has no properties.
const GDBusInterfaceVTable FILE_MANAGER_VTABLE = {on_method_call, nullptr, nullptr, {}};

// Frees the GError and returns its message, or "unknown error" when there is none.
std::string take_error(GError* error)
{
    std::string text = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

} // namespace

// The steps run in order: find the session bus, open a private connection, register the object,
// request the name, and only then start the loop thread.
std::unique_ptr<FakeFileManager> FakeFileManager::start(std::string& why_not)
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        why_not = "no D-Bus session bus (run the tests under dbus-run-session): " + take_error(error);
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    state->connection = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    // Created before the first failure check, so every early return destroys it, and with it
    // whatever State already holds.
    auto manager = std::unique_ptr<FakeFileManager>(new FakeFileManager(state));
    if (!state->connection) {
        why_not = "cannot connect to the session bus: " + take_error(error);
        return nullptr;
    }
    state->node = g_dbus_node_info_new_for_xml(FILE_MANAGER_XML, nullptr);
    // Method calls are dispatched in the context that is the thread default at registration.
    g_main_context_push_thread_default(state->context);
    state->registration = g_dbus_connection_register_object(state->connection, "/org/freedesktop/FileManager1",
                                                            state->node->interfaces[0], &FILE_MANAGER_VTABLE,
                                                            state.get(), nullptr, &error);
    g_main_context_pop_thread_default(state->context);
    if (!state->registration) {
        why_not = "cannot register the file manager object: " + take_error(error);
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", FILE_MANAGER_NAME, 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        why_not = "RequestName failed: " + take_error(error);
        return nullptr;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Under the D-Bus specification, a reply of 1 means this connection became the name's primary
    // owner.
    if (result != 1) {
        why_not = "org.freedesktop.FileManager1 is already owned on this bus";
        return nullptr;
    }
    // The thread holds a raw pointer to State; the destructor joins the thread before State can
    // go.
    state->thread = std::thread([state = state.get()] {
        g_main_context_push_thread_default(state->context);
        g_main_loop_run(state->loop);
        g_main_context_pop_thread_default(state->context);
    });
    return manager;
}

FakeFileManager::FakeFileManager(std::shared_ptr<State> state) : m_state(std::move(state)) {}

// The name is released and the object unregistered before the loop stops, and the connection is
// closed only after the thread has joined. The loop and context are freed unconditionally, since
// start creates both before the manager exists.
FakeFileManager::~FakeFileManager()
{
    if (m_state->connection) {
        // Released before the connection closes, so that the next caller finds no owner at once.
        GVariant* reply = g_dbus_connection_call_sync(m_state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", FILE_MANAGER_NAME),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        if (m_state->registration)
            g_dbus_connection_unregister_object(m_state->connection, m_state->registration);
    }
    if (m_state->thread.joinable()) {
        g_main_loop_quit(m_state->loop);
        m_state->thread.join();
    }
    if (m_state->connection) {
        g_dbus_connection_close_sync(m_state->connection, nullptr, nullptr);
        g_object_unref(m_state->connection);
    }
    if (m_state->node)
        g_dbus_node_info_unref(m_state->node);
    g_main_loop_unref(m_state->loop);
    g_main_context_unref(m_state->context);
}

std::vector<std::string> FakeFileManager::shown() const
{
    // Returns a copy taken under the lock, so callers never see the vector change.
    std::lock_guard lock(m_state->mutex);
    return m_state->shown;
}

// VirtualDisplay

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(std::string& why_not)
{
    // Xvfb's -displayfd writes the chosen display number and a newline to the pipe's write end.
    int fds[2];
    if (pipe(fds) != 0) {
        why_not = "pipe failed";
        return nullptr;
    }
    // Close-on-exec keeps the read end out of Xvfb; the write end must stay open in the child so
    // Xvfb can use it.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string fd = std::to_string(fds[1]);
    pid_t pid = fork();
    if (pid == 0) {
        // Xvfb goes when the test process goes, even when that one aborts.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr);
        // 127 marks a failed exec, and the parent reports it as Xvfb not being installed.
        _exit(127);
    }
    // With the parent's write end closed, read sees end of file if Xvfb exits without writing.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        why_not = "fork failed";
        return nullptr;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + XVFB_START_TIMEOUT;
    // Reads one byte at a time, polling every 100 ms, until a newline, end of file or the
    // deadline; for example, "99\n" gives display ":99".
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fds[0], POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    // Without a number, Xvfb is terminated and reaped so that its exit status can tell why.
    if (number.empty()) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        why_not = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "Xvfb is not installed" : "Xvfb did not report a display";
        return nullptr;
    }
    return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(pid, ":" + number));
}

// Terminates Xvfb and reaps it, so no zombie is left behind.
VirtualDisplay::~VirtualDisplay()
{
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
}

// HttpAnswer

nlohmann::json HttpAnswer::last_line() const
{
    // Takes the last non-empty line of the body; with exceptions turned off, nlohmann's parse
    // returns a discarded value for text that is not JSON.
    std::istringstream lines(body);
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty())
            last = line;
    return nlohmann::json::parse(last, nullptr, false);
}

// RunningApp

namespace {

// WebKit binds itself to the first thread that uses it, so every application of the process runs
// on this one thread, one after the other. The thread never ends: WebKit's clean-up at the end of
// its main thread waits for that thread's run loop, which then no longer runs, and hangs the exit.
class AppThread {
public:
    static AppThread& instance()
    {
        // Allocated and never deleted, so the mutex and queue stay valid for the detached thread
        // through process exit.
        static AppThread* thread = new AppThread;
        return *thread;
    }

    std::future<void> run(std::function<void()> job)
    {
        // The packaged_task sits in a shared_ptr because std::function needs a copyable callable;
        // the future reports when the job ends, or its exception.
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
        auto done = task->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back([task] { (*task)(); });
        }
        m_changed.notify_one();
        return done;
    }

private:
    AppThread() { std::thread([this] { loop(); }).detach(); }

    // Jobs run one at a time in the order queued; each runs outside the lock, so run() can queue
    // more while it works.
    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return !m_jobs.empty(); });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
};

} // namespace

RunningApp::RunningApp(Shell shell, std::filesystem::path data_dir, std::optional<platform::EmbeddedAssets> assets)
{
    // The promise is answered by whichever comes first: the setup hook with the app handle, or the
    // end of the run with nullopt.
    auto ready = std::make_shared<std::promise<std::optional<platform::AppHandle>>>();
    auto started = ready->get_future();
    m_ended = AppThread::instance().run([shell, data_dir, assets, ready] {
        platform::Builder builder;
        // The opener plugin gets a callback that always answers with the test's data folder.
        builder.plugin(platform::opener::make_plugin([data_dir](const platform::AppHandle&) { return data_dir; }))
            .plugin(platform::dialog::make_plugin())
            .plugin(platform::fs::make_plugin())
            .setup([ready](const platform::AppHandle& app) {
                ready->set_value(app);
                return platform::Status<>(platform::ok_unit);
            });
        // Only the Window shell opens a window host.
        if (shell == Shell::Window)
            builder.window_host(platform::window::open_window_host);
        // Blocks for as long as the application's main loop runs.
        auto ran = builder.run(config::build_app_context(assets.value_or(config::embedded_assets())));
        try {
            ready->set_value(std::nullopt);
        } catch (const std::future_error&) {
            // The setup hook had answered: the application ran.
        }
        if (!ran)
            std::fprintf(stderr, "application failed: %s\n", ran.error().c_str());
    });
    // A timeout or a nullopt handle means no application to drive: the constructor waits for the
    // job to end and then throws.
    if (started.wait_for(APP_START_TIMEOUT) != std::future_status::ready || !(m_app = started.get())) {
        m_ended.wait();
        throw std::runtime_error("the application did not start");
    }
    const std::string& url = m_app->launch_url(); // http://127.0.0.1:<port>/launch?token=<token>
    auto port_at = url.rfind(':') + 1;
    m_port = std::stoi(url.substr(port_at, url.find('/', port_at) - port_at));
    // 6 is the length of "token=", so m_token is everything after it ("abc" in the example above).
    m_token = url.substr(url.find("token=") + 6);
}

RunningApp::~RunningApp()
{
    // Quitting the main loop lets builder.run return; waiting on m_ended keeps the next app from
    // starting on the app thread until this one has finished.
    m_app->main_loop().quit();
    m_ended.wait();
}

GtkWindow* RunningApp::window() const
{
    // Looks for the toplevel whose title matches the first configured window's title, and returns
    // null when none does.
    const std::string& title = m_app->context().config.windows.front().title;
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* at = toplevels; at && !found; at = at->next) {
        const char* shown = gtk_window_get_title(GTK_WINDOW(at->data));
        if (shown && title == shown)
            found = GTK_WINDOW(at->data);
    }
    g_list_free(toplevels);
    return found;
}

HttpAnswer RunningApp::call(std::string_view name, const nlohmann::json& args) const
{
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(CALL_TIMEOUT);
    // POSTs the JSON arguments to /ipc/<name> with the launch token in the header; a failed
    // request gives an empty HttpAnswer.
    auto response = client.Post(("/ipc/" + std::string(name)).c_str(), {{"X-Quorel-Token", m_token}}, args.dump(),
                                "application/json");
    if (!response)
        return {};
    return {response->status, response->get_header_value("Content-Type"), response->body};
}

void RunningApp::on_main_loop(std::function<void()> fn) const
{
    std::promise<void> done;
    // The job captures by reference, which holds because this call blocks until done is set after
    // fn has run on the main loop.
    m_app->main_loop().dispatch([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace test_desktop
