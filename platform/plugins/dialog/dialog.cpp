#include "platform/plugins/dialog/dialog.h"

#include "platform/ipc/args.h"
#include "platform/plugins/fs/fs.h"
#include "platform/window/window.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cctype>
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

struct Filter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenOptions {
    std::optional<std::string> title;
    bool multiple = false;
    bool directory = false;
    std::vector<Filter> filters;
};

Result<bool> optional_bool(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        return Err{fmt::format("`{}` must be a boolean", key)};
    return it->get<bool>();
}

Result<std::vector<Filter>> read_filters(const Json& object)
{
    auto it = object.find("filters");
    if (it == object.end() || it->is_null())
        return std::vector<Filter>{};
    if (!it->is_array())
        return Err{std::string("`filters` must be a list")};
    std::vector<Filter> filters;
    for (const Json& entry : *it) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("extensions")
            || !entry["extensions"].is_array())
            return Err{std::string("each filter must be {name: string, extensions: [string]}")};
        Filter filter{entry["name"].get<std::string>(), {}};
        for (const Json& extension : entry["extensions"]) {
            if (!extension.is_string())
                return Err{std::string("each filter must be {name: string, extensions: [string]}")};
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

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
    auto options = parse_options(*found);
    if (!options)
        return Err{invalid_args_text(invoke.command(), "options", options.error())};
    return options;
}

// GTK 3 file filters match patterns case-sensitively; "pdf" becomes "*.[pP][dD][fF]" so that
// "REPORT.PDF" is offered too. Glob characters in an extension are matched literally.
std::string extension_pattern(const std::string& extension)
{
    if (extension == "*")
        return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u))
            pattern += fmt::format("[{}{}]", static_cast<char>(std::tolower(u)), static_cast<char>(std::toupper(u)));
        else if (c == '*' || c == '?' || c == '[' || c == ']')
            pattern += fmt::format("[{}]", c);
        else
            pattern += c;
    }
    return pattern;
}

// One open dialog and the call it answers; freed when the dialog responds.
struct PendingOpen {
    Invoke invoke;
    std::shared_ptr<fs::ReadScope> scope;
    bool multiple;
};

Result<Json> chosen_paths(GtkFileChooser* chooser, bool multiple)
{
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* at = names; at; at = at->next) {
        auto* name = static_cast<char*>(at->data);
        paths.emplace_back(name);
        g_free(name);
    }
    g_slist_free(names);
    for (const auto& path : paths) {
        // The answer is JSON text; a name that is not UTF-8 could be neither sent nor sent back.
        if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) {
            gchar* shown = g_filename_display_name(path.c_str());
            std::string text = fmt::format(fmt::runtime(TEXT_NOT_UTF8), shown);
            g_free(shown);
            return Err{std::move(text)};
        }
    }
    if (multiple)
        return Json(paths);
    if (paths.empty())
        return Json(nullptr);
    return Json(paths.front());
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    std::unique_ptr<PendingOpen> pending(static_cast<PendingOpen*>(data));
    Result<Json> answer = Json(nullptr);
    if (response == GTK_RESPONSE_ACCEPT)
        answer = chosen_paths(GTK_FILE_CHOOSER(dialog), pending->multiple);
    if (!answer) {
        pending->invoke.reject(std::move(answer).error());
    } else {
        const Json& value = *answer;
        if (value.is_string())
            pending->scope->allow(value.get<std::string>());
        else if (value.is_array())
            for (const Json& path : value)
                pending->scope->allow(path.get<std::string>());
        pending->invoke.resolve(std::move(answer).value());
    }
    g_object_unref(dialog);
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
        GtkWindow* parent = nullptr;
        if (auto window = invoke.app().try_state<window::MainWindow>())
            parent = window->toplevel;
        std::string title = options.title.value_or(std::string(TEXT_DEFAULT_TITLE));
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.c_str(), parent,
            options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            std::string(TEXT_OPEN_BUTTON).c_str(), std::string(TEXT_CANCEL_BUTTON).c_str());
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
        for (const auto& filter : options.filters) {
            GtkFileFilter* gtk_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
            for (const auto& extension : filter.extensions)
                gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gtk_filter);
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        auto* pending = new PendingOpen{std::move(invoke), m_scope, options.multiple};
        g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    std::shared_ptr<fs::ReadScope> m_scope;
};

} // namespace

std::unique_ptr<Plugin> make_plugin() { return std::make_unique<DialogPlugin>(); }

} // namespace platform::dialog
