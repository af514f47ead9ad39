// Where a navigation of the web view may go. The view stays on the loopback origin that served the
// launch URL; a link that leaves the reader opens in the desktop's handler when it is clicked the
// way browsers open a link elsewhere (a primary-button click, neither Meta nor Alt held, on an
// http, https, mailto or tel link that targets a new window or is clicked with Ctrl or Shift).
// Anything else that would leave the origin is dropped. Pure logic, any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::window {

enum class LinkDecision {
    Load,           // the view goes there (a new-window request is loaded in the one view)
    OpenExternally, // the desktop's default handler opens the URL; the view stays
    Ignore,         // nothing happens
};

struct Navigation {
    std::string_view uri;
    bool new_window = false; // target "_blank", window.open()
    unsigned mouse_button = 0; // 0: not a click; 1: the primary button
    bool ctrl = false;
    bool shift = false;
    bool meta = false;
    bool alt = false;
};

// "scheme://authority" of an absolute URL ("http://127.0.0.1:4711" of the launch URL); empty when
// `url` has no authority.
std::string origin_of(std::string_view url);

LinkDecision decide_navigation(const Navigation& navigation, std::string_view origin);

} // namespace platform::window
