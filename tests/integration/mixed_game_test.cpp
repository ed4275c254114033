// A game of the real game's shape (a few large archives beside thousands of small files) installs
// on the first run and costs its own size on the wire: over HTTP/2 and over HTTP/1.1 from nginx,
// and for many launchers installing it at once from one server.

#include "app.hpp"
#include "servers.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_game.hpp"
#include "test_manifest.hpp"
#include "test_process.hpp"

#include <brelix/config.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using brelix::test::GameShape;
using brelix::test::NginxServer;
using brelix::test::TempDir;

// A published game: its folders, the store, and the bytes an install fetches.
struct PublishedGame {
    TempDir dir;
    std::uint64_t bytes = 0;

    explicit PublishedGame(const GameShape& shape) {
        brelix::test::write_game(game(), shape);
        brelix::test::write_file(english() / "Data/en.pak", "english");
        bytes = brelix::test::publish_game(game(), english(), store());
    }
    fs::path game() const { return dir.path() / "game"; }
    fs::path english() const { return dir.path() / "en"; }
    fs::path store() const { return dir.path() / "store"; }
};

// Every object of the store was sent exactly once, whole: its bytes on the wire are its size.
void expect_each_object_sent_once(const fs::path& store, const std::map<std::string, std::uint64_t>& sent) {
    std::size_t objects = 0;
    for (const auto& item : fs::recursive_directory_iterator(store / "o")) {
        if (!item.is_regular_file() || item.path().extension() == ".chunks") continue;
        ++objects;
        const std::string object = item.path().lexically_relative(store).generic_string();
        const auto found = sent.find(object);
        ASSERT_NE(found, sent.end()) << object << " was never sent";
        EXPECT_EQ(found->second, item.file_size()) << object;
    }
    EXPECT_EQ(sent.size(), objects);
}

// 3 archives of 64 MiB beside 2,000 files of 1-100 KB: on libcurl 7.88 the small requests once
// joined the large downloads' HTTP/1.1 connections as soon as an HTTP/2 one existed, and every
// first install of this shape failed.
class MixedInstall : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { published = new PublishedGame(GameShape{}); }
    static void TearDownTestSuite() {
        delete published;
        published = nullptr;
    }
    static PublishedGame* published;
};
PublishedGame* MixedInstall::published = nullptr;

TEST_P(MixedInstall, FirstRunInstallsEverythingAndFetchesEachObjectOnce) {
    NginxServer nginx(published->store(), brelix::test::NginxOptions{.http2 = GetParam()});
    TempDir launcher;
    const auto config = brelix::test::start_config(launcher.path() / "brelix-launcher", nginx.base_url(),
                                                   nginx.ca_pem(), brelix::test::test_manifest_key_hex());
    const auto checked = brelix::test::run_command(brelix::test::start_or_fail(config), "check", R"({"repair":false})");
    ASSERT_NE(checked.kind, brelix::app::Outcome::Kind::error) << checked.body;
    const std::size_t before = nginx.access_log().size();

    // As brelixctl runs it: a new process, with no connection yet, updates from the kept manifest.
    auto app = brelix::test::start_or_fail(config);
    const auto answer = brelix::test::run_command(app, "update", "{}");
    EXPECT_EQ(answer.body, "null");
    EXPECT_EQ(brelix::test::first_difference({published->game(), published->english()}, launcher.path() / "Game"), "");
    const auto log = nginx.access_log();
    expect_each_object_sent_once(published->store(),
                                 brelix::test::object_bytes_sent({log.begin() + before, log.end()}));
    EXPECT_EQ(app->last_update.fetched, published->bytes);
}

INSTANTIATE_TEST_SUITE_P(Protocols, MixedInstall, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

// Twenty players install the same game at the same moment from one server, each with the real
// brelixctl in a folder of its own: every one finishes on its first run with the whole build, and
// the server sends each of them the game once.
TEST(ManyLaunchers, AllInstallAMixedGameOnTheirFirstRun) {
    if (!brelix::config::patch_url.starts_with("https://127.0.0.1:")) {
        GTEST_SKIP() << "this build's brelixctl does not dial a loopback test server";
    }
    constexpr int launchers = 20;
    const PublishedGame published(GameShape{.large_bytes = std::size_t{8} << 20, .small_files = 400, .seed = 2});
    NginxServer nginx(published.store(), brelix::test::NginxOptions{.port = brelix::test::compiled_port(),
                                                                    .pki = brelix::test::committed_test_pki()});
    TempDir players;
    std::vector<fs::path> folders;
    for (int i = 0; i < launchers; ++i) {
        folders.push_back(players.path() / ("player" + std::to_string(i)));
        fs::create_directories(folders.back());
        fs::copy_file(BRELIX_BINARY_DIR "/app/brelixctl", folders.back() / "brelixctl");
    }
    const auto ended = brelix::test::check_and_update_each(folders);
    for (int i = 0; i < launchers; ++i) {
        const auto& ran = ended[i];
        EXPECT_EQ(ran.status, 0) << "player " << i << ": " << ran.err;
        EXPECT_EQ(brelix::test::first_difference({published.game(), published.english()}, folders[i] / "Game"), "")
            << "player " << i;
    }
    std::uint64_t sent = 0;
    for (const auto& [object, bytes] : brelix::test::object_bytes_sent(nginx.access_log())) sent += bytes;
    EXPECT_EQ(sent, launchers * published.bytes);
}

// Ctrl-C ends brelixctl's update cleanly: it says how to go on, and the next update finishes
// without fetching again what the first received.
TEST(ManyLaunchers, CtrlCStopsAnUpdateAndTheNextGoesOn) {
    if (!brelix::config::patch_url.starts_with("https://127.0.0.1:")) {
        GTEST_SKIP() << "this build's brelixctl does not dial a loopback test server";
    }
    const PublishedGame published(GameShape{.large_bytes = std::size_t{8} << 20, .small_files = 100, .seed = 3});
    NginxServer nginx(published.store(), brelix::test::NginxOptions{.port = brelix::test::compiled_port(),
                                                                    .pki = brelix::test::committed_test_pki(),
                                                                    .location_directives = "limit_rate 2m;"});
    TempDir player;
    const fs::path ctl = player.path() / "brelixctl";
    fs::copy_file(BRELIX_BINARY_DIR "/app/brelixctl", ctl);
    ASSERT_EQ(brelix::test::run_captured({ctl.string(), "check"}, player.path()).status, 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::chdir(player.path().c_str());
        ::freopen((player.path() / "first.out").c_str(), "w", stdout);
        ::freopen((player.path() / "first.err").c_str(), "w", stderr);
        ::execl(ctl.c_str(), ctl.c_str(), "update", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal, not cleanly";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(brelix::test::file_text(player.path() / "first.err"),
              "stopped: what arrived is kept; brelixctl update goes on from there\n");

    const auto next = brelix::test::run_captured({ctl.string(), "update"}, player.path());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(brelix::test::first_difference({published.game(), published.english()}, player.path() / "Game"), "");
    // "fetched ... (N bytes)": the two runs together received the game once.
    const auto fetched_bytes = [](const std::string& out) {
        const auto open = out.find("fetched ");
        const auto paren = out.find('(', open);
        return open == std::string::npos ? 0 : std::stoull(out.substr(paren + 1));
    };
    EXPECT_EQ(fetched_bytes(brelix::test::file_text(player.path() / "first.out")) + fetched_bytes(next.out),
              published.bytes);
}

}  // namespace
