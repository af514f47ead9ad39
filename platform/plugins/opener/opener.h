// The shell opener: hands URLs to the desktop's default handler and shows items in the desktop's
// file manager, each only within its scope: URLs that the capability's opener URL scope allows
// (mailto:, tel:, http://, https://), items strictly inside the data directory. Knows nothing of
// what the URLs or items are. Any thread may call it; a call blocks until the desktop has taken
// (or refused) the request. The plugin runs its calls on the runtime's blocking pool.
#pragma once

#include "platform/ipc/ipc.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace platform::opener {

// Where the data directory is; the back end decides, anew on every call.
using DataDirProvider = std::function<std::filesystem::path(const AppHandle&)>;

// "opener.open_url" {url: string} → null; "opener.reveal_item_in_dir" {path: string} → null. Its
// initialize registers `data_dir` for reveal_item_in_dir.
std::unique_ptr<Plugin> make_plugin(DataDirProvider data_dir);

// Opens `url` with the desktop's default handler for its scheme when the capability's opener URL
// scope allows it; anything else is refused and nothing is started.
Status<> open_url(const AppHandle& app, std::string_view url);

// Shows an item in the file manager: its parent folder opens with the item selected
// (org.freedesktop.FileManager1.ShowItems on the session bus), or, when no file manager answers
// that call, the parent folder is opened with the default handler for folders. `path` is made
// absolute and its links resolved; unless it then names an existing item strictly inside the data
// directory (links resolved too), it is refused and nothing is opened.
Status<> reveal_item_in_dir(const AppHandle& app, const std::filesystem::path& path);

} // namespace platform::opener
