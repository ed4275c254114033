// Where the WebView2 Runtime is, as Microsoft documents it for installers: an Evergreen runtime
// is installed when the value "pv" of its EdgeUpdate client key (machine-wide under
// WOW6432Node, or the player's own) holds a version other than 0.0.0.0; a fixed-version runtime
// is a folder the application ships and names itself. Not documented, and taken from how the
// runtime lays itself out: the key's "location" value is the folder that holds one folder per
// version, and each version's folder has EBWebView\<arch>\EmbeddedBrowserWebView.dll with the
// entry point CreateWebViewEnvironmentWithOptionsInternal (webview2.hpp).

#include "runtime.hpp"

#include "platform/win32_text.hpp"

namespace brelix::shell {

namespace {

using app::platform::win32::narrow;
using app::platform::win32::system_text;

constexpr const wchar_t* client_key = L"\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* runtime_dll = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";

std::wstring registry_text(HKEY root, const std::wstring& key, const wchar_t* value) {
    DWORD bytes = 0;
    if (::RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return {};
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    if (::RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) != ERROR_SUCCESS)
        return {};
    text.resize(::wcsnlen(text.c_str(), text.size()));
    return text;
}

bool is_file(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

Result<WebViewRuntime> find_webview_runtime(const std::filesystem::path& launcher_dir) {
    if (const auto loader = launcher_dir / L"WebView2Loader.dll"; is_file(loader)) {
        const auto fixed = launcher_dir / L"WebView2Runtime";
        return WebViewRuntime{WebViewRuntime::Kind::loader, loader, is_file(fixed / runtime_dll) ? fixed : L"", {}};
    }
    if (const auto fixed = launcher_dir / L"WebView2Runtime"; is_file(fixed / runtime_dll))
        return WebViewRuntime{WebViewRuntime::Kind::fixed, fixed / runtime_dll, fixed, {}};

    const struct {
        HKEY root;
        const wchar_t* prefix;
    } keys[] = {{HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node"},
                {HKEY_LOCAL_MACHINE, L"SOFTWARE"},
                {HKEY_CURRENT_USER, L"Software"}};
    for (const auto& key : keys) {
        const std::wstring name = std::wstring(key.prefix) + client_key;
        const std::wstring version = registry_text(key.root, name, L"pv");
        if (version.empty() || version == L"0.0.0.0") continue;
        const std::wstring location = registry_text(key.root, name, L"location");
        if (location.empty()) continue;
        const std::filesystem::path folder = std::filesystem::path(location) / version;
        if (is_file(folder / runtime_dll))
            return WebViewRuntime{WebViewRuntime::Kind::evergreen, folder / runtime_dll, folder, narrow(version)};
    }
    return fail("no WebView2 Runtime");
}

Status create_environment(const WebViewRuntime& runtime, const std::filesystem::path& user_data_folder,
                          webview2::ICoreWebView2EnvironmentOptions* options,
                          webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // Loaded for the life of the process: the environment runs in it.
    HMODULE module = ::LoadLibraryExW(runtime.entry_dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return fail(system_text(::GetLastError()));
    HRESULT result = E_FAIL;
    if (runtime.kind == WebViewRuntime::Kind::loader) {
        const auto create = reinterpret_cast<webview2::CreateEnvironmentWithOptions>(
            reinterpret_cast<void*>(::GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
        if (!create) return fail(system_text(::GetLastError()));
        result = create(runtime.folder.empty() ? nullptr : runtime.folder.c_str(), user_data_folder.c_str(), options,
                        handler);
    } else {
        const auto create = reinterpret_cast<webview2::CreateEnvironmentInternal>(
            reinterpret_cast<void*>(::GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
        if (!create) return fail(system_text(::GetLastError()));
        const int kind = runtime.kind == WebViewRuntime::Kind::fixed ? 1 : 0;
        result = create(TRUE, kind, user_data_folder.c_str(), options, handler);
    }
    if (FAILED(result)) return fail(system_text(static_cast<DWORD>(result)));
    return {};
}

}  // namespace brelix::shell
