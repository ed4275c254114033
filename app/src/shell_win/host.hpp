#pragma once
// What the window (window.cpp) and its WebView2 glue (webview.cpp) share. UI-thread state only,
// but for the window handle, which other threads use to post to it.

#include "bridge.hpp"
#include "runtime.hpp"
#include "webview2.hpp"

#include "app.hpp"

#include <memory>
#include <string>

namespace brelix::shell {

// Window messages of our own: a JSON message for the page (lParam: a new std::wstring, taken
// over by the window), and a request to end with an exit code (wParam).
inline constexpr UINT message_to_page = WM_APP + 1;
inline constexpr UINT message_exit = WM_APP + 2;

// Releases a COM reference exactly once.
template <class T>
struct ComRelease {
    void operator()(T* held) const noexcept { held->Release(); }
};
template <class T>
using ComRef = std::unique_ptr<T, ComRelease<T>>;

struct Host {
    std::shared_ptr<app::App> app;
    std::string token;
    std::string policy;
    std::string website_prefix;  // the website origin and "/"
    HWND window = nullptr;
    ComRef<webview2::ICoreWebView2Environment> environment;
    ComRef<webview2::ICoreWebView2Controller> controller;
    ComRef<webview2::ICoreWebView2> view;
};

// Starts the web view in the window; it shows the page once the runtime has made it. Failures
// later on end the window with a message (end_with_message). Fails with the runtime's text when
// it refuses at once.
Status start_web_view(Host& host, const WebViewRuntime& runtime);

// Fits the view to the window's client area, and tells it the window moved.
void fit_web_view(Host& host);
void web_view_moved(Host& host);

// Hands one JSON message to the page, on the UI thread.
void deliver_to_page(Host& host, const std::wstring& message);

// Closes the view before the window goes.
void close_web_view(Host& host);

// Runs a window operation the page asked for.
void run_window_op(Host& host, WindowOp op);

// Shows `text` in a message box over the window, then ends it with `exit_code`.
void end_with_message(Host& host, std::string_view text, int exit_code);

}  // namespace brelix::shell
