// Play with real Wine: stand-in Windows programs built with mingw-w64 are published to a store,
// installed, and started through Wine in the launcher folder's own prefix. The tests share one
// launcher folder, so only the first one pays for making the prefix.

#include "app.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "platform/platform.hpp"
#include "runner.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_manifest.hpp"
#include "wine_controls.hpp"

#include <brelix/digest.hpp>
#include <brelix/manifest.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace brelix::app;
using brelix::test::file_text;
using brelix::test::NginxServer;
using brelix::test::TempDir;
using brelix::test::write_file;
namespace fs = std::filesystem;

const fs::path stand_ins = BRELIX_STAND_INS;
const std::string wine_needed =
    "wine is needed to run the Windows game client; on Debian and Ubuntu install it with: sudo apt install wine";

using brelix::test::Recorded;

Outcome call(const std::shared_ptr<App>& app, std::string_view name, std::string_view args = "{}",
             Recorded* recorded = nullptr) {
    return brelix::test::run_command(app, name, args, recorded);
}

// The phases of the recorded events, in their order.
std::vector<std::string> phases(Recorded& recorded) {
    std::lock_guard guard(recorded.lock);
    std::vector<std::string> found;
    for (const auto& event : recorded.events) found.push_back(event.phase);
    return found;
}

Outcome ok_json(std::string body) { return {Outcome::Kind::json, std::move(body)}; }
Outcome error(std::string text) { return {Outcome::Kind::error, std::move(text)}; }

// The lines of a log once it has `lines` of them (a program started without waiting writes
// its line a little later), or whatever it holds after a minute.
std::string wait_for_lines(const fs::path& log, std::size_t lines) {
    for (int i = 0; i < 1200; ++i) {
        auto text = read_file(log);
        if (text && static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) >= lines) return *text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return file_text(log);
}

// A file once it holds `text`, or whatever it holds after a minute.
std::string wait_for_text(const fs::path& file, std::string_view text) {
    for (int i = 0; i < 1200; ++i) {
        auto found = read_file(file);
        if (found && found->find(text) != std::string::npos) return *found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return file_text(file);
}

// A folder as Wine shows it to a Windows program: on drive Z:, with backslashes.
std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

class WineTest : public ::testing::Test {
protected:
    // One home, store, server and launcher folder for the whole run; HOME points at an empty
    // folder so that anything Wine would write there shows.
    static void SetUpTestSuite() {
        home_ = new TempDir;
        store_ = new TempDir;
        launcher_ = new TempDir;
        ::setenv("HOME", home_->path().c_str(), 1);
        ::unsetenv("DISPLAY");  // console programs: no window system needed, none used
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("WINEPREFIX");
        publish();
        nginx_ = new NginxServer(store_->path());
    }
    static void TearDownTestSuite() {
        // Wine's server outlives the game by a few seconds and may still write into the prefix:
        // stop it, and wait for it, before the launcher folder is removed.
        if (auto server = brelix::app::platform::find_on_path("wineserver")) {
            for (const char* flag : {"-k", "-w"}) {
                (void)brelix::app::platform::spawn_and_wait(
                    {.program = *server,
                     .arguments = {flag},
                     .working_dir = launcher_->path(),
                     .environment = {{"WINEPREFIX", (launcher_->path() / "wine").string()}},
                     .quiet = true,
                     .output = {}});
            }
        }
        delete nginx_;
        delete launcher_;
        delete store_;
        delete home_;
    }

    static void publish() {
        brelix::common::Manifest manifest;
        manifest.format = 1;
        manifest.serial = 1;
        auto file = [&](std::string path, const std::string& bytes) {
            write_file(store_->path() / brelix::common::object_path(brelix::test::sha256_hex(bytes)), bytes);
            return brelix::common::FileEntry{std::move(path), brelix::test::sha256_hex(bytes), bytes.size(), false};
        };
        manifest.files = {file("Brelix.exe", file_text(stand_ins / "Brelix.exe")),
                          file("opensetup.exe", file_text(stand_ins / "opensetup.exe")),
                          file("Data/common.pak", "common data")};
        manifest.langs = {brelix::common::Lang{"en", "English", {file("Data/en.pak", "english")}}};
        const std::string bytes = brelix::common::write_manifest(manifest);
        brelix::test::serve_signed_manifest(store_->path(), bytes);
    }

    std::shared_ptr<App> start() {
        return brelix::test::start_or_fail(brelix::test::start_config(launcher() / "brelix-launcher",
                                                                      nginx_->base_url(), nginx_->ca_pem(),
                                                                      brelix::test::test_manifest_key_hex()));
    }

    // Installs the store's build unless it is installed already.
    void install(const std::shared_ptr<App>& app) {
        ASSERT_EQ(call(app, "set_lang", R"({"code":"en"})"), ok_json("null"));
        Outcome plan = call(app, "check", R"({"repair":false})");
        ASSERT_EQ(plan.kind, Outcome::Kind::json) << plan.body;
        if (plan.body.find("\"get_files\":0,") == std::string::npos) {
            ASSERT_EQ(call(app, "update"), ok_json("null"));
        }
    }

    void set_first_play_done(const std::shared_ptr<App>& app, bool done) {
        Saved saved = app->saved.copy();
        saved.first_play_done = done;
        app->saved.replace(std::move(saved));
    }

    static fs::path launcher() { return launcher_->path(); }
    static fs::path game() { return launcher_->path() / "Game"; }
    static fs::path started_log() { return launcher_->path() / "started.log"; }

    static TempDir* home_;
    static TempDir* store_;
    static TempDir* launcher_;
    static NginxServer* nginx_;
};

TempDir* WineTest::home_ = nullptr;
TempDir* WineTest::store_ = nullptr;
TempDir* WineTest::launcher_ = nullptr;
NginxServer* WineTest::nginx_ = nullptr;

TEST_F(WineTest, InstalledWindowsClientRunsTheSetupToolThenTheGameThroughWine) {
    auto app = start();
    install(app);
    ASSERT_TRUE(is_windows_program(game() / "Brelix.exe"));
    fs::remove(started_log());

    Recorded recorded;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(call(app, "play", "{}", &recorded), ok_json("null"));
    const std::string where = windows_path(game());
    // The setup tool's exit code 7 is read and not interpreted: the game starts after it.
    EXPECT_EQ(wait_for_lines(started_log(), 2), "setup " + where + " 0\ngame " + where + " 0\n");
    std::cout << "first start through Wine (prefix, setup tool, game): "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
    EXPECT_THAT(phases(recorded), ::testing::ElementsAre("prepare", "setup"));
    EXPECT_THAT(file_text(launcher() / "launcher.json"), ::testing::HasSubstr(R"("first_play_done": true)"));

    // The prefix lives in the launcher folder; the player's home is left as it was.
    EXPECT_TRUE(fs::is_directory(launcher() / "wine" / "drive_c"));
    EXPECT_FALSE(fs::exists(home_->path() / ".wine"));
    std::vector<std::string> in_home;
    for (const auto& entry : fs::directory_iterator(home_->path())) in_home.push_back(entry.path().filename());
    EXPECT_THAT(in_home, ::testing::IsEmpty());

    Recorded again;
    ASSERT_EQ(call(app, "play", "{}", &again), ok_json("null"));
    EXPECT_EQ(wait_for_lines(started_log(), 3), "setup " + where + " 0\ngame " + where + " 0\ngame " + where + " 0\n");
    EXPECT_THAT(phases(again), ::testing::IsEmpty());
}

TEST_F(WineTest, ChosenRunnerWrapsWineAndPassesTheSetupToolsExitStatusOn) {
    auto app = start();
    install(app);
    auto wine = brelix::app::platform::find_on_path("wine");
    ASSERT_TRUE(wine);
    const fs::path runner = launcher() / "runner with space";
    const fs::path runner_log = launcher() / "runner.log";
    write_file(runner,
               "#!/bin/sh\n"
               "\"" +
                   wine->string() +
                   "\" \"$@\"\n"
                   "status=$?\n"
                   "echo \"$* -> $status\" >> \"" +
                   runner_log.string() +
                   "\"\n"
                   "exit $status\n");
    fs::permissions(runner, fs::perms::owner_all);
    set_runner(*app, runner.string());
    set_first_play_done(app, false);
    fs::remove(started_log());
    fs::remove(runner_log);

    ASSERT_EQ(call(app, "play"), ok_json("null"));
    const std::string where = windows_path(game());
    EXPECT_EQ(wait_for_lines(started_log(), 2), "setup " + where + " 0\ngame " + where + " 0\n");
    // The game is not waited for: its line comes once it has ended.
    EXPECT_THAT(wait_for_lines(runner_log, 2), ::testing::EndsWith((game() / "opensetup.exe").string() + " -> 7\n" +
                                                                   (game() / "Brelix.exe").string() + " -> 0\n"));
    set_runner(*app, "auto");
}

TEST_F(WineTest, TheGamesAndWinesOutputGoToGameLog) {
    auto app = start();
    install(app);
    set_first_play_done(app, true);
    fs::remove(launcher() / "game.log");
    ASSERT_EQ(call(app, "play"), ok_json("null"));
    const std::string log = wait_for_text(launcher() / "game.log", "game: a line on standard error\r\n");
    EXPECT_THAT(log, ::testing::MatchesRegex("[0-9TZ:.-]+ start <launcher>/Game/Brelix.exe through [^ ]*wine in the "
                                             "Wine prefix <launcher>/wine\n(.|\n)*"));
    EXPECT_THAT(log, ::testing::HasSubstr("game: a line on standard output\r\n"));

    // Wine's warnings: silenced by default, Wine's own default once the player asks for them.
    const auto debug_setting = [&] {
        auto start = program_start(*app, game() / "Brelix.exe");
        for (const auto& [name, value] : start->launch.environment)
            if (name == "WINEDEBUG") return value;
        return std::string("(Wine's default)");
    };
    EXPECT_EQ(debug_setting(), "-all");
    ASSERT_TRUE(set_wine_debug(*app, true));
    EXPECT_EQ(debug_setting(), "(Wine's default)");
    ASSERT_TRUE(set_wine_debug(*app, false));
}

// The registry as Wine keeps it on disk, once its server has ended and written it.
std::string user_registry(const fs::path& launcher) {
    if (auto server = brelix::app::platform::find_on_path("wineserver")) {
        (void)brelix::app::platform::spawn_and_wait({.program = *server,
                                                     .arguments = {"-w"},
                                                     .working_dir = launcher,
                                                     .environment = {{"WINEPREFIX", (launcher / "wine").string()}},
                                                     .quiet = true,
                                                     .output = {}});
    }
    return file_text(launcher / "wine" / "user.reg");
}

// Debian's dxvk package is not in this machine's suites (it is in bookworm's contrib): a folder of
// the package's layout, with stand-in DLLs, takes its place.
TEST_F(WineTest, DxvkGoesIntoTheRealPrefixAndOutAgain) {
    auto app = start();
    install(app);
    set_first_play_done(app, true);
    ASSERT_EQ(call(app, "play"), ok_json("null"));  // the prefix is made by now
    TempDir package;
    app->dxvk_dir = package.path();
    EXPECT_EQ(set_dxvk(*app, true, {}).error(),
              "dxvk is not installed; on Debian and Ubuntu install it with: sudo apt install dxvk (on Debian it is in "
              "the contrib section)");
    for (const char* folder : {"wine64", "wine32"}) {
        for (const char* dll : {"d3d9", "d3d10core", "d3d11", "dxgi"})
            write_file(package.path() / folder / (std::string(dll) + ".dll"), std::string(folder) + " dxvk " + dll);
    }
    const fs::path system32 = launcher() / "wine" / "drive_c" / "windows" / "system32";
    const std::string wines_own = file_text(system32 / "d3d11.dll");
    ASSERT_FALSE(dxvk_on(*app));

    ASSERT_TRUE(set_dxvk(*app, true, {}));
    EXPECT_TRUE(dxvk_on(*app));
    for (const char* dll : {"d3d9", "d3d10core", "d3d11", "dxgi"}) {
        EXPECT_EQ(fs::read_symlink(system32 / (std::string(dll) + ".dll")),
                  package.path() / "wine64" / (std::string(dll) + ".dll"));
    }
    EXPECT_EQ(file_text(system32 / "d3d11.dll.wine-own"), wines_own);
    const std::string with_dxvk = user_registry(launcher());
    for (const char* dll : {"d3d9", "d3d10core", "d3d11", "dxgi"})
        EXPECT_THAT(with_dxvk, ::testing::HasSubstr("\"" + std::string(dll) + "\"=\"native\"")) << dll;
    ASSERT_TRUE(set_dxvk(*app, true, {}));  // again: nothing of Wine's is lost
    EXPECT_EQ(file_text(system32 / "d3d11.dll.wine-own"), wines_own);

    ASSERT_TRUE(set_dxvk(*app, false, {}));
    EXPECT_FALSE(dxvk_on(*app));
    EXPECT_FALSE(fs::is_symlink(system32 / "d3d11.dll"));
    EXPECT_EQ(file_text(system32 / "d3d11.dll"), wines_own);
    EXPECT_FALSE(fs::exists(system32 / "d3d11.dll.wine-own"));
    const std::string without = user_registry(launcher());
    EXPECT_THAT(without, ::testing::Not(::testing::HasSubstr("\"d3d11\"=\"native\"")));
    ASSERT_EQ(call(app, "play"), ok_json("null"));  // Wine's own Direct3D serves again
}

TEST_F(WineTest, WithoutWineTheWindowsClientSaysWhatToInstallAndANativeGameStillStarts) {
    auto app = start();
    install(app);
    TempDir empty_bin;
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", empty_bin.path().c_str(), 1);

    set_first_play_done(app, false);
    EXPECT_EQ(call(app, "play"), error("settings: " + wine_needed));
    EXPECT_EQ(call(app, "settings"), error("settings: " + wine_needed));
    set_first_play_done(app, true);
    EXPECT_EQ(call(app, "play"), error("start: " + wine_needed));

    // The same name holding a script: no Wine involved.
    fs::remove(started_log());
    const fs::path game_exe = game() / "Brelix.exe";
    const std::string windows_bytes = file_text(game_exe);
    write_file(game_exe, "#!/bin/sh\necho \"native $PWD $#\" >> ../started.log\n");
    EXPECT_EQ(call(app, "play"), ok_json("null"));
    EXPECT_EQ(wait_for_lines(started_log(), 1), "native " + game().string() + " 0\n");

    ::setenv("PATH", old_path.c_str(), 1);
    write_file(game_exe, windows_bytes);
}

// Last: the tests before it share the prefix this one removes.
TEST_F(WineTest, ResetIsRefusedWhileTheGameRunsAndTheNextStartMakesAFreshPrefix) {
    auto app = start();
    install(app);
    set_first_play_done(app, true);
    // The earlier tests' games are not waited for: they end first, and write their lines.
    for (int i = 0; i < 200; ++i) {
        const auto running =
            brelix::app::platform::programs_with_environment("WINEPREFIX", (launcher() / "wine").string());
        // Wine's background programs stay a while; a game that starts shows as wine until it runs.
        const std::set<std::string> background = {"wineserver",   "wineserver64", "services.exe", "winedevice.exe",
                                                  "plugplay.exe", "explorer.exe", "rpcss.exe",    "svchost.exe"};
        if (std::all_of(running.begin(), running.end(),
                        [&](const std::string& name) { return background.contains(name); }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fs::remove(started_log());
    write_file(launcher() / "hold", "the stand-in game stays while this file is here");
    ASSERT_EQ(call(app, "play"), ok_json("null"));
    ASSERT_EQ(wait_for_lines(started_log(), 1), "game " + windows_path(game()) + " 0\n");
    const auto refused = reset_prefix(*app);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(),
                ::testing::MatchesRegex("a program of the Wine prefix is running \\(.*Brelix.exe.*\\): "
                                        "close it first"));
    EXPECT_TRUE(fs::is_directory(launcher() / "wine" / "drive_c"));

    fs::remove(launcher() / "hold");
    brelix::Status reset = reset_prefix(*app);
    for (int i = 0; i < 100 && !reset && reset.error().starts_with("a program"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the game is ending
        reset = reset_prefix(*app);
    }
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_FALSE(fs::exists(launcher() / "wine"));

    Recorded recorded;
    ASSERT_EQ(call(app, "play", "{}", &recorded), ok_json("null"));
    EXPECT_THAT(phases(recorded), ::testing::ElementsAre("prepare"));
    EXPECT_EQ(wait_for_lines(started_log(), 2),
              "game " + windows_path(game()) + " 0\ngame " + windows_path(game()) + " 0\n");
    EXPECT_TRUE(fs::is_directory(launcher() / "wine" / "drive_c"));
}

}  // namespace
