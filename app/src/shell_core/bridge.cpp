#include "bridge.hpp"

#include "assets.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace brelix::shell {

namespace {

constexpr std::string_view command_prefix = "brelix-ipc://localhost/";

// The page's side of the bridge, the same on every shell: window.brelix, the listeners and the
// drag regions. It stops at once anywhere but in the launcher page's top frame, so no frame of
// another origin ever holds the token. `@TRANSPORT@` defines `send(path, args)` and hands events
// to `emit`, in the shell's own way.
constexpr std::string_view script_template = R"js((() => {
  'use strict';
  if (window !== window.top || location.origin !== '@ORIGIN@') return;
  const token = '@TOKEN@';
  const listeners = new Map();

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return;
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
  };
  const unlisten = (event, handler) => {
    const set = listeners.get(event);
    if (set) set.delete(handler);
  };
  const emit = (event, payload) => {
    for (const handler of [...(listeners.get(event) || [])]) {
      try { handler(payload); } catch (error) { setTimeout(() => { throw error; }); }
    }
  };
@TRANSPORT@
  const call = (path, args) => send(path, args === undefined ? {} : args);
  const startDrag = () => call('window/drag').catch(() => null);

  Object.defineProperty(window, 'brelix', {value: Object.freeze({
    invoke: (name, args) => call(encodeURIComponent(String(name)), args),
    listen, unlisten,
    minimize: () => call('window/minimize'),
    close: () => call('window/close'),
    startDrag,
  })});
  Object.defineProperty(window, '__brelixEmit', {value: emit});

  // A press on a drag region moves the window, unless it lands on a control inside it.
  const controls = 'button, select, option, input, textarea, label, a[href], summary, [contenteditable], [role="button"]';
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest('[data-drag-region]');
    if (!region) return;
    const control = event.target.closest(controls);
    if (control && region.contains(control)) return;
    startDrag();
  }, true);
})();
)js";

// Calls as POST requests to the IPC scheme, the token in a header; events arrive as scripts that
// the shell evaluates.
constexpr std::string_view fetch_transport = R"js(
  const endpoint = '@ENDPOINT@/';
  const send = async (path, args) => {
    let response;
    try {
      response = await fetch(endpoint + path, {
        method: 'POST',
        headers: {'@HEADER@': token, 'Content-Type': 'application/json'},
        body: JSON.stringify(args),
      });
    } catch (error) {
      throw 'bridge: ' + String(error && error.message || error);
    }
    if (!response.ok) throw await response.text();
    if ((response.headers.get('Content-Type') || '').startsWith('application/octet-stream'))
      return response.arrayBuffer();
    return JSON.parse(await response.text());
  };
)js";

// Calls and their answers as web messages (see web_messages.hpp); raw bytes come as Base64.
constexpr std::string_view message_transport = R"js(
  const webview = window.chrome && window.chrome.webview;
  const pending = new Map();
  let next = 1;
  const bytesOf = (text) => {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out.buffer;
  };
  const send = (path, args) => new Promise((resolve, reject) => {
    if (!webview) { reject('bridge: no web messages'); return; }
    const id = next++;
    pending.set(id, {resolve, reject});
    webview.postMessage({id, token, call: path, args});
  });
  if (webview) webview.addEventListener('message', (message) => {
    const data = message.data;
    if (!data || typeof data !== 'object') return;
    if (typeof data.event === 'string') { emit(data.event, data.payload); return; }
    const waiting = pending.get(data.id);
    if (!waiting) return;
    pending.delete(data.id);
    if ('error' in data) waiting.reject(String(data.error));
    else if ('bytes' in data) waiting.resolve(bytesOf(data.bytes));
    else waiting.resolve(data.ok === undefined ? null : data.ok);
  });
)js";

void replace_all(std::string& text, std::string_view key, std::string_view value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

}  // namespace

std::string content_security_policy(std::string_view website_origin, std::string_view connect_source) {
    std::string policy =
        "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; "
        "img-src 'self' data:; media-src 'self' blob:; connect-src ";
    policy += connect_source;
    policy += "; frame-src ";
    policy += website_origin;
    policy += "; object-src 'none'; base-uri 'none'; form-action 'none'";
    return policy;
}

Result<std::string> new_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("no random bytes");
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

std::string bridge_script(std::string_view token, Transport transport) {
    std::string script(script_template);
    replace_all(script, "@TRANSPORT@", transport == Transport::fetch ? fetch_transport : message_transport);
    replace_all(script, "@ORIGIN@", transport == Transport::fetch ? app_origin : web_app_origin);
    replace_all(script, "@TOKEN@", token);
    replace_all(script, "@ENDPOINT@", ipc_origin);
    replace_all(script, "@HEADER@", token_header);
    return script;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    // Event names are fixed identifiers of ours; the payload is JSON, which is valid script.
    std::string script = "window.__brelixEmit && window.__brelixEmit('";
    script += event;
    script += "', ";
    script += payload_json;
    script += ");";
    return script;
}

namespace {

// The faces the start page's Latin text is first drawn in. Asked for with the page, they are
// ready when it is first laid out; otherwise that layout uses the fallback families of the style
// sheet, and on Linux each one not installed costs the page's thread milliseconds for every size
// and weight it is looked up in (about 150 ms of a start, measured).
constexpr std::array<std::string_view, 2> first_paint_faces{"/fonts/mulish-latin.woff2",
                                                            "/fonts/marcellus-latin.woff2"};

std::string preload_header() {
    std::string header;
    for (const std::string_view path : first_paint_faces) {
        if (!header.empty()) header += ", ";
        // Fonts are fetched in CORS mode; a preload is used only when its mode matches.
        header += "<" + std::string(path) + ">; rel=preload; as=font; type=\"font/woff2\"; crossorigin";
    }
    return header;
}

}  // namespace

PageResponse page_response(std::string_view uri, std::string_view policy, std::string_view origin) {
    const std::string prefix = std::string(origin) + "/";
    PageResponse response{404, "text/plain; charset=utf-8", "not found", std::string(policy), {}};
    if (!uri.starts_with(prefix)) return response;
    // The path alone names the asset: a query or fragment does not change it.
    std::string_view path = uri.substr(prefix.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    const Asset* asset = find_asset(path);
    if (!asset) return response;
    auto bytes = asset_bytes(*asset);
    if (!bytes) {
        response.status = 500;
        response.body = bytes.error();
        return response;
    }
    response.status = 200;
    response.content_type = std::string(asset->mime);
    response.body = std::move(bytes).value();
    if (asset == find_asset("/index.html")) response.preload = preload_header();
    return response;
}

Result<IpcCall> admit(const IpcRequest& request, std::string_view token) {
    // A request without Origin (a no-cors fetch from a frame) or from any other origin
    // gets nothing, whatever it carries.
    if (!request.origin || *request.origin != app_origin) return fail("not allowed");
    if (!request.uri.starts_with(command_prefix)) return fail("not allowed");
    if (request.method == "OPTIONS") return IpcCall{IpcCall::Kind::preflight, {}, {}};
    if (request.method != "POST" || !request.token || !same_token(*request.token, token)) return fail("not allowed");
    return admit_path(std::string_view(request.uri).substr(command_prefix.size()));
}

bool same_token(std::string_view given, std::string_view token) {
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), given.size()) == 0;
}

Result<IpcCall> admit_path(std::string_view path) {
    if (path == "window/minimize") return IpcCall{IpcCall::Kind::window, {}, WindowOp::minimize};
    if (path == "window/close") return IpcCall{IpcCall::Kind::window, {}, WindowOp::close};
    if (path == "window/drag") return IpcCall{IpcCall::Kind::window, {}, WindowOp::drag};
    if (!app::is_command(path)) return fail("unknown command `" + std::string(path) + "`");
    return IpcCall{IpcCall::Kind::command, std::string(path), {}};
}

IpcResponse refusal(std::string text, bool from_app_origin) {
    return IpcResponse{403, "text/plain; charset=utf-8", std::move(text), from_app_origin};
}

IpcResponse response_for(const app::Outcome& outcome) {
    switch (outcome.kind) {
        case app::Outcome::Kind::json:
            return IpcResponse{200, "application/json", outcome.body.empty() ? "null" : outcome.body, true};
        case app::Outcome::Kind::bytes: return IpcResponse{200, "application/octet-stream", outcome.body, true};
        case app::Outcome::Kind::error: break;
    }
    return IpcResponse{400, "text/plain; charset=utf-8", outcome.body, true};
}

}  // namespace brelix::shell
