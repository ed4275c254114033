#pragma once
// The launcher window: one undecorated GTK window holding a WebKitGTK view of the compiled-in
// page, with the bridge to the command layer.

#include "app.hpp"

#include <brelix/result.hpp>

#include <memory>
#include <string>

namespace brelix::shell {

struct ShellConfig {
    std::string website_origin;  // "https://host" (a test or demo build may add a port)
    // A PEM certificate the view accepts for the website's host only (test and demo builds,
    // whose website has no publicly trusted certificate); empty in a release.
    std::string website_certificate_pem;
};

// Opens the window and runs the event loop until the window closes or the application is
// asked to end (App::request_exit, set here). Answers the exit code. Fails with the reason
// when the display cannot be opened or the window cannot be built.
Result<int> run_window(const std::shared_ptr<app::App>& app, const ShellConfig& config);

}  // namespace brelix::shell
