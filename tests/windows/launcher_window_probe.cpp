// Starts brelix-launcher.exe under Wine, where no WebView2 Runtime is installed, and checks what
// a player would see: the window at 980 x 620, centred, without a caption or frame (read back
// from the screen as well as from the window), then the message naming the runtime and where to
// get it, and the launcher's exit code 3 once it is closed.
//
//   launcher_window_probe LAUNCHER.exe WORK_FOLDER
// Writes WORK_FOLDER\screen.bmp, the screen while the message shows.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Failed checks counted over the whole run; wmain turns any count above zero into exit status 1.
int failures = 0;

// A failed check is printed and counted but does not stop the run, so one run reports every check
// it reaches.
void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

// Walks the top-level windows and returns the first visible one that has this class and belongs to
// this process, or null. The lambda captures nothing, because EnumWindows takes a plain function
// pointer, so the search state travels through the LPARAM.
HWND find_owned(DWORD process, const wchar_t* type) {
    struct Search {
        DWORD process;
        const wchar_t* type;
        HWND found;
    } search{process, type, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            wchar_t name[64] = {};
            ::GetClassNameW(window, name, 64);
            if (owner == s.process && std::wcscmp(name, s.type) == 0 && ::IsWindowVisible(window)) {
                s.found = window;
                // FALSE ends the enumeration at the first match.
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A message box keeps its text in child windows. Their texts are joined in enumeration order with
// nothing between them, button labels included, so callers should search the result for a part and
// not compare the whole.
std::wstring dialog_text(HWND dialog) {
    std::wstring text;
    ::EnumChildWindows(
        dialog,
        [](HWND child, LPARAM data) -> BOOL {
            wchar_t buffer[2048] = {};
            ::GetWindowTextW(child, buffer, 2048);
            *reinterpret_cast<std::wstring*>(data) += buffer;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    return text;
}

// Copies the screen into a memory bitmap, reads it back as 24-bit pixels and writes them after the
// two BMP headers.
void save_screen(HDC screen, int width, int height, const std::wstring& path) {
    HDC memory = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
    ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    // A positive height means the rows run from the bottom up. 24-bit BI_RGB has no colour table,
    // so this header alone can stand in for a BITMAPINFO.
    BITMAPINFOHEADER info{sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    // BMP rows are padded to a multiple of 4 bytes: a width of 1366 gives 4098 bytes, rounded up
    // to 4100.
    const int stride = ((width * 3 + 3) / 4) * 4;
    std::vector<char> pixels(static_cast<std::size_t>(stride) * height);
    ::GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    // The pixels start right after both headers, at 14 + 40 = 54 bytes.
    BITMAPFILEHEADER file{0x4d42, 0, 0, 0, sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)};
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    if (FILE* out = ::_wfopen(path.c_str(), L"wb")) {
        std::fwrite(&file, sizeof file, 1, out);
        std::fwrite(&info, sizeof info, 1, out);
        std::fwrite(pixels.data(), 1, pixels.size(), out);
        std::fclose(out);
    }
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
}

}  // namespace

// Returns 2 when the probe could not be set up, 1 when a check failed and 0 when all passed.
int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: launcher_window_probe LAUNCHER.exe WORK_FOLDER\n");
        return 2;
    }
    // A launcher folder of its own: start-up makes the game folder beside the executable.
    const std::wstring folder = std::wstring(argv[2]) + L"\\launcher";
    ::CreateDirectoryW(argv[2], nullptr);
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring launcher = folder + L"\\brelix-launcher.exe";
    if (!::CopyFileW(argv[1], launcher.c_str(), FALSE)) {
        std::fprintf(stderr, "cannot copy the launcher\n");
        return 2;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to its command line, so it gets a mutable string; the quotes keep a
    // path with spaces as one argument.
    std::wstring command = L"\"" + launcher + L"\"";
    if (!::CreateProcessW(launcher.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                          &startup, &process)) {
        std::fprintf(stderr, "cannot start the launcher\n");
        return 2;
    }

    HWND window = nullptr;
    HWND message = nullptr;
    // Polls for at least 60 seconds (600 times 100 ms) and stops as soon as the message shows.
    for (int i = 0; i < 600 && !message; ++i) {
        ::Sleep(100);
        window = ::FindWindowW(L"BrelixLauncherWindow", nullptr);
        // #32770 is the system's window class for dialogs, message boxes included.
        message = find_owned(process.dwProcessId, L"#32770");
    }
    check(window != nullptr, "the launcher window opened");
    check(message != nullptr, "the no-runtime message appeared");
    if (window && message) {
        ::Sleep(500);  // let both finish drawing
        RECT frame{};
        ::GetWindowRect(window, &frame);
        const LONG style = ::GetWindowLongW(window, GWL_STYLE);
        check(frame.right - frame.left == 980 && frame.bottom - frame.top == 620, "the window is 980 x 620");
        // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so a plain border fails this check
        // too.
        check((style & WS_POPUP) && !(style & WS_CAPTION) && !(style & WS_THICKFRAME),
              "the window has no caption and no sizing frame");
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
        const RECT& work = monitor.rcWork;
        // The margins must match exactly: a work area 1024 wide leaves 22 on each side, while an
        // odd remainder could not pass.
        check(frame.left - work.left == work.right - frame.right && frame.top - work.top == work.bottom - frame.bottom,
              "the window is centred on the screen");

        // From the screen itself: the window's own colour reaches its very corners, and nothing
        // of it (no border, no shadowed frame) is drawn just outside.
        HDC screen = ::GetDC(nullptr);
        const COLORREF own = RGB(0x13, 0x29, 0x4b);
        // A RECT's right and bottom lie one past the last pixel, hence the - 1.
        const POINT inside[] = {{frame.left, frame.top},
                                {frame.right - 1, frame.top},
                                {frame.left, frame.bottom - 1},
                                {frame.right - 1, frame.bottom - 1}};
        bool corners = true;
        for (const POINT& p : inside) corners = corners && ::GetPixel(screen, p.x, p.y) == own;
        check(corners, "the screen shows the window's colour at its four corners");
        const POINT outside[] = {{frame.left - 2, frame.top + 10}, {frame.left + 10, frame.top - 2}};
        bool bare = true;
        for (const POINT& p : outside) bare = bare && ::GetPixel(screen, p.x, p.y) != own;
        check(bare, "the screen shows nothing of the window outside it");
        save_screen(screen, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN),
                    std::wstring(argv[2]) + L"\\screen.bmp");
        ::ReleaseDC(nullptr, screen);

        // The text has to be read before IDOK is posted, since that closes the dialog.
        const std::wstring text = dialog_text(message);
        check(text.find(L"Microsoft Edge WebView2 Runtime") != std::wstring::npos, "the message names the runtime");
        check(text.find(L"https://developer.microsoft.com/microsoft-edge/webview2/") != std::wstring::npos,
              "the message says where to get it");
        ::PostMessageW(message, WM_COMMAND, IDOK, 0);
    }
    DWORD exit_code = 0;
    const bool ended = ::WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
    check(ended, "the launcher ended after the message was closed");
    // 99 differs from the expected 3, so a forced end cannot pass for the launcher's own exit.
    if (!ended) ::TerminateProcess(process.hProcess, 99);
    ::GetExitCodeProcess(process.hProcess, &exit_code);
    std::printf("exit code %lu\n", exit_code);
    check(exit_code == 3, "the exit code is 3 (no WebView2 Runtime)");
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
