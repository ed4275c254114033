// brelixctl: the launcher's commands from a terminal, for machines without a desktop, for
// automation and for support. It works on its own folder as the launcher folder.

#include "app.hpp"
#include "commands.hpp"
#include "diagnose.hpp"
#include "preload.hpp"
#include "runner.hpp"
#include "update.hpp"
#include "wine_controls.hpp"

#include <brelix/json.hpp>
#include <brelix/text.hpp>

#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace brelix::app;
namespace json = brelix::common::json;

constexpr const char* usage_text =
    "usage: brelixctl [--json] COMMAND\n"
    "\n"
    "Commands:\n"
    "  info                      version, language, languages, music and whether the game is installed\n"
    "  check [--repair]          compare the game folder with the patch server (--repair hashes every file)\n"
    "  update [--limit RATE]     download and install what the last check found (--limit: this run only)\n"
    "  preload                   check, then fetch the next build the patch server announces ahead of\n"
    "                            its release, in the foreground (Ctrl-C stops it, keeping what arrived)\n"
    "  self-update               replace brelix-launcher beside brelixctl with the published build\n"
    "  play                      start the game (the setup tool first, on the very first start)\n"
    "  settings                  start the game's graphics setup tool\n"
    "  set-lang CODE             choose the game language\n"
    "  set-music on|off VOLUME   switch the music and set its volume (0 to 1)\n"
    "  open-link URL             open an allowed link in the desktop's browser, or say why not\n"
    "  runner [PATH|auto]        show the program a Windows game client starts through (wine on the\n"
    "                            PATH by default), or choose a Wine build or wrapper script\n"
    "  runner dxvk on|off        DXVK from the dxvk package in the launcher's Wine prefix, or Wine's own\n"
    "  runner debug on|off       Wine's own warnings in game.log, or silenced (the default)\n"
    "  runner reset              remove the launcher's Wine prefix; the next start makes a fresh one\n"
    "  runner config             open Wine's configuration tool for the launcher's prefix\n"
    "  diagnose                  write a diagnostics bundle for support in the launcher folder\n"
    "  limit [RATE|off]          show or set the download speed limit, in bytes per second with\n"
    "                            k, M or G for thousands (5M is 5,000,000), or off\n"
    "\n"
    "The launcher's log is launcher.log in its folder; the game's and Wine's output go to game.log.\n"
    "With --json every event is printed as one JSON line, then {\"result\":...} or {\"error\":\"...\"}.\n"
    "The exit status is 1 after an error, 0 otherwise.\n";

// A command as dispatch expects it: its own spelling of the name, with underscores, and the text
// of a JSON object. For "runner" only the name is filled in, and it never reaches dispatch.
struct Call {
    std::string name;
    std::string args = "{}";
};

// Words from the command line go through the JSON writer because a quote or backslash in them
// would otherwise break the argument object built around them.
std::string quoted_json(std::string_view text) {
    json::Writer out;
    out.string(text);
    return out.take();
}

// A speed in bytes per second as the player writes it: digits with an optional k, M or G (units of
// 1000, as the page's sizes are, and a fraction allowed before one: 1.5M), or "off" for 0.
std::optional<std::uint64_t> parse_rate(const std::string& text) {
    if (text == "off") return 0;
    std::size_t digits = 0;
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    if (digits == 0 || digits + 1 < text.size()) return std::nullopt;
    double factor = 1;
    if (digits < text.size()) {
        switch (text[digits]) {
            case 'k':
            case 'K': factor = 1e3; break;
            case 'm':
            case 'M': factor = 1e6; break;
            case 'g':
            case 'G': factor = 1e9; break;
            default: return std::nullopt;
        }
    }
    char* end = nullptr;
    const std::string number = text.substr(0, digits);
    const double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !(value * factor < 1e15)) return std::nullopt;
    return static_cast<std::uint64_t>(std::llround(value * factor));
}

std::optional<Call> parse_command_line(const std::vector<std::string>& words) {
    if (words.empty()) return std::nullopt;
    const std::string& command = words[0];
    const auto count = words.size();
    if (command == "info" && count == 1) return Call{"info"};
    if (command == "check" && count == 1) return Call{"check", R"({"repair":false})"};
    if (command == "check" && count == 2 && words[1] == "--repair") return Call{"check", R"({"repair":true})"};
    if (command == "update" && count == 1) return Call{"update"};
    if (command == "preload" && count == 1) return Call{"preload"};
    if (command == "update" && count == 3 && words[1] == "--limit") {
        const auto rate = parse_rate(words[2]);
        if (!rate) return std::nullopt;
        return Call{"update", "{\"limit\":" + std::to_string(*rate) + "}"};
    }
    if (command == "self-update" && count == 1) return Call{"self_update"};
    if (command == "play" && count == 1) return Call{"play"};
    if (command == "settings" && count == 1) return Call{"settings"};
    if (command == "set-lang" && count == 2) return Call{"set_lang", "{\"code\":" + quoted_json(words[1]) + "}"};
    if (command == "open-link" && count == 2) return Call{"open_link", "{\"url\":" + quoted_json(words[1]) + "}"};
    if (command == "set-music" && count == 3 && (words[1] == "on" || words[1] == "off")) {
        char* end = nullptr;
        double volume = std::strtod(words[2].c_str(), &end);
        if (end == words[2].c_str() || *end != '\0') return std::nullopt;
        json::Writer out;
        out.begin_object().key("on").boolean(words[1] == "on").key("volume").f64(volume).end_object();
        return Call{"set_music", out.take()};
    }
    return std::nullopt;
}

// Divides by 1024 until the value is below 1024 or the unit is TiB, the last in the table. 1023
// gives "1023 B" and 1536 gives "1.5 KiB"; whole bytes get no decimal.
std::string human_size(std::uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// One line redrawn in place: phase, bar, bytes, files, rate and the current file.
class ProgressLine {
public:
    void show(const Progress& progress) {
        auto now = std::chrono::steady_clock::now();
        // The rate is measured per phase: a new phase restarts the clock and notes the bytes
        // already counted, so that they do not inflate its speed.
        if (progress.phase != phase_) {
            phase_ = progress.phase;
            start_ = now;
            start_done_ = progress.done;
        }
        if (progress.phase == "prepare") {
            // The escape sequence returns to the line's start and erases the bar drawn there. The
            // message ends with a newline, so later redraws leave it standing.
            std::fprintf(stderr, "\r\033[Kpreparing Windows compatibility (first start only)...\n");
            return;
        }
        if (progress.phase == "setup") {
            std::fprintf(stderr, "\r\033[Kchoose the graphics settings, then close the setup tool\n");
            return;
        }
        if (progress.phase == "done") {
            std::fprintf(stderr, "\r\033[Kdone: %s, %llu files\n", human_size(progress.total).c_str(),
                         static_cast<unsigned long long>(progress.files_total));
            return;
        }
        const int width = 24;
        // The share of 24 cells: 50 of 200 bytes fill 6. A total of zero draws an empty bar
        // instead of dividing by zero.
        int filled =
            progress.total
                ? static_cast<int>(width * (static_cast<double>(progress.done) / static_cast<double>(progress.total)))
                : 0;
        std::string bar(static_cast<std::size_t>(filled), '#');
        // Pads the bar with dashes to its full width, and would also cut it back to 24 cells if
        // the count ran past the total.
        bar.resize(width, '-');
        double seconds = std::chrono::duration<double>(now - start_).count();
        // No rate is shown in the first half second, when the short interval would make it jump.
        // The count can fall when a failed download's bytes are taken back, so the subtraction is
        // clamped: starting at 100 and now at 80 gives 0, not a huge unsigned number.
        std::string rate =
            seconds > 0.5 ? human_size(static_cast<std::uint64_t>(
                                static_cast<double>(progress.done - std::min(progress.done, start_done_)) / seconds)) +
                                "/s"
                          : "";
        // There is no newline, so the next event overwrites this line; end() erases it before the
        // final result is printed.
        std::fprintf(stderr, "\r\033[K%-8s [%s] %s / %s  %llu/%llu files  %s  %s", progress.phase.c_str(), bar.c_str(),
                     human_size(progress.done).c_str(), human_size(progress.total).c_str(),
                     static_cast<unsigned long long>(progress.files_done),
                     static_cast<unsigned long long>(progress.files_total), rate.c_str(), progress.file.c_str());
        std::fflush(stderr);
        drawn_ = true;
    }
    void end() {
        if (drawn_) std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
    }

private:
    // Empty at first, so the first event with a named phase sets the clock and the starting byte
    // count.
    std::string phase_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t start_done_ = 0;
    // True while a bar may still stand on the terminal, so that end() writes no escape codes when
    // none was drawn.
    bool drawn_ = false;
};

// The announced build as `check` answers it and `info` adds it.
void print_preload(const json::Value& preload) {
    const auto number = [&](const char* key) { return preload.find(key)->as_u64().value_or(0); };
    const json::Value* release_at = preload.find("release_at");
    const std::string* when = release_at != nullptr ? release_at->as_string() : nullptr;
    std::printf("pre-load         serial %llu, release at %s\n", static_cast<unsigned long long>(number("serial")),
                when != nullptr ? when->c_str() : "(not given)");
    std::printf("pre-loaded       %s of %s (%llu of %llu files)\n", human_size(number("here_bytes")).c_str(),
                human_size(number("total_bytes")).c_str(), static_cast<unsigned long long>(number("here_files")),
                static_cast<unsigned long long>(number("total_files")));
}

void print_readable(const std::string& command, const Outcome& outcome) {
    if (outcome.body == "null") {
        std::printf("ok\n");
        return;
    }
    auto value = json::parse(outcome.body);
    if (!value) {
        std::printf("%s\n", outcome.body.c_str());
        return;
    }
    if (command == "info") {
        std::printf("version          %s\n", value->find("version")->as_string()->c_str());
        std::printf("language         %s\n", value->find("lang")->as_string()->c_str());
        std::printf("languages       ");
        for (const auto& option : value->find("langs")->items) {
            std::printf(" %s (%s)", option.find("code")->as_string()->c_str(),
                        option.find("name")->as_string()->c_str());
        }
        std::printf("\nmusic            %s, volume %s\n", *value->find("music")->as_bool() ? "on" : "off",
                    value->find("volume")->text.c_str());
        std::printf("installed        %s\n", *value->find("installed")->as_bool() ? "yes" : "no");
        std::printf("first play done  %s\n", *value->find("first_play_done")->as_bool() ? "yes" : "no");
        return;
    }
    if (command == "check") {
        if (*value->find("offline")->as_bool()) {
            std::printf("the patch server cannot be used right now; the installed game can still be played\n");
            if (const json::Value* reason = value->find("offline_reason"))
                std::printf("reason           %s\n", reason->as_string()->c_str());
            return;
        }
        auto number = [&](const char* key) { return value->find(key)->as_u64().value_or(0); };
        std::printf("serial           %llu\n", static_cast<unsigned long long>(number("serial")));
        std::printf("files to fetch   %llu (%s)\n", static_cast<unsigned long long>(number("get_files")),
                    human_size(number("get_bytes")).c_str());
        if (const json::Value* reusable = value->find("reusable_bytes"))
            std::printf("to fetch: at most %s (%s of it may be reused from files on disk)\n",
                        human_size(number("get_bytes")).c_str(), human_size(reusable->as_u64().value_or(0)).c_str());
        std::printf("files to delete  %llu\n", static_cast<unsigned long long>(number("delete_files")));
        std::printf("launcher update  %s\n", *value->find("launcher_update")->as_bool() ? "yes" : "no");
        if (const json::Value* preload = value->find("preload")) print_preload(*preload);
        return;
    }
    std::printf("%s\n", outcome.body.c_str());
}

// Ends the process once a command has answered, without taking the App apart: the system takes
// back its memory at once, where freeing a large game's records and manifest one by one would
// hold up the exit. Nothing is saved at exit, and the command's worker is done.
[[noreturn]] void finish(App& app, int status) {
    app.log.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// What `runner` and `info` tell about the runner, readable or as JSON members.
std::string runner_text(const RunnerStatus& status) {
    if (!status.needed) return "none: the game client starts directly on this system";
    if (status.chosen.empty()) {
        return status.in_use ? "auto: " + status.in_use->string()
                             : std::string("auto: no wine on the PATH (on Debian and Ubuntu: sudo apt install wine)");
    }
    std::error_code error;
    const bool found = std::filesystem::exists(status.chosen, error);
    return status.chosen + (found ? "" : " (not found)");
}

std::string runner_members(const RunnerStatus& status) {
    json::Writer out;
    out.begin_object().key("runner");
    if (status.in_use) {
        out.string(status.in_use->string());
    } else {
        out.null();
    }
    out.key("runner_chosen").boolean(!status.chosen.empty()).end_object();
    std::string text = out.take();
    // Lets callers splice the members into an object of their own:
    // {"runner":null,"runner_chosen":false} loses its first and last character.
    return text.substr(1, text.size() - 2);  // the members without their braces
}

// The limit as the player reads it: "off", or the rate in the page's units per second.
std::string limit_text(std::uint64_t bytes_per_second) {
    if (bytes_per_second == 0) return "off";
    return brelix::common::byte_text(bytes_per_second, brelix::common::Rounding::nearest) + "/s (" +
           std::to_string(bytes_per_second) + " bytes per second)";
}

// `limit` shows the speed limit; `limit RATE` and `limit off` set it first (the page sets it with
// `set_limit`).
int run_limit(App& app, const std::vector<std::string>& words, bool json_mode) {
    if (words.size() == 2) {
        const auto rate = parse_rate(words[1]);
        if (!rate) {
            std::fputs(usage_text, stderr);
            return 2;
        }
        set_speed_limit(app, *rate);
    }
    const std::uint64_t limit = saved_speed_limit(app);
    if (json_mode) {
        std::printf("{\"result\":{\"limit\":%llu}}\n", static_cast<unsigned long long>(limit));
    } else {
        std::printf("%s\n", limit_text(limit).c_str());
    }
    return 0;
}

// True for the words of a Wine control: `runner dxvk on|off`, `runner debug on|off`,
// `runner reset`, `runner config` (a runner of one of these names is given as ./reset).
bool is_wine_control(const std::vector<std::string>& words) {
    if (words.size() == 3)
        return (words[1] == "dxvk" || words[1] == "debug") && (words[2] == "on" || words[2] == "off");
    return words.size() == 2 && (words[1] == "reset" || words[1] == "config");
}

// A command's failure as brelixctl reports it: {"error":...} with --json, the text on standard
// error otherwise; answers the exit status, 1.
int print_failure(const std::string& text, bool json_mode) {
    if (json_mode) {
        std::printf("{\"error\":%s}\n", quoted_json(text).c_str());
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    return 1;
}

int run_wine_control(App& app, const std::vector<std::string>& words, bool json_mode, const EventSink& events) {
    const bool on = words.size() == 3 && words[2] == "on";
    brelix::Status done;
    std::string said;
    if (words[1] == "dxvk") {
        done = set_dxvk(app, on, events);
        said = on ? "dxvk on: the game starts with DXVK" : "dxvk off: the game starts with Wine's own Direct3D";
    } else if (words[1] == "debug") {
        done = set_wine_debug(app, on);
        said = on ? "wine debug on: Wine's warnings go to game.log" : "wine debug off";
    } else if (words[1] == "reset") {
        done = reset_prefix(app);
        said = "the Wine prefix is removed; the next start makes a fresh one";
    } else {
        done = open_wine_config(app);
        said = "Wine's configuration tool is starting";
    }
    app.log.write("brelixctl runner " + words[1] + (words.size() == 3 ? " " + words[2] : "") + ": " +
                  (done ? "ok" : "error: " + done.error()));
    if (!done) return print_failure(done.error(), json_mode);
    if (json_mode) {
        std::printf("{\"result\":null}\n");
    } else {
        std::printf("%s\n", said.c_str());
    }
    return 0;
}

// `diagnose` writes the bundle and prints its path. Not a page command.
int run_diagnose(App& app, bool json_mode, const EventSink& events, ProgressLine& line) {
    try {
        auto bundle = diagnose(app, events);
        line.end();
        if (!bundle) return print_failure(bundle.error(), json_mode);
        // In the launcher folder, found from the executable's own path: absolute already.
        const std::string text = brelix::app::platform::path_text(*bundle);
        if (json_mode) {
            std::printf("{\"result\":{\"bundle\":%s}}\n", quoted_json(text).c_str());
        } else {
            std::printf("%s\n", text.c_str());
            std::fprintf(stderr, "send this file to support; it holds the logs and no personal paths or names\n");
        }
        return 0;
    } catch (const std::exception& error) {
        // As a long command's worker turns an escaping exception into its answer.
        std::fprintf(stderr, "internal error: %s\n", error.what());
        return 1;
    }
}

// `runner` shows the runner; `runner PATH` and `runner auto` choose first. Not a page command.
int run_runner(App& app, const std::vector<std::string>& words, bool json_mode) {
    // The choice is made before the status is read, so the output already shows the new runner.
    // The word is passed on as typed, "auto" included.
    if (words.size() == 2) set_runner(app, words[1]);
    const RunnerStatus status = runner_status(app);
    if (json_mode) {
        std::printf("{\"result\":{%s}}\n", runner_members(status).c_str());
    } else {
        std::printf("%s\n", runner_text(status).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words = platform::console_arguments(argc, argv);
    bool json_mode = false;
    if (!words.empty() && words[0] == "--json") {
        json_mode = true;
        words.erase(words.begin());
    }
    if (!words.empty() && (words[0] == "--help" || words[0] == "-h" || words[0] == "help")) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    const bool wine_control = !words.empty() && words[0] == "runner" && is_wine_control(words);
    const bool runner_command = !wine_control && !words.empty() && words[0] == "runner" && words.size() <= 2;
    const bool diagnose_command = words.size() == 1 && words[0] == "diagnose";
    const bool limit_command = !words.empty() && words[0] == "limit" && words.size() <= 2;
    auto call = runner_command || wine_control ? std::optional<Call>(Call{"runner"})
                : limit_command                ? std::optional<Call>(Call{"limit"})
                : diagnose_command             ? std::optional<Call>(Call{"diagnose"})
                                               : parse_command_line(words);
    if (!call) {
        std::fputs(usage_text, stderr);
        return 2;
    }

    // A check takes in a record and a manifest entry for every file of the game, and lists them:
    // large tables, built and dropped within seconds. An update builds them too, and a record, a
    // part file's buffer and a request's state for every file it installs: on a virtual machine
    // the first touches of those pages cost a 5,000-file update about a twentieth of its time.
    // Its large downloads' 256 KiB blocks stay out of the heap, so that its peak stays what the
    // blocks in flight need.
    if (call->name == "check") platform::use_large_heap_pages(std::size_t{256} << 20);
    if (call->name == "update") platform::use_large_heap_pages(std::size_t{64} << 20, std::size_t{128} << 10);

    StartConfig config = compiled_config();
    config.program = "brelixctl";
    // brelixctl never replaces itself: its "own executable" is the launcher beside it.
    // The window beside it, named as brelixctl itself is (brelix-launcher.exe beside brelixctl.exe).
    if (config.exe_path)
        config.launcher_exe =
            config.exe_path->parent_path() / ("brelix-launcher" + config.exe_path->extension().string());
    auto app = start_app(config);
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    (*app)->restart_after_self_update = false;
    if (runner_command) return run_runner(**app, words, json_mode);
    if (limit_command) return run_limit(**app, words, json_mode);

    std::mutex lock;
    std::condition_variable answered;
    ProgressLine line;
    const bool terminal = platform::error_output_is_terminal();

    EventSink events = [&](const Progress& progress) {
        std::lock_guard guard(lock);
        if (json_mode) {
            std::printf("{\"event\":\"progress\",\"payload\":%s}\n", progress_json(progress).c_str());
            std::fflush(stdout);
        } else if (terminal || progress.phase == "setup" || progress.phase == "prepare") {
            line.show(progress);
        }
    };
    (*app)->request_exit = [](int) {};
    if (wine_control) finish(**app, run_wine_control(**app, words, json_mode, events));
    if (diagnose_command) finish(**app, run_diagnose(**app, json_mode, events, line));
    // Ctrl-C ends an update cleanly (its transfers stop, what arrived is kept and saved); a second
    // one ends brelixctl at once. Other commands keep the default: Ctrl-C ends them.
    if (call->name == "update") platform::stop_on_interrupt((*app)->stop_update);

    const auto run = [&](const std::string& name, const std::string& args) {
        std::optional<Outcome> answer;
        dispatch(*app, name, args, events, [&](Outcome result) {
            std::lock_guard guard(lock);
            answer = std::move(result);
            answered.notify_all();
        });
        std::unique_lock guard(lock);
        answered.wait(guard, [&] { return answer.has_value(); });
        line.end();
        return std::move(*answer);
    };
    std::optional<Outcome> outcome;
    if (call->name == "preload") {
        // A check first: it finds the announced build, or says there is none.
        platform::stop_on_interrupt((*app)->stop_preload);
        outcome = run("check", R"({"repair":false})");
        auto plan = json::parse(outcome->kind == Outcome::Kind::json ? outcome->body : "");
        if (plan) {
            if (const json::Value* ignored = plan->find("preload_ignored"))
                std::fprintf(stderr, "%s\n", ignored->as_string()->c_str());
            if (plan->find("preload") != nullptr) {
                outcome = run("preload", "{}");
            } else if (!json_mode) {
                std::printf("no pre-load: %s\n", *plan->find("offline")->as_bool()
                                                     ? "the patch server cannot be used right now"
                                                 : plan->find("get_files")->as_u64().value_or(0) != 0 ||
                                                         plan->find("delete_files")->as_u64().value_or(0) != 0
                                                     ? "update first"
                                                     : "the patch server announces no next build");
                finish(**app, 0);
            }
        }
    } else {
        outcome = run(call->name, call->args);
    }

    if (call->name == "update" && !json_mode) {
        // What chunk reuse saved: bytes copied from files already on disk against bytes fetched.
        const std::uint64_t fetched = (*app)->last_update.fetched, reused = (*app)->last_update.reused;
        std::printf("fetched %s (%llu bytes), reused %s (%llu bytes) from files on disk\n", human_size(fetched).c_str(),
                    static_cast<unsigned long long>(fetched), human_size(reused).c_str(),
                    static_cast<unsigned long long>(reused));
        // Where the file system shared the old file's blocks, those bytes were not written again.
        if (const std::uint64_t shared = (*app)->last_update.shared; shared > 0) {
            std::printf("of them %s (%llu bytes) shared with the old files by the file system\n",
                        human_size(shared).c_str(), static_cast<unsigned long long>(shared));
        }
    }
    if (outcome->kind == Outcome::Kind::error) {
        if (json_mode) {
            std::printf("{\"error\":%s}\n", quoted_json(outcome->body).c_str());
        } else if (outcome->body == "stopped") {
            std::fprintf(stderr, "stopped: what arrived is kept; brelixctl update goes on from there\n");
        } else {
            std::fprintf(stderr, "%s\n", outcome->body.c_str());
        }
        finish(**app, 1);
    }
    if (call->name == "check" && !json_mode) {
        // A pre-load that was not taken is no error: said here, where brelixctl reports problems.
        auto plan = json::parse(outcome->body);
        if (const json::Value* ignored = plan ? plan->find("preload_ignored") : nullptr)
            std::fprintf(stderr, "%s\n", ignored->as_string()->c_str());
    }
    if (call->name == "info") {
        // Beside what the page gets: how the game client would start, and a pre-loaded build.
        const RunnerStatus status = runner_status(**app);
        const bool windows_client = is_windows_program(game_path(**app, game_exe_name));
        const auto preload = preload_status(**app);
        if (json_mode) {
            outcome->body.pop_back();
            outcome->body += "," + runner_members(status) + ",\"windows_client\":";
            outcome->body += windows_client ? "true" : "false";
            if (preload) outcome->body += ",\"preload\":" + preload_status_json(*preload);
            if (status.needed) {
                outcome->body += std::string(",\"dxvk\":") + (dxvk_on(**app) ? "true" : "false");
                outcome->body += std::string(",\"wine_debug\":") + (wine_debug_on(**app) ? "true" : "false");
            }
            std::printf("{\"result\":%s}}\n", outcome->body.c_str());
        } else {
            print_readable(call->name, *outcome);
            std::printf("runner           %s\n", runner_text(status).c_str());
            const char* how = status.needed ? "yes (starts through the runner)" : "yes";
            std::printf("windows client   %s\n", windows_client ? how : "no");
            if (status.needed) {
                std::printf("dxvk             %s\n", dxvk_on(**app) ? "on" : "off");
                std::printf("wine debug       %s\n", wine_debug_on(**app) ? "on (in game.log)" : "off");
            }
            if (preload) {
                auto value = json::parse(preload_status_json(*preload));
                if (value) print_preload(*value);
            }
        }
    } else if (call->name == "preload" && !json_mode) {
        if (const auto status = preload_status(**app))
            std::printf("pre-loaded serial %llu: %s (%llu files); it is installed at its release\n",
                        static_cast<unsigned long long>(status->serial), human_size(status->here_bytes).c_str(),
                        static_cast<unsigned long long>(status->here_files));
    } else if (json_mode) {
        std::printf("{\"result\":%s}\n", outcome->body.c_str());
    } else {
        print_readable(call->name, *outcome);
    }
    finish(**app, 0);
}
