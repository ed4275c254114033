// brelixctl.exe, the Windows build, run for real under Wine against the real nginx on the fixed test
// port: the Windows tests cannot start a server, so this side starts it and drives the program.
// The Windows stage of scripts/test runs these with BRELIX_WINDOWS_BUILD naming the windows-test
// build folder; without it they are skipped.

#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_files.hpp"
#include "test_game.hpp"
#include "test_manifest.hpp"
#include "test_process.hpp"

#include <brelix/config.hpp>
#include <brelix/manifest.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using brelix::test::file_text;
using brelix::test::NginxServer;
using brelix::test::TempDir;
using brelix::test::write_file;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

std::optional<fs::path> windows_build() {
    const char* dir = std::getenv("BRELIX_WINDOWS_BUILD");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return fs::path(dir);
}

// A Windows program under Wine in the windows-test build's own prefix, its output in `logs`.
class WineRun {
public:
    WineRun(const std::vector<std::string>& args, const fs::path& logs) : out_(logs / "stdout"), err_(logs / "stderr") {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);  // its own group: a kill ends Wine's processes for it too
            ::dup2(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            ::dup2(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            const std::string wine_run = BRELIX_SOURCE_DIR "/scripts/wine-run";
            std::vector<char*> argv{const_cast<char*>(wine_run.c_str())};
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(wine_run.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~WineRun() {
        if (!done_) {
            kill();
            (void)wait();
        }
    }
    WineRun(const WineRun&) = delete;
    WineRun& operator=(const WineRun&) = delete;

    struct Ended {
        int status = -1;
        std::string out, err;
    };
    Ended wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        done_ = true;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_text(out_), file_text(err_)};
    }
    void kill() { ::kill(-pid_, SIGKILL); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    bool done_ = false;
};

class WindowsCtl : public ::testing::Test {
protected:
    TempDir work;
    std::unique_ptr<NginxServer> nginx;
    fs::path build;

    void SetUp() override {
        const auto found = windows_build();
        if (!found) GTEST_SKIP() << "BRELIX_WINDOWS_BUILD names no Windows build (the Windows stage sets it)";
        build = *found;
        ASSERT_TRUE(fs::exists(build / "app/brelixctl.exe")) << build;
        ::setenv("BRELIX_WINE_PREFIX", (build / "wine-prefix").c_str(), 1);
        fs::create_directories(store());
        nginx = std::make_unique<NginxServer>(store(),
                                              brelix::test::NginxOptions{.port = brelix::test::compiled_port(),
                                                                         .pki = brelix::test::committed_test_pki()});
    }
    static void TearDownTestSuite() {
        if (const auto found = windows_build()) {
            const std::string stop = "WINEPREFIX='" + (*found / "wine-prefix").string() + "' wineserver -k 2>/dev/null";
            (void)std::system(stop.c_str());
        }
    }

    fs::path store() const { return work.path() / "store"; }
    fs::path game_source() const { return work.path() / "game"; }
    fs::path english() const { return work.path() / "en"; }

    // A launcher folder holding brelixctl.exe, as a player unpacks the package.
    fs::path new_launcher(const fs::path& folder) {
        fs::create_directories(folder / "logs");
        fs::copy_file(build / "app/brelixctl.exe", folder / "brelixctl.exe");
        return folder;
    }
    WineRun::Ended ctl(const fs::path& folder, std::vector<std::string> args) {
        args.insert(args.begin(), (folder / "brelixctl.exe").string());
        return WineRun(args, folder / "logs").wait();
    }
    void publish() {
        if (!fs::exists(english())) write_file(english() / "Data/en.pak", "english");
        brelix::test::publish_game(game_source(), english(), store());
    }
    std::string difference(const fs::path& folder) {
        return brelix::test::first_difference({game_source(), english()}, folder / "Game");
    }
};

constexpr brelix::test::GameShape small_game{
    .large_files = 2, .large_bytes = std::size_t{3} << 20, .small_files = 60, .small_max = 20'000, .seed = 5};

// Install, a patch that chunk reuse fetches a little of, and a repair of a damaged file.
TEST_F(WindowsCtl, InstallPatchAndRepair) {
    brelix::test::write_game(game_source(), small_game);
    publish();
    const fs::path folder = new_launcher(work.path() / "launcher");
    auto checked = ctl(folder, {"check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_THAT(checked.out, HasSubstr("files to fetch   64"));
    auto updated = ctl(folder, {"update"});
    ASSERT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(difference(folder), "");

    // A small change in the middle of a large archive, and one new small file.
    {
        std::fstream archive(game_source() / "Data/Archive0.pak", std::ios::in | std::ios::out | std::ios::binary);
        archive.seekp(1'500'000);
        archive.write(brelix::test::pseudo_random_bytes(30'000, 9).data(), 30'000);
    }
    write_file(game_source() / "Data/new.dat", "new in this build");
    publish();
    ASSERT_EQ(ctl(folder, {"check"}).status, 0);
    updated = ctl(folder, {"update"});
    ASSERT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(difference(folder), "");
    // Chunk reuse: a little of the archive crossed the wire, not the whole 3 MiB.
    const auto fetched = updated.out.find("fetched ");
    ASSERT_NE(fetched, std::string::npos) << updated.out;
    const auto bytes = std::stoull(updated.out.substr(updated.out.find('(', fetched) + 1));
    EXPECT_LT(bytes, 1'000'000u) << updated.out;

    write_file(folder / "Game/Data/Archive1.pak", "damaged");
    auto repair = ctl(folder, {"check", "--repair"});
    ASSERT_EQ(repair.status, 0) << repair.err;
    EXPECT_THAT(repair.out, HasSubstr("files to fetch   1 "));
    ASSERT_EQ(ctl(folder, {"update"}).status, 0);
    EXPECT_EQ(difference(folder), "");
}

// A file the game holds open cannot be replaced: the update answers "in use" and finishes the
// rest; once the game lets go, the next update finishes.
TEST_F(WindowsCtl, AFileHeldByTheGameIsInUse) {
    brelix::test::write_game(game_source(), small_game);
    publish();
    const fs::path folder = new_launcher(work.path() / "launcher");
    ASSERT_EQ(ctl(folder, {"check"}).status, 0);
    ASSERT_EQ(ctl(folder, {"update"}).status, 0);
    write_file(game_source() / "Brelix.exe", "the next game executable");
    publish();
    ASSERT_EQ(ctl(folder, {"check"}).status, 0);

    const fs::path marker = folder / "logs/held";
    fs::create_directories(folder / "holder");
    WineRun holder({(build / "tests/windows/hold_file.exe").string(), (folder / "Game/Brelix.exe").string(),
                    marker.string(), "60"},
                   folder / "holder");
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(marker)) << "the holder never held the file";
    auto refused = ctl(folder, {"update"});
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.err, HasSubstr("in use: close the game and try again"));
    holder.kill();
    (void)holder.wait();
    auto updated = ctl(folder, {"update"});
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(difference(folder), "");
}

// An update ended mid-transfer (the process killed) is finished by the next one.
TEST_F(WindowsCtl, AnInterruptedUpdateIsFinishedByTheNext) {
    brelix::test::write_game(
        game_source(),
        brelix::test::GameShape{
            .large_files = 2, .large_bytes = std::size_t{4} << 20, .small_files = 40, .small_max = 10'000, .seed = 6});
    publish();
    nginx.reset();
    nginx = std::make_unique<NginxServer>(store(), brelix::test::NginxOptions{.port = brelix::test::compiled_port(),
                                                                              .pki = brelix::test::committed_test_pki(),
                                                                              .location_directives = "limit_rate 1m;"});
    const fs::path folder = new_launcher(work.path() / "launcher");
    ASSERT_EQ(ctl(folder, {"check"}).status, 0);
    {
        WineRun update({(folder / "brelixctl.exe").string(), "update"}, folder / "logs");
        const auto until = Clock::now() + std::chrono::seconds(60);
        const fs::path staging = folder / "Game/.brelix-tmp";
        while (!fs::exists(staging) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        update.kill();
        EXPECT_EQ(update.wait().status, -1) << "the update ended before the kill";
    }
    EXPECT_NE(difference(folder), "");
    auto finished = ctl(folder, {"update"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(difference(folder), "");
}

// A launcher folder deep in the player's profile: the game's paths pass 260 characters, and some
// names are in scripts no single code page holds.
TEST_F(WindowsCtl, PathsLongerThanMaxPathAndNamesInAnyScript) {
    const std::string long_name(90, 'd');  // a manifest path of 190 bytes
    write_file(game_source() / "Brelix.exe", "game");
    write_file(game_source() / ("Data/" + long_name + "/" + long_name + ".pak"), "deep inside");
    // Names outside the local code page: the launcher's UTF-8 must reach the system as it is.
    write_file(game_source() / "Data/Sprachen/Ünïcödé – 日本語.pak", "named in three scripts");
    publish();
    const fs::path folder = new_launcher(work.path() / (std::string(50, 'p') + "/" + std::string(50, 'q')));
    const std::string windows_path = "Z:" + (folder / "Game/Data" / long_name / (long_name + ".pak")).string();
    ASSERT_GT(windows_path.size(), 260u);
    ASSERT_EQ(ctl(folder, {"check"}).status, 0);
    auto updated = ctl(folder, {"update"});
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(difference(folder), "");
}

// A build that changes only a file's letter case: on a file system that ignores it, the two
// spellings are one file, which is neither deleted as "the other spelling" nor fetched again.
// (Wine keeps the spelling the file has on the Linux side; Windows takes the new one.)
TEST_F(WindowsCtl, ANewSpellingOfTheSameFileKeepsIt) {
    write_file(game_source() / "Brelix.exe", "game");
    write_file(game_source() / "Data/font.pak", "the font");
    publish();
    const fs::path folder = new_launcher(work.path() / "launcher");
    ASSERT_EQ(ctl(folder, {"check"}).status, 0);
    ASSERT_EQ(ctl(folder, {"update"}).status, 0);
    fs::rename(game_source() / "Data/font.pak", game_source() / "Data/Font.PAK");
    publish();
    ASSERT_EQ(ctl(folder, {"check"}).status, 0);
    auto updated = ctl(folder, {"update"});
    EXPECT_EQ(updated.status, 0) << updated.err;
    std::vector<std::string> fonts;
    for (const auto& item : fs::directory_iterator(folder / "Game/Data")) {
        if (item.path().filename() == "en.pak") continue;
        fonts.push_back(item.path().filename().string());
        EXPECT_EQ(file_text(item.path()), "the font");
    }
    EXPECT_THAT(fonts, ::testing::ElementsAre(::testing::AnyOf("font.pak", "Font.PAK")));
    auto again = ctl(folder, {"check"});
    EXPECT_THAT(again.out, HasSubstr("files to fetch   0"));
}

// Play on Windows starts the programs directly, in the game folder: the setup tool first (waited
// for; its exit code 7 is read and not interpreted), then the game client; no runner is asked for.
TEST_F(WindowsCtl, PlayStartsTheSetupToolThenTheGameInTheGameFolder) {
    fs::create_directories(game_source());
    fs::copy_file(build / "tests/windows/stand_in_game.exe", game_source() / "Brelix.exe");
    fs::copy_file(build / "tests/windows/stand_in_setup.exe", game_source() / "opensetup.exe");
    publish();
    const fs::path folder = new_launcher(work.path() / "launcher");
    ASSERT_EQ(ctl(folder, {"check"}).status, 0);
    ASSERT_EQ(ctl(folder, {"update"}).status, 0);
    auto played = ctl(folder, {"play"});
    EXPECT_EQ(played.status, 0) << played.err;
    std::string where = "Z:" + (folder / "Game").string();
    std::replace(where.begin(), where.end(), '/', '\\');
    const fs::path log = folder / "started.log";
    std::string lines;
    for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
        lines = file_text(log);
        if (std::count(lines.begin(), lines.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(lines, "setup " + where + " 0\ngame " + where + " 0\n");
    EXPECT_THAT(file_text(folder / "launcher.json"), HasSubstr(R"("first_play_done": true)"));
}

// The launcher's own update while the old build runs: the published build takes
// brelix-launcher.exe's place and the running one is renamed aside to brelix-launcher.old, as
// Windows allows for a running program; the leftover goes at the first start after it has ended.
TEST_F(WindowsCtl, SelfUpdateRenamesTheRunningBuildAside) {
    write_file(game_source() / "Brelix.exe", "game");
    const fs::path new_build = work.path() / "brelix-launcher.exe";
    fs::copy_file(build / "tests/windows/hold_file.exe", new_build);
    {
        std::ofstream tail(new_build, std::ios::app | std::ios::binary);
        tail << "a newer build";
    }
    if (!fs::exists(english())) write_file(english() / "Data/en.pak", "english");
    const fs::path folder = new_launcher(work.path() / "launcher");
    fs::copy_file(build / "tests/windows/hold_file.exe", folder / "brelix-launcher.exe");
    brelix::test::publish_game(game_source(), english(), store(), new_build);
    ASSERT_EQ(ctl(folder, {"check"}).status, 0);

    const fs::path marker = folder / "running/started";
    fs::create_directories(folder / "running");
    WineRun running(
        {(folder / "brelix-launcher.exe").string(), (folder / "brelixctl.exe").string(), marker.string(), "60"},
        folder / "running");
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(marker)) << "the old build never started";

    auto swapped = ctl(folder, {"self-update"});
    EXPECT_EQ(swapped.status, 0) << swapped.err;
    EXPECT_EQ(file_text(folder / "brelix-launcher.exe"), file_text(new_build));
    EXPECT_EQ(file_text(folder / "brelix-launcher.old"), file_text(build / "tests/windows/hold_file.exe"));

    // A start while the old build still runs cannot remove it, and goes on without a word.
    auto early = ctl(folder, {"check"});
    EXPECT_EQ(early.status, 0) << early.err;
    EXPECT_TRUE(fs::exists(folder / "brelix-launcher.old"));
    running.kill();
    (void)running.wait();
    EXPECT_EQ(ctl(folder, {"check"}).status, 0);
    EXPECT_FALSE(fs::exists(folder / "brelix-launcher.old"));
}

}  // namespace
