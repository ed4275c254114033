// The command layer without a patch server: dispatch, preferences, music, play and settings,
// start-up and the busy rules, on real folders and real child processes.

#include "commands.hpp"
#include "app.hpp"
#include "files.hpp"
#include "platform/platform.hpp"
#include "prefs.hpp"
#include "runner.hpp"
#include "test_app.hpp"
#include "test_files.hpp"

#include <brelix/config.hpp>
#include <brelix/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace brelix::app;
using brelix::test::file_text;
using brelix::test::pseudo_random_bytes;
using brelix::test::write_file;
namespace fs = std::filesystem;

using TempFolder = brelix::test::TempDir;
using brelix::test::Recorded;

// A launcher folder whose patch server cannot be reached.
std::shared_ptr<App> start_in(const fs::path& launcher_dir) {
    // Each call builds a new App over the given folder, so calling it a second time on the same
    // folder imitates a restart and shows what really reached launcher.json.
    return brelix::test::start_or_fail(brelix::test::start_config(
        launcher_dir / "brelix-launcher", "https://127.0.0.1:9/", "", std::string(brelix::config::manifest_key_hex)));
}

// Commands go in by name with their arguments as JSON text, so argument checks are tested along
// with the command itself. Progress events are collected only when a test passes `recorded`.
Outcome call(const std::shared_ptr<App>& app, std::string_view name, std::string_view args,
             Recorded* recorded = nullptr) {
    return brelix::test::run_command(app, name, args, recorded);
}

// The body is compared as exact text, so key order and spacing in the expected strings matter.
Outcome ok_json(std::string body) { return {Outcome::Kind::json, std::move(body)}; }
Outcome error(std::string text) { return {Outcome::Kind::error, std::move(text)}; }

class Commands : public ::testing::Test {
protected:
    // The folder is declared before the app, so it exists when start_in needs its path and is
    // destroyed only after the fixture has released its pointer to the app.
    TempFolder folder;
    std::shared_ptr<App> app = start_in(folder.path());
};

TEST_F(Commands, StartsFromNothing) {
    EXPECT_TRUE(fs::is_directory(folder.path() / "Game"));
    EXPECT_EQ(app->launcher_dir, folder.path());
    EXPECT_EQ(kept_manifest(*app), nullptr);
    // The literals use the delimiter j because "Português (Brasil)" is followed by a quote, and
    // that bracket and quote together would end a plain raw string.
    EXPECT_EQ(call(app, "info", "{}"),
              ok_json(R"j({"version":"1.0.4","lang":"","langs":[{"code":"en","name":"English"},)j"
                      R"j({"code":"es_es","name":"Español"},{"code":"pt_br","name":"Português (Brasil)"},)j"
                      R"j({"code":"id_id","name":"Bahasa Indonesia"},{"code":"th_th","name":"ไทย"},)j"
                      R"j({"code":"vi_vn","name":"Tiếng Việt"},{"code":"zh_cn","name":"简体中文"},)j"
                      R"j({"code":"zh_tw","name":"繁體中文"}],"music":true,"volume":0.35,"installed":false,)j"
                      R"j("first_play_done":false,"speed_limit":0})j"));
}

TEST(StartUp, RemovesTheSelfUpdateLeftoverAndKeepsGoing) {
    TempFolder folder;
    // The leftover has to be there before start_in, since the removal is part of starting up.
    write_file(folder.path() / "brelix-launcher.old", "previous build");
    auto app = start_in(folder.path());
    EXPECT_FALSE(fs::exists(folder.path() / "brelix-launcher.old"));
}

TEST(StartUp, GameFolderThatCannotBeCreatedIsNoStop) {
    TempFolder folder;
    // A regular file with this name makes creating the folder fail. Starting must still succeed,
    // and play then answers as it does for any folder without the game.
    write_file(folder.path() / "Game", "a file where the folder should be");
    auto app = start_in(folder.path());
    EXPECT_EQ(call(app, "play", "{}"), error("the game is not installed yet"));
}

TEST_F(Commands, RefusesUnknownCommandsAndBadArguments) {
    struct Case {
        const char* name;
        const char* args;
        const char* text;
    };
    // The cases separate a missing argument from one of the wrong type. Command names are matched
    // with their case, so "Info" is unknown although "info" exists, and whole numbers are refused
    // when negative, fractional or given as a string.
    const Case cases[] = {
        {"sef_update", "{}", "unknown command `sef_update`"},
        {"Info", "{}", "unknown command `Info`"},
        {"set_lang", "{}", "missing argument `code` for command `set_lang`"},
        {"set_lang", R"({"code":5})", "bad argument `code` for command `set_lang`: expected a string"},
        {"bgm", R"({"n":-1})", "bad argument `n` for command `bgm`: expected a non-negative whole number"},
        {"bgm", R"({"n":1.5})", "bad argument `n` for command `bgm`: expected a non-negative whole number"},
        {"bgm", R"({"n":"0"})", "bad argument `n` for command `bgm`: expected a non-negative whole number"},
        {"set_music", R"({"on":"yes","volume":1})", "bad argument `on` for command `set_music`: expected a boolean"},
        {"set_music", R"({"on":true})", "missing argument `volume` for command `set_music`"},
        {"check", R"({"repair":1})", "bad argument `repair` for command `check`: expected a boolean"},
        {"open_link", R"({"url":null})", "bad argument `url` for command `open_link`: expected a string"},
        {"info", "[1]", "bad arguments for command `info`: expected an object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(app, c.name, c.args), error(c.text)) << c.name << " " << c.args;
    }
    // The refused set_lang calls must have left the saved language at its initial empty value.
    EXPECT_EQ(app->saved.copy().lang, "");
}

TEST_F(Commands, SetMusicClampsAndSaves) {
    struct Case {
        const char* args;
        bool music;
        double volume;
    };
    // Out-of-range volumes are pulled to the nearest end instead of being refused: 1.7 becomes 1.0
    // and -0.2 becomes 0.0. Unknown extra arguments are ignored.
    const Case cases[] = {
        {R"({"on":false,"volume":1.7})", false, 1.0},
        {R"({"on":true,"volume":-0.2})", true, 0.0},
        {R"({"on":true,"volume":0.5,"extra":[1]})", true, 0.5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(app, "set_music", c.args), ok_json("null")) << c.args;
        auto info = brelix::common::json::parse(call(app, "info", "{}").body);
        // An assertion that ends the test, because the lines below dereference the parsed answer.
        ASSERT_TRUE(info);
        EXPECT_EQ(info->find("music")->as_bool(), c.music) << c.args;
        // Comparing doubles exactly is fine here: 0, 0.5 and 1 all have exact binary forms.
        EXPECT_EQ(info->find("volume")->as_double(), c.volume) << c.args;
        // A second App reads the folder afresh, which shows that the volume was written to disk
        // and not just kept in memory.
        auto restarted = start_in(folder.path());
        EXPECT_EQ(restarted->saved.copy().volume, c.volume) << c.args;
    }
}

TEST_F(Commands, NonFiniteVolumeBecomesTheDefault) {
    // JSON has no notation for NaN or infinity, so set_music is called directly. Infinities are
    // not clamped to 0 or 1 like other out-of-range values; they fall back to 0.35, the volume a
    // fresh folder starts with.
    for (double volume : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        set_music(*app, true, volume);
        EXPECT_EQ(app->saved.copy().volume, 0.35);
    }
}

TEST_F(Commands, SetLangTakesOnlyOfferedCodesExactly) {
    // Codes are neither trimmed nor case-folded. The empty string is refused too, although it is
    // the value saved before a language has been chosen.
    for (const char* code : {"EN", " en", "xx", ""}) {
        EXPECT_EQ(call(app, "set_lang", std::string(R"({"code":")") + code + "\"}"), error("unknown language")) << code;
    }
    EXPECT_EQ(call(app, "set_lang", R"({"code":"th_th"})"), ok_json("null"));
    // launcher.json is written with a space after the colon, unlike the compact answers of the
    // commands, so the expected text differs in form from what info returns.
    EXPECT_THAT(read_file(folder.path() / "launcher.json").value(), ::testing::HasSubstr(R"("lang": "th_th")"));
}

TEST_F(Commands, BgmSendsRawBytesOrSaysWhy) {
    // The range is checked before the file is looked for: with no music present, 3 is already past
    // the last track, while 0 is a valid track that has not arrived.
    EXPECT_EQ(call(app, "bgm", R"({"n":3})"), error("no more music"));
    // This is 2^64, one more than a 64-bit unsigned number can hold. Wrapping it round to 0 would
    // give "no music yet" instead.
    EXPECT_EQ(call(app, "bgm", R"({"n":18446744073709551616})"), error("no more music"));
    EXPECT_EQ(call(app, "bgm", R"({"n":0})"), error("no music yet"));
    // The length is given because the data holds a zero byte; without it the string would stop
    // after four bytes.
    std::string mp3("ID3\x03\x00\xff\xfb", 7);
    write_file(folder.path() / "Game" / "BGM" / "116.mp3", mp3);
    // Track 1 is read from 116.mp3 and comes back as bytes, not JSON, with the zero and the
    // non-text bytes intact.
    EXPECT_EQ(call(app, "bgm", R"({"n":1})"), (Outcome{Outcome::Kind::bytes, mp3}));
    // Still in range but without a file, so one track being present does not change the answer for
    // another.
    EXPECT_EQ(call(app, "bgm", R"({"n":2})"), error("no music yet"));
}

TEST_F(Commands, InstalledMeansARegularFile) {
    // A folder with the game's name exists as a path, so a bare existence check would wrongly
    // count it as installed.
    fs::create_directories(folder.path() / "Game" / "Brelix.exe");
    EXPECT_THAT(call(app, "info", "{}").body, ::testing::HasSubstr(R"("installed":false)"));
    EXPECT_EQ(call(app, "play", "{}"), error("the game is not installed yet"));
    fs::remove(folder.path() / "Game" / "Brelix.exe");
    // A pipe is no game either: play agrees with info.
    ASSERT_EQ(::mkfifo((folder.path() / "Game" / "Brelix.exe").c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer appears, so a check that worked by
    // opening the file would hang here.
    EXPECT_THAT(call(app, "info", "{}").body, ::testing::HasSubstr(R"("installed":false)"));
    EXPECT_EQ(call(app, "play", "{}"), error("the game is not installed yet"));
    fs::remove(folder.path() / "Game" / "Brelix.exe");
    write_file(folder.path() / "Game" / "Brelix.exe", "#!/bin/sh\n");
    EXPECT_THAT(call(app, "info", "{}").body, ::testing::HasSubstr(R"("installed":true)"));
}

// Stand-ins for the game and its setup tool: each records its working folder and arguments.
void install_programs(const fs::path& game, bool with_tool, int tool_exit = 0) {
    // The log lies beside the Game folder, reached through the working folder, so a wrong working
    // folder shows up in the result. `$#` is the argument count and is expected to be 0. No
    // execute permission is set here, unlike for the runner scripts further down.
    write_file(game / "Brelix.exe", "#!/bin/sh\necho \"game $PWD $#\" >> \"$PWD/../started.log\"\n");
    if (with_tool) {
        // The sleep makes the tool slower than the game: if play did not wait for it, the game's
        // line would come first in the log.
        write_file(game / "opensetup.exe",
                   "#!/bin/sh\nsleep 0.3\necho \"setup $PWD $#\" >> \"$PWD/../started.log\"\nexit " +
                       std::to_string(tool_exit) + "\n");
    }
}

// Play returns without waiting for the game, so its log has to be polled: up to 100 tries 50 ms
// apart, about five seconds. After that it returns whatever is there, and the caller's comparison
// shows the incomplete text.
std::string wait_for_log(const fs::path& log, std::size_t lines) {
    for (int i = 0; i < 100; ++i) {
        auto text = read_file(log);
        // Newlines are counted, so a last line that is only half written does not count yet.
        if (text && static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) >= lines) return *text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto text = read_file(log);
    return text ? *text : std::string();
}

TEST_F(Commands, FirstPlayRunsTheSetupToolFirstWhateverItsExitCode) {
    // Each exit code gets a launcher folder of its own, because the first-play flag is kept per
    // folder and would suppress the setup run in the second round.
    for (int tool_exit : {0, 3}) {
        TempFolder launcher;
        auto app = start_in(launcher.path());
        install_programs(launcher.path() / "Game", true, tool_exit);
        Recorded recorded;
        EXPECT_EQ(call(app, "play", "{}", &recorded), ok_json("null"));
        const std::string game = (launcher.path() / "Game").string();
        EXPECT_EQ(wait_for_log(launcher.path() / "started.log", 2), "setup " + game + " 0\ngame " + game + " 0\n");
        // Only the wait for the setup tool is announced; starting the game sends no event of its
        // own.
        ASSERT_EQ(recorded.events.size(), 1u);
        EXPECT_EQ(recorded.events[0], (Progress{"setup", 0, 0, 0, 0, ""}));
        EXPECT_THAT(read_file(launcher.path() / "launcher.json").value(),
                    ::testing::HasSubstr(R"("first_play_done": true)"));

        EXPECT_EQ(call(app, "play", "{}"), ok_json("null"));  // no second setup run
        EXPECT_EQ(wait_for_log(launcher.path() / "started.log", 3),
                  "setup " + game + " 0\ngame " + game + " 0\ngame " + game + " 0\n");
    }
}

TEST_F(Commands, PlayWithoutTheToolLeavesFirstPlayOpen) {
    install_programs(folder.path() / "Game", false);
    Recorded recorded;
    EXPECT_EQ(call(app, "play", "{}", &recorded), ok_json("null"));
    EXPECT_TRUE(recorded.events.empty());
    // Waits for the game's line, so that the script has done its work before the test folder goes
    // away. The text itself is not needed.
    wait_for_log(folder.path() / "started.log", 1);
    // Setup counts as done only once the tool has been started. With the flag still open, a tool
    // that arrives later is run by the next play.
    EXPECT_FALSE(app->saved.copy().first_play_done);
}

TEST_F(Commands, SettingsStartsTheToolOrSaysWhy) {
    install_programs(folder.path() / "Game", false);
    // Only the game is installed at this point, so starting the tool fails with the system's own
    // message, and the failure must not mark the first play as done.
    EXPECT_EQ(call(app, "settings", "{}"), error("settings: No such file or directory"));
    EXPECT_FALSE(app->saved.copy().first_play_done);
    install_programs(folder.path() / "Game", true);
    EXPECT_EQ(call(app, "settings", "{}"), ok_json("null"));
    // Lets the tool write its line before play starts another program in the same folder.
    wait_for_log(folder.path() / "started.log", 1);
    Recorded recorded;
    EXPECT_EQ(call(app, "play", "{}", &recorded), ok_json("null"));  // play after settings: no setup run
    EXPECT_TRUE(recorded.events.empty());
}

TEST_F(Commands, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
    // As in the window's process, where GLib ignores SIGPIPE; and a signal blocked besides. The
    // command threads inherit the mask of the thread that dispatches.
    struct sigaction ignore {};
    // The old action and mask are kept and put back at the end: ignoring a signal affects the
    // whole process, and later tests would start their children with it.
    struct sigaction old_pipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

    // exec: grep reports the state the shell was started with. Asking about the shell from a
    // child of it would catch the shell blocking every signal around its own fork.
    const std::string report = "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign)' /proc/self/status >> \"$PWD/../signals.log\"\n";
    write_file(folder.path() / "Game" / "Brelix.exe", report);
    write_file(folder.path() / "Game" / "opensetup.exe", report);
    EXPECT_EQ(call(app, "play", "{}"), ok_json("null"));      // the tool waited for, then the game
    // Play and settings start their programs from different threads, so both ways of starting a
    // child are covered.
    EXPECT_EQ(call(app, "settings", "{}"), ok_json("null"));  // from the calling thread itself
    // Each program's blocked and ignored signals as hexadecimal masks (bit n-1 for signal n).
    const std::string log = wait_for_log(folder.path() / "signals.log", 6);
    std::istringstream lines(log);
    std::vector<std::pair<std::string, unsigned long long>> masks;
    // Each line is a name such as "SigBlk:" and a hexadecimal mask, parted by white space. Six are
    // expected: two from the tool and two from the game for play, then two from the tool again for
    // settings.
    for (std::string name, hex; lines >> name >> hex;) masks.emplace_back(name, std::stoull(hex, nullptr, 16));
    ASSERT_EQ(masks.size(), 6u) << log;
    // glibc's posix_spawn itself leaves its two internal signals (32, 33) ignored; no program
    // can use those. Every other signal must be at its default.
    const unsigned long long glibc_internal = (1ull << 31) | (1ull << 32);
    for (const auto& [name, mask] : masks) {
        // A leaked SIGPIPE, signal 13, would show as bit 12, that is 1000 in hexadecimal. The
        // failure text prints the mask in the same form.
        EXPECT_EQ(mask & ~glibc_internal, 0u) << name << " " << std::hex << mask;
    }

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST_F(Commands, PlaySaysWhichProgramCouldNotStart) {
    const std::string not_a_program = "neither a script nor a binary\n";
    struct Case {
        const char* name;
        std::optional<std::string> tool;
        std::string game;
        std::string answer;
        bool first_play_done;  // afterwards
        std::string started;   // started.log afterwards
    };
    // A tool that cannot start stops play before the game and leaves the flag open, so the next
    // play tries it again. Once the tool has run the flag is set, even when the game then fails.
    // The scripts log to a relative path, so they rely on being started in the Game folder.
    const Case cases[] = {
        {"setup tool present but not startable", not_a_program, "#!/bin/sh\necho game >> ../started.log\n",
         "settings: Exec format error", false, ""},
        {"game not startable after the tool ran", "#!/bin/sh\necho setup >> ../started.log\n", not_a_program,
         "start: Exec format error", true, "setup\n"},
        {"game not startable, no tool", std::nullopt, not_a_program, "start: Exec format error", false, ""},
    };
    for (const Case& c : cases) {
        TempFolder launcher;
        auto app = start_in(launcher.path());
        write_file(launcher.path() / "Game" / "Brelix.exe", c.game);
        if (c.tool) write_file(launcher.path() / "Game" / "opensetup.exe", *c.tool);
        EXPECT_EQ(call(app, "play", "{}"), error(c.answer)) << c.name;
        // That nothing was started can only be seen by giving it time to happen.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a game started by mistake would have logged
        auto log = read_file(launcher.path() / "started.log");
        EXPECT_EQ(log ? *log : std::string(), c.started) << c.name;
        EXPECT_EQ(app->saved.copy().first_play_done, c.first_play_done) << c.name;
    }
}

// The first bytes of a Windows executable: an MZ header whose e_lfanew points at "PE\0\0".
std::string windows_program_bytes() {
    // The header is 64 bytes of zeros, and the offset field at 0x3c is little-endian, so setting
    // its lowest byte to 0x40 is enough. It then points at byte 64, exactly where the PE signature
    // is appended.
    std::string bytes(0x40, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[0x3c] = 0x40;
    // The explicit length keeps the signature's two zero bytes, which a plain C string would lose.
    return bytes + std::string("PE\0\0", 4) + "not really a program";
}

// A runner of the player's own: records how it was started, makes the prefix when asked for
// wineboot, and ends the setup tool with exit code 5.
fs::path install_recording_runner(const fs::path& launcher_dir) {
    // The space in the name checks that the path stays in one piece on its way to being started.
    const fs::path runner = launcher_dir / "tools" / "my runner";
    const std::string log = (launcher_dir / "runner.log").string();
    // The log path is absolute and written into the script, so the record lands in the same place
    // whatever working folder the runner is given; that folder is the first field of the line.
    write_file(runner,
               "#!/bin/sh\n"
               "echo \"$PWD|$WINEPREFIX|$WINEDEBUG|$WINEDLLOVERRIDES|$*\" >> \"" +
                   log +
                   "\"\n"
                   "case \"$1\" in\n"
                   "  wineboot) sleep 0.2; mkdir -p \"$WINEPREFIX\" && : > \"$WINEPREFIX/.update-timestamp\" ;;\n"
                   "  */opensetup.exe) exit 5 ;;\n"
                   "esac\n");
    // A runner must already be executable when it is chosen; RunnerFailuresSayWhatIsMissing covers
    // one that is not.
    fs::permissions(runner, fs::perms::owner_all);
    return runner;
}

TEST_F(Commands, WindowsProgramsStartThroughTheRunnerInTheLauncherFoldersPrefix) {
    const fs::path game = folder.path() / "Game";
    write_file(game / "Brelix.exe", windows_program_bytes());
    write_file(game / "opensetup.exe", windows_program_bytes());
    const fs::path runner = install_recording_runner(folder.path());
    set_runner(*app, runner.string());
    EXPECT_EQ(runner_status(*app).chosen, runner.string());
    EXPECT_THAT(read_file(folder.path() / "launcher.json").value(),
                ::testing::HasSubstr("\"runner\": \"" + runner.string() + "\""));

    Recorded recorded;
    EXPECT_EQ(call(app, "play", "{}", &recorded), ok_json("null"));
    // The start shared by all the log lines: working folder, prefix, debug setting and DLL
    // overrides. The wineboot line goes on with further overrides, while the two programs' lines
    // go straight to their argument.
    const std::string common = game.string() + "|" + (folder.path() / "wine").string() + "|-all|winemenubuilder.exe=d";
    // The prefix is made first (no dialogs), then the tool is waited for whatever its exit code,
    // then the game starts; each with the program's path as the one argument.
    EXPECT_EQ(wait_for_log(folder.path() / "runner.log", 3), common + ";mscoree,mshtml=|wineboot --init\n" + common +
                                                                 "|" + (game / "opensetup.exe").string() + "\n" +
                                                                 common + "|" + (game / "Brelix.exe").string() + "\n");
    // The events follow the order of the work, "prepare" before "setup". The game adds none.
    ASSERT_EQ(recorded.events.size(), 2u);
    EXPECT_EQ(recorded.events[0], (Progress{"prepare", 0, 0, 0, 0, ""}));
    EXPECT_EQ(recorded.events[1], (Progress{"setup", 0, 0, 0, 0, ""}));
    EXPECT_TRUE(app->saved.copy().first_play_done);

    // The prefix is ready now: no second "prepare".
    Recorded again;
    EXPECT_EQ(call(app, "play", "{}", &again), ok_json("null"));
    EXPECT_TRUE(again.events.empty());
    // With the prefix made and the first play done, the fourth log line must be the game's again,
    // with no wineboot or setup run in between.
    EXPECT_THAT(wait_for_log(folder.path() / "runner.log", 4),
                ::testing::EndsWith(common + "|" + (game / "Brelix.exe").string() + "\n"));

    // "auto" is not stored as a value: the chosen path becomes empty and the key disappears from
    // launcher.json.
    set_runner(*app, "auto");
    EXPECT_EQ(runner_status(*app).chosen, "");
    EXPECT_THAT(read_file(folder.path() / "launcher.json").value(), ::testing::Not(::testing::HasSubstr("runner")));
}

// Sets PATH for one test and puts the old one back.
class ScopedPath {
public:
    // The old value is copied into a string, because the pointer from getenv may no longer be
    // valid after setenv.
    explicit ScopedPath(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", path.c_str(), 1);
    }
    // Restoring in the destructor also covers a test that leaves early through a failed assertion.
    // PATH belongs to the whole process, so later tests would see the changed one.
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST_F(Commands, RunnerFailuresSayWhatIsMissing) {
    const std::string wine_needed =
        "wine is needed to run the Windows game client; on Debian and Ubuntu install it with: sudo apt install wine";
    TempFolder empty_bin;  // a PATH without wine, with what the stand-ins use
    const fs::path not_executable = folder.path() / "plain-file";
    // Written without execute permission, which is what the "Permission denied" case relies on.
    write_file(not_executable, "#!/bin/sh\n");
    const fs::path failing = folder.path() / "failing-runner";
    write_file(failing, "#!/bin/sh\nexit 3\n");
    fs::permissions(failing, fs::perms::owner_all);
    // A runner whose prefix step never ends, with a child of its own that would outlive it.
    const fs::path hanging = folder.path() / "hanging-runner";
    const fs::path hanging_child = folder.path() / "hanging-child.pid";
    // The script stores the process number of its background sleep and then waits for it, so the
    // test can later check whether that child was stopped too.
    write_file(hanging, "#!/bin/sh\nsleep 600 &\necho $! > '" + hanging_child.string() + "'\nwait\n");
    fs::permissions(hanging, fs::perms::owner_all);
    // Kept short so the hanging case ends quickly; the same figure appears in the expected
    // message.
    app->prefix_time_limit = std::chrono::milliseconds(300);
    const std::string prefix = (folder.path() / "wine").string();

    struct Case {
        const char* name;
        std::string runner;    // "auto" or a path
        bool first_play_done;  // before play: false runs the setup tool first
        std::string answer;
    };
    // The first word of the answer names the program being started: "settings" when the flag is
    // false and the setup tool comes first, "start" for the game.
    const Case cases[] = {
        {"no wine on the PATH, setup tool first", "auto", false, "settings: " + wine_needed},
        {"no wine on the PATH, the game", "auto", true, "start: " + wine_needed},
        {"chosen runner missing", "/nowhere/wine", true, "start: runner /nowhere/wine: No such file or directory"},
        {"chosen runner not executable", not_executable.string(), false,
         "settings: runner " + not_executable.string() + ": Permission denied"},
        {"runner hangs making the prefix", hanging.string(), true,
         "start: runner " + hanging.string() + " did not prepare the Wine prefix " + prefix +
             " within 300 ms and was stopped"},
        // The hung runner let go of the long commands: the next start runs.
        {"runner fails to make the prefix", failing.string(), true,
         "start: runner " + failing.string() + " could not prepare the Wine prefix " + prefix + " (exit status 3)"},
    };
    write_file(folder.path() / "Game" / "Brelix.exe", windows_program_bytes());
    write_file(folder.path() / "Game" / "opensetup.exe", windows_program_bytes());
    fs::create_symlink("/bin/sleep", empty_bin.path() / "sleep");
    ScopedPath no_wine(empty_bin.path().string());
    for (const Case& c : cases) {
        set_runner(*app, c.runner);
        // The flag is set straight in the saved state, since no command reopens or closes the
        // first play on its own.
        Saved saved = app->saved.copy();
        saved.first_play_done = c.first_play_done;
        app->saved.replace(std::move(saved));
        EXPECT_EQ(call(app, "play", "{}"), error(c.answer)) << c.name;
        // A failed start must leave the flag as it was, whether true or false.
        EXPECT_EQ(app->saved.copy().first_play_done, c.first_play_done) << c.name;
    }
    // The hung runner's own child went with it.
    const pid_t child = std::stoi(file_text(hanging_child));
    // Signal 0 is not delivered; it only tests whether the process exists. In a line such as "4321
    // (sleep) S 1", the state letter follows the last ") ", searched from the end because the name
    // in brackets may itself contain brackets.
    const auto runs = [child] {  // a zombie waiting for whoever adopted it runs no more
        const std::string stat = file_text("/proc/" + std::to_string(child) + "/stat");
        const auto state = stat.rfind(") ");
        return ::kill(child, 0) == 0 && state != std::string::npos && stat.compare(state + 2, 1, "Z") != 0;
    };
    // A killed process may take a moment to disappear, so the check repeats every 10 ms for at
    // most ten seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runs() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(runs()) << "the runner's child still runs";
    set_runner(*app, "auto");
    EXPECT_EQ(call(app, "settings", "{}"), error("settings: " + wine_needed));

    // A native game needs no Wine: it still starts directly.
    install_programs(folder.path() / "Game", true);
    const std::string game = (folder.path() / "Game").string();
    EXPECT_EQ(call(app, "settings", "{}"), ok_json("null"));
    // Scripts have replaced the Windows programs, so the same settings command that has just asked
    // for wine now starts the tool, with the PATH still lacking wine.
    EXPECT_EQ(wait_for_log(folder.path() / "started.log", 1), "setup " + game + " 0\n");
    EXPECT_EQ(call(app, "play", "{}"), ok_json("null"));
    EXPECT_EQ(wait_for_log(folder.path() / "started.log", 2), "setup " + game + " 0\ngame " + game + " 0\n");
    // No prefix folder may be left: native programs do not need one, and neither the hanging nor
    // the failing runner made it.
    EXPECT_FALSE(fs::exists(folder.path() / "wine"));
}

TEST_F(Commands, OpenLinkHandsOnlyAllowedAddressesToTheOpener) {
    std::vector<std::string> opened;
    // Replacing the opener keeps the test from opening a browser and records each address handed
    // over. The empty status it returns means success.
    app->link_opener = [&](const std::string& address) -> brelix::Status {
        opened.push_back(address);
        return {};
    };
    std::string site = "https://" + std::string(brelix::config::website_host) + "/News";
    EXPECT_EQ(call(app, "open_link", R"({"url":"not a url"})"), error("bad link"));
    // The host is the same as in the accepted link below, so it is the plain http scheme that gets
    // this one refused.
    EXPECT_EQ(call(app, "open_link", R"({"url":"http://discord.gg/x"})"), error("link not allowed"));
    EXPECT_EQ(call(app, "open_link", R"({"url":"https://discord.gg/brelix"})"), ok_json("null"));
    // Exactly one address arrived, unchanged, so the two refused ones never reached the opener.
    EXPECT_THAT(opened, ::testing::ElementsAre("https://discord.gg/brelix"));
}

}  // namespace
