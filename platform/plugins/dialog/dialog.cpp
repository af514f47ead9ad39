/*
 * Serves "open" for the dialog plugin. It refuses in any shell but the window shell, then parses
 * the call's options into OpenOptions and shows window::choose_files. The callback checks that
 * each chosen name is UTF-8, shapes the answer as a list, a string or null, and adds each path to
 * the ReadScope before resolving. That scope comes from fs::read_scope(app), the same call the fs
 * plugin uses, which is how a chosen file becomes readable by fs.read_file.
 */
#include "platform/plugins/dialog/dialog.h"

#include "platform/ipc/args.h"
#include "platform/plugins/fs/fs.h"
#include "platform/window/window.h"

#include <fmt/format.h>
#include <glib.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::dialog {

namespace {

// The user-facing texts of this module. The page's bridge recognises "no native dialog".
constexpr std::string_view TEXT_NO_NATIVE_DIALOG = "dialog.open: no native dialog exists when the reader runs without a window";
constexpr std::string_view TEXT_DEFAULT_TITLE = "Open File";
constexpr std::string_view TEXT_OPEN_BUTTON = "_Open";
constexpr std::string_view TEXT_CANCEL_BUTTON = "_Cancel";
constexpr std::string_view TEXT_NOT_UTF8 = "dialog.open: the name of the chosen file \"{}\" is not valid UTF-8";

struct OpenOptions {
    std::optional<std::string> title;
    bool multiple = false;
    bool directory = false;
    std::vector<window::FileFilter> filters;
};

// An absent or null key counts as false. Any other non-boolean value is an error that names the
// key.
Result<bool> optional_bool(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        return Err{fmt::format("`{}` must be a boolean", key)};
    return it->get<bool>();
}

// An absent or null list means no filters. One malformed entry or one non-string extension rejects
// the whole list, never a part of it.
Result<std::vector<window::FileFilter>> read_filters(const Json& object)
{
    auto it = object.find("filters");
    if (it == object.end() || it->is_null())
        return std::vector<window::FileFilter>{};
    if (!it->is_array())
        return Err{std::string("`filters` must be a list")};
    std::vector<window::FileFilter> filters;
    for (const Json& entry : *it) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("extensions")
            || !entry["extensions"].is_array())
            return Err{std::string("each filter must be {name: string, extensions: [string]}")};
        window::FileFilter filter{entry["name"].get<std::string>(), {}};
        for (const Json& extension : entry["extensions"]) {
            if (!extension.is_string())
                return Err{std::string("each filter must be {name: string, extensions: [string]}")};
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

// A null pointer or a JSON null gives the defaults: no title, one file, files rather than folders,
// and no filters.
Result<OpenOptions> parse_options(const Json* value)
{
    OpenOptions options;
    if (!value || value->is_null())
        return options;
    if (!value->is_object())
        return Err{std::string("expected a map of dialog options")};
    if (auto it = value->find("title"); it != value->end() && !it->is_null()) {
        if (!it->is_string())
            return Err{std::string("`title` must be a string")};
        options.title = it->get<std::string>();
    }
    options.multiple = TRY(optional_bool(*value, "multiple"));
    options.directory = TRY(optional_bool(*value, "directory"));
    options.filters = TRY(read_filters(*value));
    return options;
}

Result<OpenOptions> read_options(const Invoke& invoke)
{
    auto found = find_arg(invoke, "options");
    if (!found)
        return Err{invalid_args_text(invoke.command(), "options", found.error())};
    // A call without "options" reaches parse_options as a null pointer and gets the defaults. Both
    // kinds of failure are wrapped with the command and argument name.
    auto options = parse_options(*found ? &**found : nullptr);
    if (!options)
        return Err{invalid_args_text(invoke.command(), "options", options.error())};
    return options;
}

// The answer is JSON text; a name that is not UTF-8 could be neither sent nor sent back.
Result<Json> chosen_paths(const std::vector<std::string>& paths, bool multiple)
{
    for (const auto& path : paths) {
        // A single name that is not UTF-8 rejects the whole answer. The message shows GLib's
        // displayable form of the name, which must be released with g_free.
        if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) {
            gchar* shown = g_filename_display_name(path.c_str());
            std::string text = fmt::format(fmt::runtime(TEXT_NOT_UTF8), shown);
            g_free(shown);
            return Err{std::move(text)};
        }
    }
    // With `multiple` the answer is always a list, even an empty one or one of a single path.
    // Otherwise it is the first path, or null when there is none.
    if (multiple)
        return Json(paths);
    if (paths.empty())
        return Json(nullptr);
    return Json(paths.front());
}

void answer(Invoke& invoke, fs::ReadScope& scope, Result<Json> chosen)
{
    // A rejected answer adds nothing to the scope.
    if (!chosen) {
        invoke.reject(std::move(chosen).error());
        return;
    }
    const Json& value = *chosen;
    // Paths are allowed before resolve, so a read the page sends once it has the answer already
    // finds its path in the scope.
    if (value.is_string())
        scope.allow(value.get<std::string>());
    else if (value.is_array())
        for (const Json& path : value)
            scope.allow(path.get<std::string>());
    invoke.resolve(std::move(chosen).value());
}

class DialogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }

    Status<> initialize(const AppHandle& app) override
    {
        m_scope = fs::read_scope(app);
        return ok_unit;
    }

    bool handle(std::string_view command, Invoke invoke) override
    {
        // Returns false for any command but "open". True means the call has been answered or will
        // be.
        if (command != "open")
            return false;
        if (invoke.app().shell_kind() != ShellKind::Window) {
            invoke.reject(std::string(TEXT_NO_NATIVE_DIALOG));
            return true;
        }
        auto options = read_options(invoke);
        if (!options) {
            invoke.reject(std::move(options).error());
            return true;
        }
        show(std::move(invoke), *options);
        return true;
    }

private:
    void show(Invoke invoke, const OpenOptions& options)
    {
        window::FileDialog dialog{
            .title = options.title.value_or(std::string(TEXT_DEFAULT_TITLE)),
            .accept_label = std::string(TEXT_OPEN_BUTTON),
            .cancel_label = std::string(TEXT_CANCEL_BUTTON),
            .multiple = options.multiple,
            .directory = options.directory,
            .filters = options.filters,
        };
        // The callback holds its own copies of invoke and the shared scope, so it can answer after
        // handle() has returned. When `paths` holds nothing, the answer is null.
        bool shown = window::choose_files(invoke.app(), dialog, [invoke, scope = m_scope, multiple = options.multiple](auto paths) mutable {
            answer(invoke, *scope, paths ? chosen_paths(*paths, multiple) : Result<Json>(Json(nullptr)));
        });
        // When choose_files shows no dialog, the callback never answers, so the call is rejected
        // here with the no-dialog text.
        if (!shown)
            invoke.reject(std::string(TEXT_NO_NATIVE_DIALOG));
    }

    // The ReadScope obtained through fs::read_scope at initialize(); answer() adds chosen paths to
    // it.
    std::shared_ptr<fs::ReadScope> m_scope;
};

} // namespace

std::unique_ptr<Plugin> make_plugin() { return std::make_unique<DialogPlugin>(); }

} // namespace platform::dialog
