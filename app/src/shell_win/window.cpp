#include "window.hpp"

#include "host.hpp"
#include "window_config.hpp"

#include "platform/win32_text.hpp"

#include <objbase.h>

#include <atomic>

namespace brelix::shell {

namespace {

using app::platform::win32::widen;

constexpr const wchar_t* window_class = L"BrelixLauncherWindow";
// The page's title-bar colour, shown until the page has drawn.
constexpr COLORREF background = RGB(0x13, 0x29, 0x4b);

// Shared with App::request_exit, which a worker may call at any time, even after the loop.
struct LoopState {
    std::atomic<HWND> window{nullptr};
    std::atomic<int> exit_code{0};
};

// The outer size for `dpi`: the window has no frame, so it is the page's size, scaled.
SIZE scaled_size(UINT dpi) {
    return {::MulDiv(window_config::width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
            ::MulDiv(window_config::height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
}

// Centres the window on the work area of its monitor at that monitor's DPI.
void place_centred(HWND window) {
    const UINT dpi = ::GetDpiForWindow(window);
    const SIZE size = scaled_size(dpi ? dpi : USER_DEFAULT_SCREEN_DPI);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    const int x = work.left + (work.right - work.left - size.cx) / 2;
    const int y = work.top + (work.bottom - work.top - size.cy) / 2;
    ::SetWindowPos(window, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

Host* host_of(HWND window) { return reinterpret_cast<Host*>(::GetWindowLongPtrW(window, GWLP_USERDATA)); }

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    Host* host = host_of(window);
    switch (message) {
        case WM_NCCREATE:
            ::SetWindowLongPtrW(window, GWLP_USERDATA,
                                reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
            break;
        case WM_DPICHANGED: {
            // The system's suggestion keeps the window where the player dragged it, at the new scale.
            const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
            ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                           suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            if (host) fit_web_view(*host);
            return 0;
        case WM_MOVE:
            if (host) web_view_moved(*host);
            return 0;
        case WM_GETMINMAXINFO: break;
        case message_to_page: {
            const std::unique_ptr<std::wstring> text(reinterpret_cast<std::wstring*>(lparam));
            if (host) deliver_to_page(*host, *text);
            return 0;
        }
        case message_exit: {
            auto* loop = reinterpret_cast<LoopState*>(::GetPropW(window, L"BrelixLoop"));
            if (loop) loop->exit_code = static_cast<int>(wparam);
            ::DestroyWindow(window);
            return 0;
        }
        case WM_CLOSE: ::DestroyWindow(window); return 0;
        case WM_DESTROY: {
            if (host) close_web_view(*host);
            auto* loop = reinterpret_cast<LoopState*>(::RemovePropW(window, L"BrelixLoop"));
            if (loop) loop->window = nullptr;
            ::PostQuitMessage(loop ? loop->exit_code.load() : 0);
            return 0;
        }
        default: break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

Status register_class(HINSTANCE instance) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.style = CS_DROPSHADOW;
    type.lpfnWndProc = window_procedure;
    type.hInstance = instance;
    type.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    type.hIconSm = type.hIcon;
    type.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    type.hbrBackground = ::CreateSolidBrush(background);
    type.lpszClassName = window_class;
    if (!::RegisterClassExW(&type)) return fail(app::platform::win32::system_text(::GetLastError()));
    return {};
}

}  // namespace

void run_window_op(Host& host, WindowOp op) {
    switch (op) {
        case WindowOp::minimize: ::ShowWindow(host.window, SW_MINIMIZE); break;
        case WindowOp::close: ::PostMessageW(host.window, WM_CLOSE, 0, 0); break;
        case WindowOp::drag:
            // The press that asked for the drag is still held: hand it to the system as a press on
            // a title bar, which moves the window until the button is let go.
            if (::GetKeyState(VK_LBUTTON) < 0) {
                ::ReleaseCapture();
                ::SendMessageW(host.window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
            }
            break;
    }
}

void end_with_message(Host& host, std::string_view text, int exit_code) {
    ::MessageBoxW(host.window, widen(text).c_str(), widen(window_config::product_name).c_str(),
                  MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    ::PostMessageW(host.window, message_exit, static_cast<WPARAM>(exit_code), 0);
}

Result<int> run_window(const std::shared_ptr<app::App>& app, const ShellConfig& config) {
    // The manifest asks for per-monitor DPI awareness; this holds where it was not read.
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return fail("COM did not start");

    Host host;
    host.app = app;
    host.policy = content_security_policy(config.website_origin, "'none'");
    host.website_prefix = config.website_origin + "/";
    auto token = new_token();
    if (!token) return fail(token.error());
    host.token = std::move(token).value();

    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    if (auto registered = register_class(instance); !registered) return fail(registered.error());
    auto loop = std::make_shared<LoopState>();
    // No caption and no sizing frame: the page draws its own title bar.
    host.window = ::CreateWindowExW(WS_EX_APPWINDOW, window_class, widen(window_config::title).c_str(),
                                    WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN, 0, 0,
                                    window_config::width, window_config::height, nullptr, nullptr, instance, &host);
    if (!host.window) return fail(app::platform::win32::system_text(::GetLastError()));
    ::SetPropW(host.window, L"BrelixLoop", loop.get());
    loop->window = host.window;
    place_centred(host.window);
    ::ShowWindow(host.window, SW_SHOW);
    ::UpdateWindow(host.window);

    app->request_exit = [loop](int code) {
        const HWND window = loop->window.load();
        if (!window || !::PostMessageW(window, message_exit, static_cast<WPARAM>(code), 0)) std::_Exit(code);
    };

    auto runtime = find_webview_runtime(app->launcher_dir);
    if (!runtime)
        end_with_message(host, no_runtime_text, exit_no_runtime);
    else if (auto started = start_web_view(host, *runtime); !started)
        end_with_message(host, std::string(web_view_failed_text) + started.error() + ").", exit_web_view_failed);

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

}  // namespace brelix::shell
