#include "play.hpp"

#include "platform/file.hpp"
#include "runner.hpp"

#include <functional>

namespace brelix::app {

namespace {

constexpr std::string_view setup_tool = "opensetup.exe";

// A start, in the log and at the head of what the program writes to game.log.
void note_start(App& app, const ProgramStart& start, const std::filesystem::path& program) {
    std::string line = "start " + platform::path_text(program);
    if (start.runner)
        line += " through " + platform::path_text(*start.runner) + " in the Wine prefix " +
                platform::path_text(wine_prefix(app));
    open_game_log(app, line);
    app.log.write(line + "; its output goes to game.log");
}

// Starts a program of the game (through the runner when it is a Windows program, after the
// prefix has been prepared) and waits for it when asked; answers its exit code, or 0 when not
// waiting. Failures carry no prefix: the caller adds "settings: " or "start: ".
Result<int> start_game_program(App& app, const std::filesystem::path& program, bool wait, const EventSink& events,
                               const std::function<void()>& before_start = {}) {
    auto start = program_start(app, program);
    if (!start) return fail(start.error());
    if (start->runner) {
        if (auto ready = prepare_prefix(app, *start, events); !ready) return fail(ready.error());
        start = program_start(app, program);  // the prefix is ready now: an ordinary start
        if (!start) return fail(start.error());
    }
    if (before_start) before_start();
    note_start(app, *start, program);
    if (wait) {
        auto ended = run_program(*start);
        if (ended) app.log.write(program.filename().string() + " ended with exit code " + std::to_string(*ended));
        return ended;
    }
    if (auto started = start_program(*start); !started) return fail(started.error());
    return 0;
}

void mark_first_play_done(App& app) {
    change_saved(app, SavedChanges{.first_play_done = true});
    save(app);
}

}  // namespace

Status play(App& app, const EventSink& events) {
    auto busy = take_busy(app);
    if (!busy) return fail("busy");

    if (!game_installed(app)) return fail("the game is not installed yet");
    auto game = game_path(app, game_exe_name);

    const bool first_play_done = app.saved.read([](const Saved& saved) { return saved.first_play_done; });

    auto tool = game_path(app, setup_tool);
    if (!first_play_done && is_regular_file_at(tool)) {
        // The exit code is read and deliberately not interpreted: any end of the tool counts.
        auto ended = start_game_program(app, tool, true, events, [&] {
            if (events) events(Progress{"setup", 0, 0, 0, 0, ""});
        });
        if (!ended) return fail("settings: " + ended.error());
        mark_first_play_done(app);
    }

    if (auto started = start_game_program(app, game, false, events); !started) return fail("start: " + started.error());
    return {};
}

Status settings(App& app) {
    // The tool must not change the game's files under another process's update either.
    if (app.busy.load() || platform::folder_locked(app.launcher_dir)) return fail("busy");
    // Not waiting here: a prefix that is not ready yet is made by Wine itself on this start,
    // while the window stays responsive.
    auto start = program_start(app, game_path(app, setup_tool));
    if (!start) return fail("settings: " + start.error());
    note_start(app, *start, game_path(app, setup_tool));
    if (auto started = start_program(*start); !started) return fail("settings: " + started.error());
    mark_first_play_done(app);
    return {};
}

}  // namespace brelix::app
