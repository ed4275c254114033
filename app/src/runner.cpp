#include "runner.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

namespace brelix::app {

namespace {

constexpr std::string_view wine_missing =
    "wine is needed to run the Windows game client; on Debian and Ubuntu install it with: sudo apt install wine";

// Wine writes this file once it has set a prefix up, and compares it with its own build on every
// start to bring the prefix up to date by itself.
constexpr std::string_view prefix_ready_marker = ".update-timestamp";

bool prefix_ready(const std::filesystem::path& prefix) {
    std::error_code error;
    return std::filesystem::exists(prefix / prefix_ready_marker, error);
}

std::string runner_failure(const ProgramStart& start, const std::string& system_text) {
    if (!start.runner) return system_text;
    return "runner " + start.runner->string() + ": " + system_text;
}

}  // namespace

bool is_windows_program(const std::filesystem::path& program) {
    std::error_code error;
    // Only a regular file is read: a FIFO planted under the program's name would block the read.
    if (!std::filesystem::is_regular_file(program, error)) return false;
    std::ifstream in(program, std::ios::binary);
    std::array<unsigned char, 64> header{};
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return false;
    if (header[0] != 'M' || header[1] != 'Z') return false;
    const std::uint32_t pe_offset =
        static_cast<std::uint32_t>(header[0x3c]) | static_cast<std::uint32_t>(header[0x3d]) << 8 |
        static_cast<std::uint32_t>(header[0x3e]) << 16 | static_cast<std::uint32_t>(header[0x3f]) << 24;
    std::array<char, 4> signature{};
    if (!in.seekg(static_cast<std::streamoff>(pe_offset)) || !in.read(signature.data(), signature.size())) return false;
    return signature == std::array<char, 4>{'P', 'E', '\0', '\0'};
}

namespace {

// The launcher folder as an absolute path (as it was given when the system cannot tell).
std::filesystem::path absolute_launcher_dir(const App& app) {
    std::error_code ignored;
    auto folder = std::filesystem::absolute(app.launcher_dir, ignored);
    return folder.empty() ? app.launcher_dir : folder;
}

}  // namespace

// Wine refuses a relative prefix.
std::filesystem::path wine_prefix(const App& app) { return absolute_launcher_dir(app) / "wine"; }

bool wine_prefix_ready(const App& app) { return prefix_ready(wine_prefix(app)); }

RunnerStatus runner_status(App& app) {
    RunnerStatus status;
    if (!platform::windows_programs_need_runner()) {
        status.needed = false;
        return status;
    }
    status.chosen = app.saved.read([](const Saved& saved) { return saved.runner; });
    if (!status.chosen.empty()) {
        status.in_use = std::filesystem::path(status.chosen);
    } else {
        status.in_use = platform::find_on_path("wine");
    }
    return status;
}

void set_runner(App& app, std::string_view choice) {
    if (!platform::windows_programs_need_runner()) return;
    std::string runner;
    if (choice != "auto") {
        std::error_code ignored;
        auto absolute = std::filesystem::absolute(std::filesystem::path(choice), ignored);
        runner = absolute.empty() ? std::string(choice) : absolute.lexically_normal().string();
    }
    change_saved(app, SavedChanges{.runner = std::move(runner)});
    save(app);
}

// Absolute: the program opens it after changing to the game folder.
std::filesystem::path game_log(const App& app) { return absolute_launcher_dir(app) / "game.log"; }

void open_game_log(const App& app, const std::string& heading) {
    const std::filesystem::path file = game_log(app);
    const std::string line = utc_timestamp(std::chrono::system_clock::now()) + " " +
                             without_personal(heading, personal_of(app.launcher_dir, false)) + "\n";
    append_to_log(file, line, log_cap_bytes, Rotation::before);  // the heading opens the new part
}

Result<ProgramStart> runner_start(App& app, std::vector<std::string> arguments) {
    auto runner = runner_status(app).in_use;
    if (!runner) return fail(std::string(wine_missing));
    ProgramStart start;
    start.launch.working_dir = app.game_dir;
    start.launch.output = game_log(app);
    start.runner = *runner;
    start.launch.program = *runner;
    start.launch.arguments = std::move(arguments);
    const auto prefix = wine_prefix(app);
    // Wine's menu builder would add menu entries and file types to the player's home, which
    // deleting the launcher folder would leave behind.
    std::string overrides = "winemenubuilder.exe=d";
    if (!prefix_ready(prefix)) {
        // The start that makes the prefix would offer to download Wine's .NET and browser engines
        // in a dialog nobody expects from a game launcher; the game client needs neither.
        overrides += ";mscoree,mshtml=";
    }
    if (const char* own = std::getenv("WINEDLLOVERRIDES"); own != nullptr && *own != '\0') {
        overrides += ";" + std::string(own);
    }
    start.launch.environment = {{"WINEPREFIX", prefix.string()}, {"WINEDLLOVERRIDES", overrides}};
    // Silenced unless the player asked for Wine's own warnings: then Wine's default stands.
    if (!app.saved.read([](const Saved& saved) { return saved.wine_debug; }))
        start.launch.environment.emplace_back("WINEDEBUG", "-all");
    return start;
}

Result<ProgramStart> program_start(App& app, const std::filesystem::path& program) {
    if (!platform::windows_programs_need_runner() || !is_windows_program(program)) {
        ProgramStart start;
        start.launch.working_dir = app.game_dir;
        start.launch.program = program;
        start.launch.output = game_log(app);
        return start;
    }
    return runner_start(app, {program.string()});
}

Status start_program(const ProgramStart& start) {
    if (!start.runner) {
        // The manifest carries no file modes, so a program it installed may lack its execute bit.
        (void)platform::make_owner_executable(start.launch.program);  // the start reports what still stands in the way
    }
    if (auto started = platform::spawn(start.launch); !started) return fail(runner_failure(start, started.error()));
    return {};
}

Result<int> run_program(const ProgramStart& start) {
    if (!start.runner) (void)platform::make_owner_executable(start.launch.program);
    auto ended = platform::spawn_and_wait(start.launch);
    if (!ended) return fail(runner_failure(start, ended.error()));
    return ended;
}

Status prepare_prefix(const App& app, const ProgramStart& start, const EventSink& events) {
    if (!start.runner) return {};
    const std::filesystem::path prefix = wine_prefix(app);
    if (prefix_ready(prefix)) return {};

    if (events) events(Progress{"prepare", 0, 0, 0, 0, ""});
    ProgramStart boot = start;
    boot.launch.arguments = {"wineboot", "--init"};
    open_game_log(app, "preparing the Wine prefix with " + start.runner->string() + " wineboot --init");
    auto finished = platform::spawn_and_wait_for(boot.launch, app.prefix_time_limit);
    if (!finished) return fail(runner_failure(boot, finished.error()));
    if (!*finished) {
        const auto ms = app.prefix_time_limit.count();
        const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
        return fail("runner " + start.runner->string() + " did not prepare the Wine prefix " + prefix.string() +
                    " within " + limit + " and was stopped");
    }
    const int ended = **finished;
    // A runner of the player's own may set the prefix up its own way; only a failing one that
    // left no prefix stops the start.
    if (ended != 0 && !prefix_ready(prefix)) {
        return fail("runner " + start.runner->string() + " could not prepare the Wine prefix " + prefix.string() +
                    " (exit status " + std::to_string(ended) + ")");
    }
    return {};
}

}  // namespace brelix::app
