// What the player and support get to read: the log lines of a failed update and of a start of the
// game, the game's own output in game.log, and the diagnostics bundle, with a planted user name
// and home folder that must appear nowhere in it.

#include "app.hpp"
#include "commands.hpp"
#include "diagnose.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_manifest.hpp"
#include "test_process.hpp"

#include <brelix/manifest.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

namespace {

using namespace brelix::app;
using brelix::test::file_text;
using brelix::test::TempDir;
using brelix::test::write_file;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace fs = std::filesystem;

// Tests compare the whole Outcome with this, so an error with the same body does not pass.
Outcome ok_json(std::string body) { return {Outcome::Kind::json, std::move(body)}; }

// A game whose executable is a script that prints to both its outputs (native: no Wine here),
// beside a data file; `without_object` is published but its content left out of the store.
void publish(const fs::path& store, bool without_object) {
    brelix::common::Manifest manifest;
    manifest.format = 1;
    manifest.serial = 1;
    // With `stored` false the entry still gets its true digest and size, but no object is written,
    // so the launcher learns of the file and then gets a 404 for it.
    const auto file = [&](std::string path, const std::string& bytes, bool stored = true) {
        if (stored) write_file(store / brelix::common::object_path(brelix::test::sha256_hex(bytes)), bytes);
        return brelix::common::FileEntry{std::move(path), brelix::test::sha256_hex(bytes), bytes.size(), false};
    };
    // The script reads $USER when it runs, which puts the user name into the game's output, and it
    // writes to standard error as well, so game.log must take both streams. The lengths of the two
    // packs, 11 and 12 bytes, come back in the repair check below.
    manifest.files = {file("Brelix.exe", "#!/bin/sh\necho \"game says hello to $USER\"\necho \"game warns\" >&2\n"),
                      file("Data/common.pak", "common data"),
                      file("Data/missing.pak", "never stored", !without_object)};
    manifest.langs = {brelix::common::Lang{"en", "English", {file("Data/en.pak", "english")}}};
    brelix::test::serve_signed_manifest(store, brelix::common::write_manifest(manifest));
}

// Polls up to 200 times, 25 ms apart, so about 5 seconds, because the game writes its output on
// its own time. On a timeout it returns what the file holds by then, and the caller's matcher
// fails with that text in view.
std::string wait_for(const fs::path& file, std::string_view text) {
    for (int i = 0; i < 200; ++i) {
        const std::string found = file_text(file);
        if (found.find(text) != std::string::npos) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return file_text(file);
}

// Each test gets its own store and server, with Data/missing.pak always left out, so an update
// always fails on that one file.
class Logs : public ::testing::Test {
protected:
    std::shared_ptr<App> start(const fs::path& launcher_dir) {
        return brelix::test::start_or_fail(brelix::test::start_config(
            launcher_dir / "brelix-launcher", nginx.base_url(), nginx.ca_pem(), brelix::test::test_manifest_key_hex()));
    }
    Outcome call(const std::shared_ptr<App>& app, std::string_view name, std::string_view args = "{}") {
        return brelix::test::run_command(app, name, args);
    }

    // The order of these three members matters: they are initialized from top to bottom, so the
    // store is filled before nginx starts on it, and destroyed in reverse, so nginx stops before
    // its folder is removed.
    TempDir store;
    // A member only so that its initializer runs publish at this point; the comma expression
    // throws away the void call and yields true.
    bool published = (publish(store.path(), true), true);
    brelix::test::NginxServer nginx{store.path()};
};

TEST_F(Logs, AFailedUpdateAndAStartOfTheGameLeaveTheirLines) {
    TempDir launcher;
    auto app = start(launcher.path());
    ASSERT_EQ(call(app, "set_lang", R"({"code":"en"})"), ok_json("null"));
    ASSERT_EQ(call(app, "check", R"({"repair":false})").kind, Outcome::Kind::json);
    const Outcome failed = call(app, "update");
    ASSERT_EQ(failed.kind, Outcome::Kind::error);
    EXPECT_THAT(failed.body, HasSubstr("patch server: 404"));

    // The state is copied, changed and put back whole, so the language set above is kept.
    Saved saved = app->saved.copy();
    saved.first_play_done = true;
    app->saved.replace(std::move(saved));
    // The failed update still installed the files it could fetch; without Brelix.exe in place
    // there would be nothing to start here.
    ASSERT_EQ(call(app, "play"), ok_json("null"));
    // Lines not yet written out must reach launcher.log before it is read.
    app->log.flush();

    const std::string log = file_text(launcher.path() / "launcher.log");
    const std::string line_start = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3}Z window\[[0-9]+\] )";
    // Each pattern must match a whole line once line_start is put before it, hence the trailing .*
    // where the rest may vary. The four files are the three game files and the English pack. The
    // logged pauses go from 2 s to 4 s, and the third failure ends the attempts.
    const std::string expected[] = {
        "start window 1.0.4 on .*; patch server " + nginx.base_url(),
        R"(command check \{"repair":false\} \([0-9.]+ ms\): \{"serial":1,"get_files":4,.*)",
        "update: 4 files .* to install, 0 deleted",
        "transfer Data/missing.pak: attempt 1 of 3 failed, again in 2 s: patch server: 404.*",
        "transfer Data/missing.pak: attempt 2 of 3 failed, again in 4 s: patch server: 404.*",
        "transfer Data/missing.pak: gave up after 3 attempts: patch server: 404.*",
        R"(command update \([0-9.]+ ms\): error: patch server: 404.*)",
        "start <launcher>/Game/Brelix.exe; its output goes to game.log",
        R"(command play \([0-9.]+ ms\): null)",
    };
    // `at` is kept from one pattern to the next: each search begins after the line the last one
    // matched, so the lines must come in this order, while others may stand between them. A
    // pattern that is not found uses up the log, so the ones after it fail too and the first
    // failure is the one to read.
    std::size_t at = 0;
    for (const auto& wanted : expected) {
        bool found = false;
        for (std::size_t end; !found && (end = log.find('\n', at)) != std::string::npos; at = end + 1)
            found = ::testing::Matches(MatchesRegex(line_start + wanted))(log.substr(at, end - at));
        EXPECT_TRUE(found) << "no line, in order, like: " << wanted << "\nin:\n" << log;
    }
    EXPECT_THAT(log, Not(HasSubstr(launcher.path().string())));

    // The game's own output, both streams, under a heading that names the start.
    const std::string game_log = wait_for(launcher.path() / "game.log", "game warns");
    // The whole file must match, so a second heading or extra output before it would fail. The
    // name is left open because $USER is whatever the test runs under.
    EXPECT_THAT(game_log, MatchesRegex("[0-9TZ:.-]+ start <launcher>/Game/Brelix.exe\n"
                                       "game says hello to .*\ngame warns\n"));
}

// The bundle of a player whose user name and home folder are planted: what support reads in it,
// and that neither shows anywhere.
TEST_F(Logs, DiagnosticsBundleHoldsWhatSupportNeedsAndNothingPersonal) {
    TempDir root;
    // A word that would not turn up by chance, so finding it in the bundle means the name got
    // through.
    const std::string user = "zqxplantedname";
    const fs::path home = root.path() / "home" / user;
    const fs::path launcher = home / "Games" / "Brelix";
    fs::create_directories(launcher);
    // Copied into strings before setenv, which may invalidate the pointers getenv returned.
    const std::string old_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    const std::string old_user = std::getenv("USER") != nullptr ? std::getenv("USER") : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", user.c_str(), 1);

    auto app = start(launcher);
    ASSERT_EQ(call(app, "set_lang", R"({"code":"en"})"), ok_json("null"));
    ASSERT_EQ(call(app, "check", R"({"repair":false})").kind, Outcome::Kind::json);
    ASSERT_EQ(call(app, "update").kind, Outcome::Kind::error);  // Data/missing.pak is not served
    // A runner of the player's own, in the home folder; a file damaged on disk since.
    {
        // Nothing is created at this runner path; it is there to put the home folder into the
        // saved state.
        Saved saved = app->saved.copy();
        saved.runner = (home / "wine-9" / "bin" / "wine").string();
        saved.first_play_done = true;
        app->saved.replace(std::move(saved));
    }
    // As long as the real content, 11 bytes, so the size alone does not give the damage away.
    write_file(launcher / "Game" / "Data" / "common.pak", "damaged!!!!");
    ASSERT_EQ(call(app, "play"), ok_json("null"));
    // The bundle copies game.log, so the script's last line has to be there first.
    wait_for(launcher / "game.log", "game warns");

    // Runs while the planted HOME and USER are in force; both are put back before an assertion on
    // the bundle can end the test.
    auto bundle = diagnose(*app, {});
    ::setenv("HOME", old_home.c_str(), 1);
    ::setenv("USER", old_user.c_str(), 1);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->parent_path(), launcher);
    EXPECT_THAT(bundle->filename().string(), MatchesRegex(R"(brelix-diagnostics-[0-9]{8}-[0-9]{6}\.tar\.gz)"));

    const fs::path unpacked = root.path() / "unpacked";
    fs::create_directories(unpacked);
    const auto ran =
        brelix::test::run_captured({"tar", "-xzf", bundle->string(), "-C", unpacked.string()}, root.path());
    ASSERT_EQ(ran.status, 0) << ran.err;
    // Two stems strip .gz and then .tar: the archive holds one folder named like itself.
    const fs::path inside = unpacked / bundle->stem().stem();
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(inside)) files[entry.path().filename()] = file_text(entry.path());
    // The map is sorted by name, so this lists the files alphabetically, and one too many or too
    // few fails.
    EXPECT_THAT(files, ::testing::ElementsAre(::testing::Key("game.log"), ::testing::Key("launcher.log"),
                                              ::testing::Key("repair-check.txt"), ::testing::Key("saved-state.json"),
                                              ::testing::Key("summary.txt"), ::testing::Key("versions.txt")));

    EXPECT_THAT(files["summary.txt"], HasSubstr("last check\n"));
    EXPECT_THAT(files["summary.txt"],
                MatchesRegex(R"((.|\n)*command check \{"repair":false\} .*"get_files":4(.|\n)*)"));
    EXPECT_THAT(files["versions.txt"], HasSubstr("launcher          1.0.4\n"));
    EXPECT_THAT(files["versions.txt"], MatchesRegex("(.|\n)*system            [^\n]+\n(.|\n)*"));
    EXPECT_THAT(files["versions.txt"], HasSubstr("wine              <home>/wine-9/bin/wine: "));
    // Three records: Brelix.exe, Data/common.pak and Data/en.pak. The missing pack never arrived,
    // and the damage came after the update had recorded the common pack.
    EXPECT_THAT(files["saved-state.json"],
                HasSubstr(R"("lang":"en","first_play_done":true,"music":true,"volume":0.35,"recorded_files":3,)"
                          R"("runner":"<home>/wine-9/bin/wine")"));
    // The repair check hashed every file: the damaged one and the one never served, by path only.
    EXPECT_THAT(files["repair-check.txt"], HasSubstr("serial 1: missing or damaged 2, to delete 0\n"));
    EXPECT_THAT(files["repair-check.txt"], HasSubstr("fetch  Data/common.pak (11 bytes)\n"));
    EXPECT_THAT(files["repair-check.txt"], HasSubstr("fetch  Data/missing.pak (12 bytes)\n"));
    EXPECT_THAT(files["repair-check.txt"], Not(HasSubstr("damaged!!!!")));
    EXPECT_THAT(files["launcher.log"], HasSubstr("gave up after 3 attempts: patch server: 404"));
    // The script printed the planted name, so <user> here shows that the bundle's copy was
    // rewritten.
    EXPECT_THAT(files["game.log"], HasSubstr("game says hello to <user>\ngame warns\n"));

    for (const auto& [name, text] : files) {
        // The root folder lies above the home folder, so the second check also catches paths
        // outside home.
        EXPECT_THAT(text, Not(HasSubstr(user))) << name;
        EXPECT_THAT(text, Not(HasSubstr(root.path().string()))) << name;
    }
}

}  // namespace
