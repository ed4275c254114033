#pragma once
// Finding the WebView2 Runtime without the SDK's loader, and starting its environment.

#include "webview2.hpp"

#include <brelix/result.hpp>

#include <filesystem>
#include <string>

namespace brelix::shell {

struct WebViewRuntime {
    enum class Kind { loader, fixed, evergreen };
    Kind kind = Kind::evergreen;
    std::filesystem::path entry_dll;  // WebView2Loader.dll, or the runtime's EmbeddedBrowserWebView.dll
    std::filesystem::path folder;     // the runtime's folder (empty for a loader that finds its own)
    std::string version;              // the Evergreen runtime's registered version, when known
};

// Looks, in this order, for the SDK's WebView2Loader.dll beside the executable (its documented
// entry point), a fixed-version runtime in the folder "WebView2Runtime" beside it, and the
// Evergreen runtime registered for the machine or the player. Fails with "no WebView2 Runtime".
Result<WebViewRuntime> find_webview_runtime(const std::filesystem::path& launcher_dir);

// Starts creating the environment; `handler` is called when it exists or has failed. Fails with
// the system's text when the entry point cannot be loaded or refuses at once.
Status create_environment(const WebViewRuntime& runtime, const std::filesystem::path& user_data_folder,
                          webview2::ICoreWebView2EnvironmentOptions* options,
                          webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace brelix::shell
