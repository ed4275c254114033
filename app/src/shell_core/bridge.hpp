#pragma once
// The bridge between the launcher page and the command layer, the same for every shell and tied
// to no toolkit: who may call, what a call means, and how its outcome travels back. The GTK
// window carries it over its IPC scheme, the WebView2 window over web messages
// (web_messages.hpp).

#include "commands.hpp"

#include <brelix/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brelix::shell {

// The page is served from the app scheme; calls travel over the IPC scheme.
inline constexpr std::string_view app_scheme = "brelix";
inline constexpr std::string_view app_origin = "brelix://app";
inline constexpr std::string_view start_page = "brelix://app/index.html";
inline constexpr std::string_view ipc_scheme = "brelix-ipc";
inline constexpr std::string_view ipc_origin = "brelix-ipc://localhost";
inline constexpr std::string_view token_header = "X-Brelix-Token";
// The WebView2 window serves the page from this origin through its resource filter: a name
// that can never resolve, so a request the filter did not take goes nowhere.
inline constexpr std::string_view web_app_origin = "https://brelix.invalid";
inline constexpr std::string_view web_start_page = "https://brelix.invalid/index.html";

// The policy sent with every page resource; `website_origin` is the only frame source and
// `connect_source` the only place the page may fetch from ("'none'" where calls do not fetch).
std::string content_security_policy(std::string_view website_origin, std::string_view connect_source = ipc_origin);

// A fresh per-launch secret (64 hex digits). Fails with "no random bytes".
Result<std::string> new_token();

// How calls travel: POST requests to the IPC scheme (GTK), or web messages (WebView2).
enum class Transport { fetch, web_message };

// The script placed in the launcher page before its own scripts run: in the top frame at the
// page's origin only, it defines window.brelix (invoke, listen, unlisten, minimize, close,
// startDrag) and data-drag-region; anywhere else it does nothing.
std::string bridge_script(std::string_view token, Transport transport = Transport::fetch);

// The script that hands one event to the page's listeners; `payload_json` is a JSON value.
std::string event_script(std::string_view event, std::string_view payload_json);

struct PageResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string policy;   // the Content-Security-Policy header, sent with every answer
    std::string preload;  // a Link header, on the start page only: the faces its first paint uses
};

// The answer to a request for `uri` at the page's origin: the compiled-in asset at its path, or
// "not found" for anything else (another origin included). The start page's answer asks for the
// faces of its first paint along with it (`preload`).
PageResponse page_response(std::string_view uri, std::string_view policy, std::string_view origin = app_origin);

struct IpcRequest {
    std::string method;
    std::string uri;
    std::optional<std::string> origin;  // the Origin header, when sent
    std::optional<std::string> token;   // the token header, when sent
};

enum class WindowOp { minimize, close, drag };

struct IpcCall {
    enum class Kind { command, window, preflight };
    Kind kind = Kind::command;
    std::string command;               // for `command`
    WindowOp op = WindowOp::minimize;  // for `window`
};

struct IpcResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    bool readable_by_page = true;  // send the CORS header naming the app origin
};

// Decides what a request may do, before anything runs. Refuses with "not allowed" a request
// that is not a POST (or its preflight) from exactly the app origin with this launch's token,
// and with "unknown command `<name>`" a name outside the permission list.
Result<IpcCall> admit(const IpcRequest& request, std::string_view token);

// The permission list: a window operation ("window/minimize", "window/close", "window/drag") or
// one of the page's commands. Fails with "unknown command `<path>`".
Result<IpcCall> admit_path(std::string_view path);

// True when `given` is this launch's token, compared in constant time.
bool same_token(std::string_view given, std::string_view token);

// The answer to a refused request; the page may read it only when it came from the page.
IpcResponse refusal(std::string text, bool from_app_origin);

// The answer carrying a command's outcome: JSON, raw bytes (bgm), or the error text with an
// error status.
IpcResponse response_for(const app::Outcome& outcome);

}  // namespace brelix::shell
