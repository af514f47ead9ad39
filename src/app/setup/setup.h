// The setup hook: run once at start-up on the main-loop thread, after the window exists and before
// any command is dispatched. It takes the data folder (refusing one that another user owns or can
// write, and making it owner-only), opens the store, sets up the application log, opens the prompt
// transcript, fixes the path of the key file and registers the managed state the commands use.
#pragma once

#include "platform/app_handle/app_handle.h"
#include "platform/base/result.h"

namespace app::setup {

// Fails start-up when the data folder is refused or the store cannot be opened (nothing is logged
// then), or when a process logger is already installed ("failed to set logger").
platform::Status<> setup_app(const platform::AppHandle& app);

} // namespace app::setup
