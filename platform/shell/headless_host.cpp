/*
 * A shell without a window; a start failure is shown nowhere here, only written out by the caller.
 */
#include "platform/shell/shell.h"

namespace platform {

namespace {

class HeadlessHost final : public Shell {
public:
    ShellKind kind() const override { return ShellKind::Headless; }
    void show_start_failure(const std::string&) override {}
};

} // namespace

std::unique_ptr<Shell> open_headless_host(const AppHandle& app)
{
    // With no window to close, SIGINT or SIGTERM is how the loop gets told to quit.
    app.main_loop().quit_on_signals();
    return std::make_unique<HeadlessHost>();
}

} // namespace platform
