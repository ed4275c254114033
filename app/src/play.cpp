#include "play.hpp"

#include <sys/stat.h>

namespace brelix::app {

namespace {

constexpr std::string_view game_exe = "Brelix.exe";
constexpr std::string_view setup_tool = "opensetup.exe";

bool present(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The manifest carries no file modes, so a program it installed may lack its execute bit.
Status start_program(const std::filesystem::path& program, const std::filesystem::path& working_dir) {
    (void)platform::make_owner_executable(program);  // spawn reports what still stands in the way
    return platform::spawn(program, working_dir);
}

void mark_first_play_done(App& app) {
    change_saved(app, SavedChanges{.first_play_done = true});
    save(app);
}

}  // namespace

Status play(App& app, const EventSink& events) {
    auto busy = take_busy(app);
    if (!busy) return fail("busy");

    auto game = game_path(app, game_exe);
    if (!present(game)) return fail("the game is not installed yet");

    bool first_play_done = false;
    {
        std::lock_guard lock(app.saved_lock);
        first_play_done = app.saved.first_play_done;
    }

    auto tool = game_path(app, setup_tool);
    if (!first_play_done && present(tool)) {
        if (events) events(Progress{"setup", 0, 0, 0, 0, ""});
        (void)platform::make_owner_executable(tool);
        // The exit code is read and deliberately not interpreted: any end of the tool counts.
        auto ended = platform::spawn_and_wait(tool, app.game_dir);
        if (!ended) return fail("settings: " + ended.error());
        mark_first_play_done(app);
    }

    if (auto started = start_program(game, app.game_dir); !started) return fail("start: " + started.error());
    return {};
}

Status settings(App& app) {
    // The tool must not change the game's files under another process's update either.
    if (app.busy.load() || platform::folder_locked(app.launcher_dir)) return fail("busy");
    if (auto started = start_program(game_path(app, setup_tool), app.game_dir); !started) {
        return fail("settings: " + started.error());
    }
    mark_first_play_done(app);
    return {};
}

}  // namespace brelix::app
