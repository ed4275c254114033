// brelix-launcher.exe: start-up, then the window until it closes.

#include "app.hpp"
#include "window.hpp"

#include <brelix/config.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    auto app = brelix::app::start_app(brelix::app::compiled_config());
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    const auto exit_code = brelix::shell::run_window(app.value(), {std::string(brelix::config::news_origin)});
    if (!exit_code) {
        std::fprintf(stderr, "Brelix Launcher failed to start: %s\n", exit_code.error().c_str());
        return 1;
    }
    // Nothing is saved at exit, and a long command's worker may still be running: end now
    // rather than wait for it or run static destructors under it.
    std::fflush(nullptr);
    std::_Exit(exit_code.value());
}
