#pragma once
// The bridge as web messages (the WebView2 window): what the page posts, what the shell answers
// and how events reach the page. Each message is one JSON object:
//   page -> shell  {"id": 7, "token": "<this launch's token>", "call": "check", "args": {...}}
//   shell -> page  {"id": 7, "ok": <JSON result>} | {"id": 7, "bytes": "<Base64>"} | {"id": 7, "error": "<text>"}
//   shell -> page  {"event": "progress", "payload": {...}}

#include "bridge.hpp"

#include <brelix/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace brelix::shell {

struct WebCall {
    std::uint64_t id = 0;
    IpcCall call;
    std::string args_json = "{}";  // the call's arguments as compact JSON
};

// What to do with one message.
struct WebMessageVerdict {
    enum class Kind { run, refuse, drop };
    Kind kind = Kind::drop;
    WebCall call;       // for `run`
    std::string error;  // for `refuse`: answered to `call.id`
};

// Judges a message before anything runs. `source` is the address of the document that posted it,
// as the web view reports it. A message from anywhere but a document at `origin` is dropped
// unanswered, and so is one that is not an object with a whole-number `id`; one with a wrong or
// missing token is refused with "not allowed"; a call outside the permission list with
// "unknown command `<name>`"; arguments that are not an object with "bad request: args".
WebMessageVerdict judge_web_message(std::string_view message_json, std::string_view source, std::string_view origin,
                                    std::string_view token);

// The answer to call `id`, to post to the page as JSON.
std::string web_reply(std::uint64_t id, const app::Outcome& outcome);

// One event for the page's listeners, to post as JSON; `payload_json` is a JSON value.
std::string web_event(std::string_view event, std::string_view payload_json);

// True when `uri` names a document at `origin` (its scheme, host and port exactly).
bool at_origin(std::string_view uri, std::string_view origin);

}  // namespace brelix::shell
