#include "platform/window/link_policy.h"

#include <gtest/gtest.h>

namespace {

using platform::window::decide_navigation;
using platform::window::LinkDecision;
using platform::window::Navigation;
using platform::window::NavigationKind;
using platform::window::origin_of;

constexpr std::string_view ORIGIN = "http://127.0.0.1:4711";
constexpr std::string_view LAUNCH_URL = "http://127.0.0.1:4711/launch?token=ab";

Navigation click(std::string_view uri, bool new_window = false)
{
    return {.uri = uri, .kind = NavigationKind::Link, .new_window = new_window, .mouse_button = 1};
}

TEST(LinkPolicy, DecidesWhereEachNavigationGoes)
{
    auto with = [](Navigation n, auto change) {
        change(n);
        return n;
    };
    struct Case {
        const char* name;
        Navigation navigation;
        LinkDecision expected;
    };
    const Case cases[] = {
        {"target _blank https", click("https://example.org/guide", true), LinkDecision::OpenExternally},
        {"Ctrl-click http", with(click("http://example.org/"), [](Navigation& n) { n.ctrl = true; }), LinkDecision::OpenExternally},
        {"Shift-click mailto", with(click("mailto:reader@example.org"), [](Navigation& n) { n.shift = true; }), LinkDecision::OpenExternally},
        {"target _blank tel", click("tel:+15551234567", true), LinkDecision::OpenExternally},
        {"scheme in capitals", click("HTTPS://example.org/", true), LinkDecision::OpenExternally},
        {"Meta held", with(click("https://example.org/", true), [](Navigation& n) { n.meta = true; }), LinkDecision::Ignore},
        {"Alt held", with(click("https://example.org/", true), [](Navigation& n) { n.alt = true; }), LinkDecision::Ignore},
        {"middle button", with(click("https://example.org/", true), [](Navigation& n) { n.mouse_button = 2; }), LinkDecision::Ignore},
        {"window.open without a click", {.uri = "https://example.org/", .new_window = true}, LinkDecision::Ignore},
        {"plain click leaves the origin", click("https://example.org/"), LinkDecision::Ignore},
        {"other scheme in a new window", click("ftp://example.org/file", true), LinkDecision::Ignore},
        {"file link with Ctrl", with(click("file:///etc/passwd"), [](Navigation& n) { n.ctrl = true; }), LinkDecision::Ignore},
        {"the launch", {.uri = LAUNCH_URL}, LinkDecision::Load},
        {"its redirect to the app page with the session", {.uri = "http://127.0.0.1:4711/index.html#session=ab", .redirect = true}, LinkDecision::Load},
        {"its redirect to the app page", {.uri = "http://127.0.0.1:4711/index.html", .redirect = true}, LinkDecision::Load},
        {"redirect to the app page with another fragment", {.uri = "http://127.0.0.1:4711/index.html#part", .redirect = true}, LinkDecision::Ignore},
        {"reload of the app page", {.uri = "http://127.0.0.1:4711/index.html", .kind = NavigationKind::Reload}, LinkDecision::Load},
        {"reload before the page dropped its fragment", {.uri = "http://127.0.0.1:4711/index.html#session=ab", .kind = NavigationKind::Reload}, LinkDecision::Load},
        {"link to the app page (an empty href)", click("http://127.0.0.1:4711/index.html"), LinkDecision::Ignore},
        {"relative link", click("http://127.0.0.1:4711/second.html"), LinkDecision::Ignore},
        {"link with a query", click("http://127.0.0.1:4711/index.html?x"), LinkDecision::Ignore},
        {"link to a fragment", click("http://127.0.0.1:4711/index.html#part"), LinkDecision::Ignore},
        {"script sets the location to the app page", {.uri = "http://127.0.0.1:4711/index.html"}, LinkDecision::Ignore},
        {"launch URL clicked", click(LAUNCH_URL), LinkDecision::Ignore},
        {"redirect elsewhere in the origin", {.uri = "http://127.0.0.1:4711/second.html", .redirect = true}, LinkDecision::Ignore},
        {"reload of another page", {.uri = "http://127.0.0.1:4711/second.html", .kind = NavigationKind::Reload}, LinkDecision::Ignore},
        {"form to the app page", {.uri = "http://127.0.0.1:4711/index.html", .kind = NavigationKind::Form}, LinkDecision::Ignore},
        {"back to the app page", {.uri = "http://127.0.0.1:4711/index.html", .kind = NavigationKind::BackForward}, LinkDecision::Ignore},
        {"own origin, no path", {.uri = "http://127.0.0.1:4711"}, LinkDecision::Ignore},
        {"own page in a new window", {.uri = "http://127.0.0.1:4711/index.html", .new_window = true}, LinkDecision::Ignore},
        {"longer port", {.uri = "http://127.0.0.1:47110/"}, LinkDecision::Ignore},
        {"host that begins like ours", {.uri = "http://127.0.0.1:4711.example.org/"}, LinkDecision::Ignore},
        {"ours as user info", {.uri = "http://127.0.0.1:4711@example.org/"}, LinkDecision::Ignore},
        {"same port, other host name", {.uri = "http://localhost:4711/"}, LinkDecision::Ignore},
        {"blank document", {.uri = "about:blank"}, LinkDecision::Ignore},
        {"own blob", {.uri = "blob:http://127.0.0.1:4711/5d1c"}, LinkDecision::Ignore},
        {"foreign blob", {.uri = "blob:https://example.org/5d1c"}, LinkDecision::Ignore},
        {"data document", {.uri = "data:text/html,<p>x</p>"}, LinkDecision::Ignore},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_navigation(c.navigation, LAUNCH_URL), c.expected) << c.name;
}

TEST(LinkPolicy, OriginOfTheLaunchUrl)
{
    EXPECT_EQ(origin_of("http://127.0.0.1:4711/launch?token=ab"), ORIGIN);
    EXPECT_EQ(origin_of("http://127.0.0.1:4711?token=ab"), ORIGIN);
    EXPECT_EQ(origin_of("mailto:reader@example.org"), "");
}

} // namespace
