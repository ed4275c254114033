// brelix-launcher: start-up, then the window until it closes.

#include "app.hpp"
#include "window.hpp"

#include <brelix/config.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef BRELIX_SHELL_SITE_HEADER
#include BRELIX_SHELL_SITE_HEADER  // a test build's own website and patch server
#else
namespace brelix::shell::site {
constexpr std::string_view origin = config::news_origin;
constexpr std::string_view certificate_pem = config::website_cert_pem;
}  // namespace brelix::shell::site
#endif

int main() {
    auto start = brelix::app::compiled_config();
#ifdef BRELIX_SHELL_SITE_HEADER
    brelix::app::set_base_urls(start.http, brelix::shell::site::patch_url);
#endif
    auto app = brelix::app::start_app(start);
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    const brelix::shell::ShellConfig config{std::string(brelix::shell::site::origin),
                                            std::string(brelix::shell::site::certificate_pem)};
    const auto exit_code = brelix::shell::run_window(app.value(), config);
    if (!exit_code) {
        std::fprintf(stderr, "Brelix Launcher failed to start: %s\n", exit_code.error().c_str());
        return 1;
    }
    // Nothing is saved at exit, and a long command's worker may still be running: end now
    // rather than wait for it or run static destructors under it.
    std::fflush(nullptr);
    std::_Exit(exit_code.value());
}
