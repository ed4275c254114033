#pragma once
// Windows programs of the game start through Wine (the runner), in a Wine prefix kept inside the
// launcher folder; every other program starts directly. Nothing is guessed from a file's name.

#include "app.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelix::app {

// True when the file begins with an MZ header whose e_lfanew points at a "PE\0\0" signature.
// False for anything else, including a file that cannot be read.
bool is_windows_program(const std::filesystem::path& program);

// The launcher folder's own Wine prefix, so that deleting the folder removes it too.
std::filesystem::path wine_prefix(const App& app);

// True once Wine has set the prefix up (the next start needs no preparing).
bool wine_prefix_ready(const App& app);

// The runner as chosen and as found.
struct RunnerStatus {
    bool needed = true;  // false where Windows programs start directly: no runner, none chosen
    std::string chosen;  // the chosen runner's path; empty for "auto"
    // What a Windows program would start through: the chosen path, or wine on the PATH; none
    // when "auto" finds no wine.
    std::optional<std::filesystem::path> in_use;
};

RunnerStatus runner_status(App& app);

// Chooses the runner: "auto" goes back to wine on the PATH, anything else is a path, kept
// absolute (taken relative to the current folder). Saves the choice. Nothing where no runner is
// needed.
void set_runner(App& app, std::string_view choice);

// How to start one program of the game, with no arguments, in the game folder.
struct ProgramStart {
    platform::Launch launch;
    std::optional<std::filesystem::path> runner;  // set when the program starts through it
};

// game.log in the launcher folder (absolute): the standard output and error of every program of
// the game the launcher starts, and of the runner.
std::filesystem::path game_log(const App& app);

// Rotates game.log when it is full and adds a line that heads what the next program writes.
void open_game_log(const App& app, const std::string& heading);

// Starts the runner itself with `arguments` in the launcher's prefix, as program_start starts a
// Windows program (WINEPREFIX, the overrides, the debug setting, output to game.log). Fails with
// the text that says Wine is needed when "auto" finds no wine.
Result<ProgramStart> runner_start(App& app, std::vector<std::string> arguments);

// Direct for a native program (every program, where Windows programs need no runner); for a
// Windows program, the runner with the program's path as its one argument, WINEPREFIX set to the
// launcher's prefix and Wine's debug output silenced unless the player turned it on. Either way
// the output goes to game.log.
// Fails with the text that says Wine is needed and how to get it, when "auto" finds no wine.
Result<ProgramStart> program_start(App& app, const std::filesystem::path& program);

// Starts the program without waiting, or waits for it and answers its exit code. A runner that
// cannot be started is named in the failure ("runner PATH: " + the system's text); otherwise
// the system's text.
Status start_program(const ProgramStart& start);
Result<int> run_program(const ProgramStart& start);

// For a start through the runner: creates the Wine prefix unless it is ready, after sending the
// "prepare" event, and waits for it (10-60 s). Nothing for a direct start. Fails with
// "runner PATH: " + the system's text, when the runner ends without having made the prefix, or
// when it has not ended within the App's prefix_time_limit (it is then stopped, with whatever it
// started in its process group).
Status prepare_prefix(const App& app, const ProgramStart& start, const EventSink& events);

}  // namespace brelix::app
