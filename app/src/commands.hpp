#pragma once
// The command dispatcher: every front end (the window's bridge, brelixctl, the tests) calls the
// launcher's commands by name through here.

#include "app.hpp"
#include "preload.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brelix::app {

struct Outcome {
    enum class Kind { json, bytes, error };
    Kind kind = Kind::json;
    // Compact JSON text for `json` ("null" when there is nothing), raw bytes for `bytes`
    // (only `bgm`), the one error text for `error`.
    std::string body;
    bool operator==(const Outcome&) const = default;
};

using Reply = std::function<void(Outcome)>;

// True for the commands the page may call.
bool is_command(std::string_view name);

// Runs one command. `args_json` is the JSON object of named arguments; members a command does
// not name are ignored. An unknown name or a missing or mistyped argument is refused with the
// bridge's own text naming it. Quick commands reply before dispatch returns; long ones reply
// later from their own worker thread, which keeps `app` alive until it is done. `events` may be
// called from any thread.
void dispatch(const std::shared_ptr<App>& app, std::string_view name, std::string_view args_json, EventSink events,
              Reply reply);

// A pre-load's status as compact JSON, as `check` answers it in its "preload" member.
std::string preload_status_json(const PreloadStatus& status);

// The "progress" payload as compact JSON, members in record order.
std::string progress_json(const Progress& progress);

}  // namespace brelix::app
