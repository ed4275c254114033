// Pre-loading against nginx: the publisher announces build 2 ahead of its release, the launcher
// fetches it beside a playable build 1 into its own store, and the release's update takes it from
// there without fetching an object. Announced pairs that do not hold, come too late or go away,
// a language switch in the middle, and a store on a disk too small.

#include "preload.hpp"
#include "app.hpp"
#include "commands.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_game.hpp"
#include "test_manifest.hpp"
#include "test_process.hpp"

#include "publish/build.hpp"
#include "publish/release.hpp"

#include <brelix/config.hpp>
#include <brelix/json.hpp>
#include <brelix/signature.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <csignal>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace json = brelix::common::json;
using brelix::app::App;
using brelix::app::Outcome;
using brelix::test::file_text;
using brelix::test::NginxServer;
using brelix::test::pseudo_random_bytes;
using brelix::test::Recorded;
using brelix::test::TempDir;
using brelix::test::write_file;
using ::testing::HasSubstr;

const fs::path test_key = BRELIX_SOURCE_DIR "/tests/support/test-manifest-key.pem";
constexpr std::string_view release_time = "2027-02-01T18:00:00Z";

using Files = std::map<std::string, std::string>;  // game path -> bytes

struct Build {
    Files common, en, th;
};

// Build 1: a game with a large archive and small files, and a file of its own per language.
Build first_build() {
    Build build;
    build.common["Brelix.exe"] = "#!/bin/sh\nsleep 0.2\n";
    build.common["Data/big.pak"] = pseudo_random_bytes(std::size_t{6} << 20, 1);
    for (int i = 0; i < 20; ++i)
        build.common["Data/small" + std::to_string(i) + ".dat"] = pseudo_random_bytes(3000 + 100 * i, 10 + i);
    build.en["Data/lang.pak"] = pseudo_random_bytes(200'000, 2);
    build.th["Data/lang.pak"] = pseudo_random_bytes(210'000, 3);
    return build;
}

// Build 2: 1 % of the archive rewritten in places, some small files changed, a new file, new
// language files.
Build second_build(Build build) {
    std::string& big = build.common["Data/big.pak"];
    for (std::size_t at = 100'000; at + 6300 < big.size(); at += 630'000)
        big.replace(at, 6300, pseudo_random_bytes(6300, static_cast<unsigned>(at)));
    for (int i = 0; i < 20; i += 4) build.common["Data/small" + std::to_string(i) + ".dat"] += "v2";
    build.common["Data/new.pak"] = pseudo_random_bytes(std::size_t{3} << 20, 4);
    build.en["Data/lang.pak"] += "v2";
    build.th["Data/lang.pak"] += "v2";
    return build;
}

json::Value parsed(const Outcome& outcome) {
    auto value = json::parse(outcome.body);
    if (!value) throw std::runtime_error("not JSON: " + outcome.body);
    return std::move(value).value();
}

class Preload : public ::testing::Test {
protected:
    TempDir work;
    fs::path store = work.path() / "store";
    fs::path launcher = work.path() / "launcher";
    std::unique_ptr<NginxServer> nginx;
    Build one = first_build();
    Build two = second_build(one);

    void SetUp() override {
        fs::create_directories(store);
        serve();
    }

    // nginx on the store, with `directives` in its location ("limit_rate 1m;").
    void serve(const std::string& directives = {}) {
        nginx.reset();
        brelix::test::NginxOptions options{.location_directives = directives};
        if (on_compiled_port) {
            options.port = brelix::test::compiled_port();
            options.pki = brelix::test::committed_test_pki();
        }
        nginx = std::make_unique<NginxServer>(store, options);
    }
    bool on_compiled_port = false;  // where the real brelixctl dials

    fs::path source(const std::string& name, const Files& files) {
        const fs::path folder = work.path() / "source" / name;
        for (const auto& [path, bytes] : files) write_file(folder / path, bytes);
        fs::create_directories(folder);
        return folder;
    }

    // Publishes `build` with the publisher's own code: as current, or announced ahead of its release.
    void publish(const Build& build, std::uint64_t serial, bool preload = false) {
        const std::string name = std::to_string(serial) + (preload ? "p" : "");
        brelix::publish::BuildOptions options;
        options.game = source(name + "/game", build.common);
        options.langs = {{"en", "English", source(name + "/en", build.en)},
                         {"th", "Thai", source(name + "/th", build.th)}};
        options.store = store;
        options.serial = serial;
        options.key = test_key;
        options.preload = preload;
        if (preload) options.release_at = std::string(release_time);
        auto built = brelix::publish::build_store(options);
        ASSERT_TRUE(built) << built.error();
    }

    void release() {
        auto key = brelix::common::decode_manifest_key(brelix::test::test_manifest_key_hex());
        auto released = brelix::publish::release_preload(store, *key);
        ASSERT_TRUE(released) << released.error();
    }

    std::shared_ptr<App> start() {
        return brelix::test::start_or_fail(brelix::test::start_config(
            launcher / "brelix-launcher", nginx->base_url(), nginx->ca_pem(), brelix::test::test_manifest_key_hex()));
    }

    json::Value check(const std::shared_ptr<App>& app) {
        const Outcome outcome = brelix::test::run_command(app, "check", R"({"repair":false})");
        EXPECT_NE(outcome.kind, Outcome::Kind::error) << outcome.body;
        return parsed(outcome);
    }

    void install(const std::shared_ptr<App>& app) {
        check(app);
        ASSERT_EQ(brelix::test::run_command(app, "update", "{}").body, "null");
    }

    fs::path preload_folder() const { return launcher / "preload"; }

    // Build 1 installed, build 2 announced ahead of its release.
    std::shared_ptr<App> installed_with_announcement() {
        publish(one, 1);
        auto app = start();
        install(app);
        publish(two, 2, true);
        return app;
    }

    // Releases build 2: the check and update that follow fetch no object, and leave build 2 in `lang`.
    void release_without_objects(const std::shared_ptr<App>& app, const std::string& lang) {
        release();
        const std::size_t before_release = nginx->access_log().size();
        install(app);
        EXPECT_THAT(object_requests(before_release), ::testing::IsEmpty());
        EXPECT_EQ(difference(two, lang, "two-" + lang), "");
    }

    // The game folder holds exactly `build` for `lang`.
    std::string difference(const Build& build, const std::string& lang, const std::string& name) {
        const fs::path expected = work.path() / "expected" / name;
        Files files = build.common;
        for (const auto& [path, bytes] : lang == "en" ? build.en : build.th) files[path] = bytes;
        for (const auto& [path, bytes] : files) write_file(expected / path, bytes);
        return brelix::test::first_difference({expected}, launcher / "Game");
    }

    // The requests nginx logged from `from` on that asked for objects or their indexes.
    std::vector<std::string> object_requests(std::size_t from) const {
        std::vector<std::string> found;
        const auto log = nginx->access_log();
        for (std::size_t i = from; i < log.size(); ++i)
            if (log[i].find(" /o/") != std::string::npos) found.push_back(log[i]);
        return found;
    }
};

TEST_F(Preload, ReleaseDayFetchesNoObjectsAfterAPreloadBesidePlay) {
    auto app = installed_with_announcement();
    serve("limit_rate 4m;");  // a pre-load long enough for the game to start in its middle
    app = start();
    const json::Value plan = check(app);
    ASSERT_NE(plan.find("preload"), nullptr);
    const json::Value& announced = *plan.find("preload");
    EXPECT_EQ(announced.find("serial")->as_u64(), 2u);
    EXPECT_EQ(*announced.find("release_at")->as_string(), release_time);
    EXPECT_EQ(announced.find("here_bytes")->as_u64(), 0u);
    EXPECT_GT(announced.find("total_bytes")->as_u64().value_or(0), std::uint64_t{3} << 20);

    Recorded events;
    auto preloading = brelix::test::begin_command(app, "preload", "{}", &events);
    // Play is open meanwhile and does not stop it.
    EXPECT_EQ(brelix::test::run_command(app, "play", "{}").body, "null");
    EXPECT_EQ(preloading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the pre-load ended before the game started";
    EXPECT_EQ(preloading.get().body, "null");
    EXPECT_EQ(difference(one, "en", "one"), "") << "the pre-load changed the game folder";
    const auto progress = events.of_phase("preload");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().done, progress.back().total);
    EXPECT_EQ(progress.back().files_done, progress.back().files_total);
    const auto status = brelix::app::preload_status(*app);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->here_bytes, status->total_bytes);

    release();
    serve();
    const std::size_t before_release = nginx->access_log().size();
    app = start();
    const json::Value released = check(app);
    EXPECT_GT(released.find("get_files")->as_u64().value_or(0), 0u);
    ASSERT_EQ(brelix::test::run_command(app, "update", "{}").body, "null");
    EXPECT_THAT(object_requests(before_release), ::testing::IsEmpty());
    EXPECT_EQ(app->last_update.fetched.load(), 0u);
    EXPECT_EQ(app->last_update.preloaded.load(), status->total_bytes);
    EXPECT_EQ(difference(two, "en", "two"), "");
    EXPECT_FALSE(fs::exists(preload_folder())) << "the store outlived its release";

    // The next check finds build 2 current, and no pre-load: only the pairs are asked for.
    const json::Value after = check(app);
    EXPECT_EQ(after.find("preload"), nullptr);
    const auto log = nginx->access_log();
    for (std::size_t i = before_release; i < log.size(); ++i)
        EXPECT_THAT(log[i], ::testing::ContainsRegex(" /(manifest|preload)\\.(json|sig)\\?t=")) << log[i];
}

// A pair on the server that must not be taken: the check still answers the current build, says
// why, and the store holds nothing of it.
TEST_F(Preload, AnnouncementsThatDoNotHoldAreIgnored) {
    publish(one, 1);
    auto app = start();
    install(app);
    const std::string announced = brelix::common::write_manifest([&] {
        brelix::common::Manifest manifest;
        manifest.format = 1;
        manifest.serial = 2;
        manifest.langs = {{"en", "English", {}}};
        manifest.release_at = std::string(release_time);
        return manifest;
    }());
    struct Case {
        std::string name;
        std::string manifest, signature;
        std::string ignored;
    };
    const std::string late = brelix::common::write_manifest([&] {
        auto manifest = *brelix::common::read_manifest(announced);
        manifest.serial = 1;
        return manifest;
    }());
    const Case cases[] = {
        {"signed by another key", announced, brelix::test::sign_with_test_key(announced + " "),
         "pre-load ignored: manifest signature does not match"},
        {"no higher serial", late, brelix::test::sign_with_test_key(late),
         "pre-load ignored: serial 1 does not exceed the installed serial 1"},
        {"no manifest beside the signature", "", brelix::test::sign_with_test_key(announced),
         "pre-load: patch server: 404 Not Found"},
    };
    for (const Case& c : cases) {
        fs::remove(store / "preload.json");
        if (!c.manifest.empty()) write_file(store / "preload.json", c.manifest);
        write_file(store / "preload.sig", c.signature);
        const json::Value plan = check(app);
        EXPECT_EQ(plan.find("preload"), nullptr) << c.name;
        ASSERT_NE(plan.find("preload_ignored"), nullptr) << c.name;
        EXPECT_EQ(*plan.find("preload_ignored")->as_string(), c.ignored) << c.name;
        EXPECT_FALSE(fs::exists(preload_folder() / "preload.json")) << c.name;
        // The log says so too, where support finds it.
        app->log.flush();
        EXPECT_THAT(file_text(app->launcher_dir / "launcher.log"), ::testing::HasSubstr("] check: " + c.ignored + "\n"))
            << c.name;
    }
}

// The server withdraws a pre-load, or replaces it with another build: what was fetched for it goes
// at the next check, and no more than that.
TEST_F(Preload, WithdrawnOrReplacedPreloadIsDiscardedAtTheNextCheck) {
    auto app = installed_with_announcement();
    ASSERT_NE(check(app).find("preload"), nullptr);
    ASSERT_EQ(brelix::test::run_command(app, "preload", "{}").body, "null");
    const std::string new_pak = brelix::test::sha256_hex(two.common.at("Data/new.pak"));
    ASSERT_TRUE(fs::exists(preload_folder() / "o" / new_pak));

    // Replaced: build 3 keeps the new archive, not the changed small files.
    Build three = two;
    three.common["Data/small4.dat"] = one.common.at("Data/small4.dat");
    three.common["Data/small8.dat"] += "v3";
    publish(three, 3, true);
    const json::Value replaced = check(app);
    ASSERT_NE(replaced.find("preload"), nullptr);
    EXPECT_EQ(replaced.find("preload")->find("serial")->as_u64(), 3u);
    EXPECT_TRUE(fs::exists(preload_folder() / "o" / new_pak));
    EXPECT_FALSE(fs::exists(preload_folder() / "o" / brelix::test::sha256_hex(two.common.at("Data/small4.dat"))));
    EXPECT_FALSE(fs::exists(preload_folder() / "o" / brelix::test::sha256_hex(two.common.at("Data/small8.dat"))));

    // Withdrawn: the pair is gone while the manifest stays as it was.
    ASSERT_TRUE(brelix::publish::remove_preload_pair(store));
    EXPECT_EQ(check(app).find("preload"), nullptr);
    EXPECT_FALSE(fs::exists(preload_folder()));
    EXPECT_EQ(difference(one, "en", "one"), "");
}

// The player switches language while build 2 pre-loads: the switch installs the new language of
// build 1, the next pre-load fetches build 2 for it, and the release still fetches no object.
TEST_F(Preload, LanguageSwitchDuringAPreload) {
    auto app = installed_with_announcement();
    serve("limit_rate 2m;");
    app = start();
    ASSERT_NE(check(app).find("preload"), nullptr);
    auto preloading = brelix::test::begin_command(app, "preload", "{}");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(brelix::test::run_command(app, "set_lang", R"({"code":"th"})").body, "null");
    EXPECT_GT(check(app).find("get_files")->as_u64().value_or(0), 0u);
    ASSERT_EQ(brelix::test::run_command(app, "update", "{}").body, "null");  // stops the pre-load for the store
    EXPECT_EQ(preloading.get().body, "stopped");
    EXPECT_EQ(difference(one, "th", "one-th"), "");

    serve();
    app = start();
    const json::Value plan = check(app);
    ASSERT_NE(plan.find("preload"), nullptr);
    EXPECT_GT(plan.find("preload")->find("here_bytes")->as_u64().value_or(0), 0u) << "what arrived was kept";
    ASSERT_EQ(brelix::test::run_command(app, "preload", "{}").body, "null");
    release_without_objects(app, "th");
}

// A store on a disk too small for the pre-load: it refuses before a byte arrives, and the check
// and play go on as ever. The store lies on another file system than the game, so the release
// copies what a roomier store holds instead of moving it.
TEST_F(Preload, StoreOnASmallDiskRefusesAndPlayGoesOn) {
    auto app = installed_with_announcement();
    fs::create_directories(preload_folder());
    if (::mount("tmpfs", preload_folder().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{preload_folder()};
    app = start();
    ASSERT_NE(check(app).find("preload"), nullptr);
    const std::size_t before = nginx->access_log().size();
    const Outcome refused = brelix::test::run_command(app, "preload", "{}");
    EXPECT_THAT(refused.body, ::testing::MatchesRegex("disk: not enough space: [0-9.]+ MB needed, [0-9.]+ [kM]B free"));
    EXPECT_THAT(object_requests(before), ::testing::IsEmpty());
    EXPECT_EQ(brelix::test::run_command(app, "play", "{}").body, "null");

    ::mount("tmpfs", preload_folder().c_str(), "tmpfs", MS_REMOUNT, "size=64m");
    ASSERT_EQ(brelix::test::run_command(app, "preload", "{}").body, "null");
    release_without_objects(app, "en");
}

// The real brelixctl, killed while it pre-loads over a slow line: the next `brelixctl preload`
// goes on from what arrived, and `brelixctl info` shows the whole build here.
class PreloadCtl : public Preload {
protected:
    void SetUp() override {
        if (!brelix::config::patch_url.starts_with("https://127.0.0.1:"))
            GTEST_SKIP() << "this build's brelixctl does not dial a loopback test server";
        on_compiled_port = true;
        Preload::SetUp();
        fs::create_directories(launcher);
        fs::copy_file(BRELIX_BINARY_DIR "/app/brelixctl", launcher / "brelixctl");
    }
    brelix::test::Ran ctl(const std::vector<std::string>& args) {
        std::vector<std::string> command{(launcher / "brelixctl").string()};
        command.insert(command.end(), args.begin(), args.end());
        return brelix::test::run_captured(command, launcher);
    }
};

TEST_F(PreloadCtl, KilledPreloadGoesOnFromWhatArrived) {
    publish(one, 1);
    ASSERT_EQ(ctl({"check"}).status, 0);
    ASSERT_EQ(ctl({"update"}).status, 0);
    publish(two, 2, true);
    serve("limit_rate 1m;");

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::freopen((launcher / "killed.out").c_str(), "w", stdout);
        ::freopen((launcher / "killed.err").c_str(), "w", stderr);
        ::execl((launcher / "brelixctl").c_str(), "brelixctl", "preload", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string new_pak = brelix::test::sha256_hex(two.common.at("Data/new.pak"));
    const fs::path part = preload_folder() / "tmp" / (new_pak + ".part");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(fs::exists(part) && fs::file_size(part) > 500'000) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the pre-load ended before the kill";
    ASSERT_TRUE(fs::exists(part));
    EXPECT_EQ(difference(one, "en", "one"), "");

    const std::uint64_t kept = fs::file_size(part);
    serve();
    const auto again = ctl({"preload"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("pre-loaded serial 2: "));
    // The second run asked only for what the first had not kept.
    std::uint64_t sent = 0;
    for (const auto& [object, bytes] : brelix::test::object_bytes_sent(nginx->access_log()))
        if (object.ends_with(new_pak)) sent += bytes;
    EXPECT_EQ(sent, two.common.at("Data/new.pak").size() - kept);
    EXPECT_EQ(file_text(preload_folder() / "o" / new_pak), two.common.at("Data/new.pak"));
    const auto info = ctl({"info"});
    EXPECT_THAT(info.out, HasSubstr("pre-load         serial 2, release at 2027-02-01T18:00:00Z\n"));
    EXPECT_THAT(info.out, HasSubstr("pre-loaded       9.2 MiB of 9.2 MiB (8 of 8 files)\n"));
}

}  // namespace
