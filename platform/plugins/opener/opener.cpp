/*
 * Carries out the two opener calls through GIO and GDBus. A URL goes to the desktop's default
 * handler once the capability's opener scope has passed it. An item is first resolved and checked
 * against the data directory, then shown through the file manager's ShowItems call, with opening
 * its parent folder as the fallback. The plugin's initialize stores the data-directory provider as
 * managed state, which reveal_item_in_dir looks up by type on each call, so revealing works only
 * after the plugin has been initialized. Each command reads its one string argument and runs the
 * call on the runtime's blocking pool, answering the invoke from there.
 */
#include "platform/plugins/opener/opener.h"

#include "platform/ipc/args.h"
#include "platform/log/log.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>

namespace platform::opener {

namespace {

constexpr std::string_view LOG_TARGET = "quorel_pdf_lib::platform::opener";

// A file manager that is started by D-Bus activation may take a few seconds to answer.
constexpr int SHOW_ITEMS_TIMEOUT_MS = 10'000;

// The user-facing texts of this module.
constexpr std::string_view TEXT_URL_OUT_OF_SCOPE = "opener: \"{}\" is not within the opener's URL scope, so it is not opened";
constexpr std::string_view TEXT_URL_FAILED = "opener: cannot open \"{}\": {}";
constexpr std::string_view TEXT_CANNOT_REVEAL = "opener: cannot reveal \"{}\": {}";
constexpr std::string_view TEXT_DATA_DIR_MISSING = "opener: cannot reveal \"{}\": the data directory \"{}\" is not available: {}";
constexpr std::string_view TEXT_ITEM_OUT_OF_SCOPE = "opener: cannot reveal \"{}\": it is not inside the data directory";
constexpr std::string_view TEXT_NO_PLUGIN = "opener: cannot reveal \"{}\": the opener plugin is not registered";

// Managed state: where revealable items live, as the plugin was registered.
struct RevealScope {
    // Called with the AppHandle on every reveal, so the directory is looked up each time rather
    // than kept.
    DataDirProvider data_dir;
};

// Deleter so that a GError taken from a failed GLib call is freed on every return path.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

Status<> launch_default(const std::string& uri)
{
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
        ErrorPtr error(raw);
        // A failed launch may leave the GError unset, hence the fallback text.
        return Err{std::string(error ? error->message : "no handler answered")};
    }
    return ok_unit;
}

std::string file_uri(const std::filesystem::path& path)
{
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string result = uri ? uri : "";
    g_free(uri);
    return result;
}

Status<> show_items(const std::filesystem::path& item)
{
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (!bus) {
        ErrorPtr error(raw);
        return Err{std::string(error ? error->message : "no session bus")};
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", file_uri(item).c_str());
    // ShowItems takes an array of URIs and a startup id, here empty; the call waits up to
    // SHOW_ITEMS_TIMEOUT_MS for the file manager to answer.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, SHOW_ITEMS_TIMEOUT_MS,
        nullptr, &raw);
    // The connection is released before the reply is checked, so it is dropped on both outcomes.
    g_object_unref(bus);
    if (!reply) {
        ErrorPtr error(raw);
        return Err{std::string(error ? error->message : "no reply")};
    }
    g_variant_unref(reply);
    return ok_unit;
}

// The item `path` names, made absolute with links resolved, when it exists strictly inside
// `data_dir` (links resolved too).
Result<std::filesystem::path> revealable_item(const std::filesystem::path& path, const std::filesystem::path& data_dir)
{
    std::error_code error;
    auto item = std::filesystem::canonical(std::filesystem::absolute(path, error), error);
    if (error)
        return Err{fmt::format(fmt::runtime(TEXT_CANNOT_REVEAL), path.string(), error.message())};
    auto root = std::filesystem::canonical(data_dir, error);
    if (error)
        return Err{fmt::format(fmt::runtime(TEXT_DATA_DIR_MISSING), path.string(), data_dir.string(), error.message())};
    // The paths are compared component by component, not as strings: with root /d/data,
    // /d/data/a.pdf leaves root_end at root.end() and item_at on "a.pdf", while /d/database
    // differs at "database" and is refused.
    auto [root_end, item_at] = std::mismatch(root.begin(), root.end(), item.begin(), item.end());
    // The first test refuses an item outside the root, the second the root itself, which is what
    // makes the check strict.
    if (root_end != root.end() || item_at == item.end())
        return Err{fmt::format(fmt::runtime(TEXT_ITEM_OUT_OF_SCOPE), path.string())};
    return item;
}

} // namespace

Status<> open_url(const AppHandle& app, std::string_view url)
{
    // The scope is checked before anything is started, so a refused URL never reaches the desktop.
    if (!app.context().capability.opener_allows(url))
        return Err{fmt::format(fmt::runtime(TEXT_URL_OUT_OF_SCOPE), url)};
    // Copied because the GIO call needs a NUL-terminated string, which a string_view does not
    // promise.
    std::string uri(url);
    if (auto launched = launch_default(uri); !launched)
        return Err{fmt::format(fmt::runtime(TEXT_URL_FAILED), url, launched.error())};
    log::debug(LOG_TARGET, "opened {} with the default handler", url);
    return ok_unit;
}

Status<> reveal_item_in_dir(const AppHandle& app, const std::filesystem::path& path)
{
    // Null when the plugin's initialize never ran, since only it registers RevealScope.
    auto scope = app.try_state<RevealScope>();
    if (!scope)
        return Err{fmt::format(fmt::runtime(TEXT_NO_PLUGIN), path.string())};
    auto item = TRY(revealable_item(path, scope->data_dir(app)));
    auto shown = show_items(item);
    if (shown) {
        log::debug(LOG_TARGET, "file manager shows {}", item.string());
        return ok_unit;
    }
    log::debug(LOG_TARGET, "ShowItems failed ({}); opening the parent folder of {}", shown.error(), item.string());
    // The fallback opens the folder without selecting the item; its failure is reported with the
    // path as the caller gave it.
    if (auto opened = launch_default(file_uri(item.parent_path())); !opened)
        return Err{fmt::format(fmt::runtime(TEXT_CANNOT_REVEAL), path.string(), opened.error())};
    return ok_unit;
}

namespace {

// Both calls wait on the desktop (a process start, a D-Bus round trip), so they run on the
// blocking pool rather than on the main-loop thread.
class OpenerPlugin final : public Plugin {
public:
    explicit OpenerPlugin(DataDirProvider data_dir) : m_data_dir(std::move(data_dir)) {}

    std::string_view name() const override { return "opener"; }

    Status<> initialize(const AppHandle& app) override
    {
        // StateManager keeps the first RevealScope of the application; a later registration is
        // dropped.
        app.manage(std::make_shared<RevealScope>(RevealScope{m_data_dir}));
        return ok_unit;
    }

    bool handle(std::string_view command, Invoke invoke) override
    {
        if (command == "open_url")
            run_with_string(std::move(invoke), "url", [](const AppHandle& app, const std::string& url) { return open_url(app, url); });
        else if (command == "reveal_item_in_dir")
            run_with_string(std::move(invoke), "path", [](const AppHandle& app, const std::string& path) { return reveal_item_in_dir(app, path); });
        else
            return false;
        // True tells the caller that this plugin took the command, although its answer comes later
        // from the pool; false leaves other commands to other plugins.
        return true;
    }

private:
    template <class F>
    static void run_with_string(Invoke invoke, std::string_view arg, F action)
    {
        // When read_string fails, the invoke is rejected at once on the calling thread and no pool
        // work is queued.
        auto value = read_string(invoke, arg);
        if (!value) {
            invoke.reject(std::move(value).error());
            return;
        }
        // The invoke is captured by copy and the argument moved in; the returned future is
        // dropped, which the runtime allows without waiting, so the answer arrives only through
        // resolve or reject.
        invoke.app().runtime().spawn_blocking([invoke, value = std::move(value).value(), action] {
            auto done = action(invoke.app(), value);
            if (done)
                invoke.resolve(nullptr);
            else
                invoke.reject(std::move(done).error());
        });
    }

    DataDirProvider m_data_dir;
};

} // namespace

std::unique_ptr<Plugin> make_plugin(DataDirProvider data_dir) { return std::make_unique<OpenerPlugin>(std::move(data_dir)); }

} // namespace platform::opener
