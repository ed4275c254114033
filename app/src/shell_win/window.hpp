#pragma once
// The launcher window on Windows: one frameless Win32 window, centred at 980 x 620 logical pixels
// and aware of each monitor's DPI, holding a WebView2 view of the compiled-in page with the
// bridge to the command layer (webview.cpp).

#include "app.hpp"

#include <brelix/result.hpp>

#include <memory>
#include <string>

namespace brelix::shell {

// Exit codes of brelix-launcher.exe besides 0 (the window closed, or a self-update restarted it)
// and 1 (start-up failed: the HTTP client or the window could not be made).
inline constexpr int exit_no_runtime = 3;       // the WebView2 Runtime is not installed
inline constexpr int exit_web_view_failed = 4;  // it is, but the view could not start or its process ended

// The texts a player sees when the window cannot show the page.
inline constexpr std::string_view no_runtime_text =
    "Brelix Launcher needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
    "computer.\n\nGet the Evergreen WebView2 Runtime from Microsoft at "
    "https://developer.microsoft.com/microsoft-edge/webview2/ (the Evergreen Bootstrapper), "
    "install it, then start Brelix Launcher again.";
inline constexpr std::string_view web_view_failed_text =
    "Brelix Launcher could not show its page: the WebView2 Runtime did not start (";
inline constexpr std::string_view page_stopped_text =
    "Brelix Launcher's page stopped unexpectedly (its WebView2 process ended).\n\n"
    "Start Brelix Launcher again.";

struct ShellConfig {
    std::string website_origin;  // "https://host": the news frame's only source
};

// Opens the window and runs its message loop until it closes or the application is asked to
// end (App::request_exit, set here). Answers the exit code. Fails with the reason when the
// window cannot be made.
Result<int> run_window(const std::shared_ptr<app::App>& app, const ShellConfig& config);

}  // namespace brelix::shell
