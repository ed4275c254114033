#pragma once
// The bridge between the launcher page and the command layer, without GTK: who may call, what
// a call means, and how its outcome travels back. The window unit wires it to WebKit.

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

// The policy sent with every page resource; `website_origin` is the only frame source.
std::string content_security_policy(std::string_view website_origin);

// A fresh per-launch secret (64 hex digits). Fails with "no random bytes".
Result<std::string> new_token();

// The script placed in the launcher page's top frame before its own scripts run: defines
// window.brelix (invoke, listen, unlisten, minimize, close, startDrag) and data-drag-region.
std::string bridge_script(std::string_view token);

// The script that hands one event to the page's listeners; `payload_json` is a JSON value.
std::string event_script(std::string_view event, std::string_view payload_json);

struct PageResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string policy;   // the Content-Security-Policy header, sent with every answer
    std::string preload;  // a Link header, on the start page only: the faces its first paint uses
};

// The answer to a request for `uri` on the app scheme: the compiled-in asset at its path, or
// "not found" for anything else. The start page's answer asks for the faces of its first paint
// along with it (`preload`).
PageResponse page_response(std::string_view uri, std::string_view policy);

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

// The answer to a refused request; the page may read it only when it came from the page.
IpcResponse refusal(std::string text, bool from_app_origin);

// The answer carrying a command's outcome: JSON, raw bytes (bgm), or the error text with an
// error status.
IpcResponse response_for(const app::Outcome& outcome);

}  // namespace brelix::shell
