// Where a navigation of the web view may go. The view shows the reader's page and nothing else: it
// loads the launch URL, follows its redirect to the app page and reloads that page; every other
// navigation, within the loopback origin or not, leaves the page as it is. A link that leaves the
// reader opens in the desktop's handler when it is clicked the way browsers open a link elsewhere
// (a primary-button click, neither Meta nor Alt held, on an http, https, mailto or tel link that
// targets a new window or is clicked with Ctrl or Shift). Pure logic, any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::window {

// The app page's path below the origin: where the launch URL redirects.
constexpr std::string_view APP_PAGE_PATH = "/index.html";
// What follows the app page's path in the launch redirect: "#session=<token>".
constexpr std::string_view SESSION_FRAGMENT = "#session=";

enum class LinkDecision {
    Load,           // the view goes there
    OpenExternally, // the desktop's default handler opens the URL; the view stays
    Ignore,         // nothing happens
};

// What started a navigation.
enum class NavigationKind { Link, Form, BackForward, Reload, Other };

struct Navigation {
    std::string_view uri;
    NavigationKind kind = NavigationKind::Other;
    bool redirect = false;     // a server's redirect of a load under way
    bool new_window = false;   // target "_blank", window.open()
    unsigned mouse_button = 0; // 0: not a click; 1: the primary button
    bool ctrl = false;
    bool shift = false;
    bool meta = false;
    bool alt = false;
};

// "scheme://authority" of an absolute URL ("http://127.0.0.1:4711" of the launch URL); empty when
// `url` has no authority.
std::string origin_of(std::string_view url);

// `launch_url` is the URL the view was opened with.
LinkDecision decide_navigation(const Navigation& navigation, std::string_view launch_url);

} // namespace platform::window
