#include "platform/window/link_policy.h"

#include <gtest/gtest.h>

namespace {

using platform::window::decide_navigation;
using platform::window::LinkDecision;
using platform::window::Navigation;
using platform::window::origin_of;

constexpr std::string_view ORIGIN = "http://127.0.0.1:4711";

Navigation click(std::string_view uri, bool new_window = false) { return {.uri = uri, .new_window = new_window, .mouse_button = 1}; }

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
        {"own page", click("http://127.0.0.1:4711/index.html"), LinkDecision::Load},
        {"own origin, no path", {.uri = "http://127.0.0.1:4711"}, LinkDecision::Load},
        {"launch redirect", {.uri = "http://127.0.0.1:4711/launch?token=ab"}, LinkDecision::Load},
        {"own page in a new window", {.uri = "http://127.0.0.1:4711/index.html", .new_window = true}, LinkDecision::Load},
        {"longer port", {.uri = "http://127.0.0.1:47110/"}, LinkDecision::Ignore},
        {"host that begins like ours", {.uri = "http://127.0.0.1:4711.example.org/"}, LinkDecision::Ignore},
        {"ours as user info", {.uri = "http://127.0.0.1:4711@example.org/"}, LinkDecision::Ignore},
        {"same port, other host name", {.uri = "http://localhost:4711/"}, LinkDecision::Ignore},
        {"blank frame", {.uri = "about:blank"}, LinkDecision::Load},
        {"own blob", {.uri = "blob:http://127.0.0.1:4711/5d1c"}, LinkDecision::Load},
        {"foreign blob", {.uri = "blob:https://example.org/5d1c"}, LinkDecision::Ignore},
        {"data document", {.uri = "data:text/html,<p>x</p>"}, LinkDecision::Ignore},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_navigation(c.navigation, ORIGIN), c.expected) << c.name;
}

TEST(LinkPolicy, OriginOfTheLaunchUrl)
{
    EXPECT_EQ(origin_of("http://127.0.0.1:4711/launch?token=ab"), ORIGIN);
    EXPECT_EQ(origin_of("http://127.0.0.1:4711?token=ab"), ORIGIN);
    EXPECT_EQ(origin_of("mailto:reader@example.org"), "");
}

} // namespace
