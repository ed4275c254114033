// An interrupted update never leaves a broken install: the real brelixctl, killed with SIGKILL
// at seeded random moments while it updates from nginx on the fixed test port, then restarted
// until an update completes. The store comes from the real brelix-publish. Several brelixctl
// processes on one launcher folder never tear launcher.json nor undo each other's saves.

#include "app.hpp"
#include "check.hpp"
#include "files.hpp"
#include "prefs.hpp"
#include "saved.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_manifest.hpp"

#include <brelix/chunks.hpp>
#include <brelix/config.hpp>
#include <brelix/digest.hpp>
#include <brelix/json.hpp>
#include <brelix/text.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace json = brelix::common::json;
using brelix::app::decode_saved;
using brelix::app::modified_time_ns;
using brelix::app::read_file;
using brelix::app::Rec;
using brelix::app::Saved;
using brelix::test::NginxServer;
using brelix::test::TempDir;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

const fs::path built_ctl = BRELIX_BINARY_DIR "/app/brelixctl";
const fs::path publish_tool = BRELIX_BINARY_DIR "/tools/publish/brelix-publish";
const fs::path test_key = BRELIX_SOURCE_DIR "/tests/support/test-manifest-key.pem";
constexpr int kills_per_scenario = 20;

// Game paths ("/"-separated) and their contents.
using Files = std::map<std::string, std::string>;

struct GameBuild {
    Files common;
    Files en;  // the language the launcher chooses: the first offered
    Files th;
};

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    auto written = brelix::app::platform::write_file_atomically(
        path, bytes, brelix::app::platform::TemporaryName::fixed, brelix::app::platform::Durability::own_checked);
    if (!written) throw std::runtime_error(written.error());
}

// The file's bytes, or nothing when it cannot be read.
std::string text_of(const fs::path& path) {
    auto bytes = read_file(path);
    return bytes ? *bytes : std::string();
}

std::string random_bytes(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// About 2.5 MB in some 300 files: many small ones (so installs and the saves take a real
// share of the run), a few large ones, some sharing content, and a language file
// that takes the place of a common one.
GameBuild first_build(std::mt19937& random) {
    GameBuild build;
    build.common["Brelix.exe"] = random_bytes(random, 60'000);
    build.common["opensetup.exe"] = random_bytes(random, 20'000);
    build.common["Data/intro.bin"] = random_bytes(random, 150'000);
    build.common["Data/UI/font.pak"] = random_bytes(random, 30'000);
    for (int i = 0; i < 3; ++i)
        build.common["Data/Big/part" + std::to_string(i) + ".bin"] = random_bytes(random, 350'000);
    std::uniform_int_distribution<std::size_t> small(0, 6000);
    std::string shared = random_bytes(random, 4000);
    for (int i = 0; i < 280; ++i) {
        const std::string p = "Data/Pack" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".dat";
        build.common[p] = i % 25 == 0 ? shared : random_bytes(random, small(random));
    }
    build.en["Data/UI/Font.PAK"] = random_bytes(random, 35'000);
    build.en["Data/Text/en.txt"] = random_bytes(random, 8000);
    build.th["Data/UI/font.pak"] = random_bytes(random, 36'000);
    build.th["Data/Text/th.txt"] = random_bytes(random, 9000);
    return build;
}

// The next build: a third of the files changed, some new ones, one common file that only the
// other language keeps (so the chosen language's install deletes it).
GameBuild second_build(GameBuild build, std::mt19937& random) {
    int i = 0;
    for (auto& [path, bytes] : build.common) {
        if (i++ % 3 == 0) bytes = random_bytes(random, bytes.size() + 100);
    }
    for (int n = 0; n < 40; ++n)
        build.common["Data/New/added" + std::to_string(n) + ".dat"] = random_bytes(random, 3000);
    build.th["Data/intro.bin"] = build.common.at("Data/intro.bin");
    build.common.erase("Data/intro.bin");
    build.en["Data/Text/en.txt"] = random_bytes(random, 8500);
    return build;
}

// What the game folder holds for the chosen language, as the launcher's own wanted_files picks it.
Files installed_for_en(const GameBuild& build) {
    brelix::common::Manifest manifest;
    for (const auto& [path, bytes] : build.common) manifest.files.push_back({path, {}, 0, false});
    brelix::common::Lang& en = manifest.langs.emplace_back();
    for (const auto& [path, bytes] : build.en) en.files.push_back({path, {}, 0, false});
    Files wanted;
    for (const auto* entry : brelix::app::wanted_files(manifest, en).entries)
        wanted[entry->p] = (build.en.contains(entry->p) ? build.en : build.common).at(entry->p);
    return wanted;
}

Files regular_files_under(const fs::path& root) {
    Files found;
    if (!fs::exists(root)) return found;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        auto bytes = read_file(item.path());
        found[item.path().lexically_relative(root).generic_string()] = bytes ? *bytes : "<unreadable>";
    }
    return found;
}

// The loopback port this build's brelixctl dials: the fixed test port.
std::uint16_t compiled_port() {
    const std::string_view url = brelix::config::patch_url;
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(std::string(url.substr(colon + 1))));
}

struct Finished {
    int status = -1;  // exit code, or -signal
    std::string out;
};

// Counts what happens inside the game folder's staging folder, following it as it is made and
// removed, without ever blocking.
class StagingActivity {
public:
    explicit StagingActivity(fs::path game) : game_(std::move(game)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
        game_watch_ = ::inotify_add_watch(fd_, game_.c_str(), IN_CREATE | IN_MOVED_TO);
        watch_staging();
    }
    ~StagingActivity() { ::close(fd_); }
    StagingActivity(const StagingActivity&) = delete;
    StagingActivity& operator=(const StagingActivity&) = delete;

    // Events in the staging folder since the last call, waiting at most `timeout_ms` for one.
    int count(int timeout_ms) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) <= 0) return 0;
        alignas(inotify_event) char buffer[16384];
        int seen = 0;
        for (;;) {
            const ssize_t length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0) return seen;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->wd == game_watch_ && event->len > 0 && std::string(event->name) == ".brelix-tmp") {
                    watch_staging();
                } else if (event->wd == staging_watch_) {
                    if (event->mask & IN_IGNORED) staging_watch_ = -1;
                    ++seen;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    void watch_staging() {
        const int watch = ::inotify_add_watch(fd_, (game_ / ".brelix-tmp").c_str(),
                                              IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_DELETE);
        if (watch >= 0) staging_watch_ = watch;
    }
    fs::path game_;
    int fd_;
    int game_watch_ = -1;
    int staging_watch_ = -1;
};

// One run of the launcher folder's brelixctl, its output kept in `logs`.
class CtlRun {
public:
    CtlRun(const fs::path& ctl, const std::vector<std::string>& args, const fs::path& logs) : out_(logs / "stdout") {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((logs / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(ctl.c_str())};
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(ctl.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~CtlRun() {
        if (!done_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    CtlRun(const CtlRun&) = delete;
    CtlRun& operator=(const CtlRun&) = delete;

    // Waits at most `limit`; none when it still runs then.
    std::optional<Finished> wait_for(Millis limit) {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
        for (;;) {
            if (auto finished = poll()) return finished;
            if (Clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    Finished wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return finish(status);
    }
    void kill() { ::kill(pid_, SIGKILL); }

private:
    std::optional<Finished> poll() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        return finish(status);
    }
    Finished finish(int status) {
        done_ = true;
        auto out = read_file(out_);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), out ? *out : ""};
    }
    fs::path out_;
    pid_t pid_ = -1;
    bool done_ = false;
};

// An older build with one large file, and a newer one in which a quarter of it changed, in
// stretches spread over the whole file.
struct ChunkedBuilds {
    GameBuild older, newer;
    std::string h;  // the newer large file's digest
};

ChunkedBuilds chunked_builds(std::mt19937& random) {
    ChunkedBuilds builds;
    builds.older.common["Brelix.exe"] = random_bytes(random, 5000);
    builds.older.common["Data/big.pak"] = random_bytes(random, 16 << 20);
    builds.older.en["Data/en.txt"] = "english";
    builds.older.th["Data/th.txt"] = "thai";
    builds.newer = builds.older;
    std::string& big = builds.newer.common["Data/big.pak"];
    for (std::size_t at = 200'000; at + 100'000 < big.size(); at += 400'000)
        big.replace(at, 100'000, random_bytes(random, 100'000));
    builds.h = brelix::test::sha256_hex(big);
    return builds;
}

class UpdateCrash : public ::testing::Test {
protected:
    TempDir work;
    fs::path store = work.path() / "store";
    std::unique_ptr<NginxServer> nginx;

    void SetUp() override {
        if (!brelix::config::patch_url.starts_with("https://127.0.0.1:")) {
            GTEST_SKIP() << "this build's brelixctl does not dial a loopback test server";
        }
        ASSERT_TRUE(fs::exists(built_ctl)) << built_ctl;
        ASSERT_TRUE(fs::exists(publish_tool)) << publish_tool;
        fs::create_directories(store);
        nginx = std::make_unique<NginxServer>(
            store, brelix::test::NginxOptions{.port = compiled_port(), .pki = brelix::test::committed_test_pki()});
    }

    void publish(const GameBuild& build, std::uint64_t serial) {
        const fs::path source = work.path() / ("build" + std::to_string(serial));
        for (const auto& [path, bytes] : build.common) write(source / "game" / path, bytes);
        for (const auto& [path, bytes] : build.en) write(source / "en" / path, bytes);
        for (const auto& [path, bytes] : build.th) write(source / "th" / path, bytes);
        fs::create_directories(source / "game");
        const fs::path logs = work.path() / "publish-logs";
        fs::create_directories(logs);
        CtlRun run(publish_tool,
                   {"build", "--game", (source / "game").string(), "--store", store.string(), "--lang",
                    "en=English=" + (source / "en").string(), "--lang", "th=Thai=" + (source / "th").string(),
                    "--serial", std::to_string(serial), "--key", test_key.string()},
                   logs);
        ASSERT_EQ(run.wait().status, 0) << text_of(logs / "stderr");
    }

    // A launcher folder holding a copy of brelixctl, as an operator would install it.
    fs::path new_launcher(const std::string& name) {
        const fs::path folder = work.path() / name;
        fs::create_directories(folder / "logs");
        fs::copy_file(built_ctl, folder / "brelixctl");
        return folder;
    }

    Finished ctl(const fs::path& folder, const std::vector<std::string>& args) {
        return CtlRun(folder / "brelixctl", args, folder / "logs").wait();
    }
    std::string errors(const fs::path& folder) { return text_of(folder / "logs/stderr"); }

    // nginx again on the same port and store, with `directives` in the store's location.
    void restart_nginx(const std::string& directives = {}) {
        nginx.reset();
        nginx =
            std::make_unique<NginxServer>(store, brelix::test::NginxOptions{.port = compiled_port(),
                                                                            .pki = brelix::test::committed_test_pki(),
                                                                            .location_directives = directives});
    }

    // Installs the older build in `folder`, publishes the newer one and has it checked, then kills
    // the update of it while the changed chunks arrive over a slow line. Leaves the slow server
    // running.
    void kill_during_ranges(const fs::path& folder, const ChunkedBuilds& builds) {
        publish(builds.older, 1);
        ASSERT_EQ(ctl(folder, {"check"}).status, 0) << errors(folder);
        ASSERT_EQ(ctl(folder, {"update"}).status, 0) << errors(folder);
        publish(builds.newer, 2);
        ASSERT_EQ(ctl(folder, {"check"}).status, 0) << errors(folder);
        restart_nginx("limit_rate 1m;");

        const fs::path assembly = folder / "Game/.brelix-tmp" / (builds.h + ".chunked");
        CtlRun run(folder / "brelixctl", {"update"}, folder / "logs");
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!fs::exists(assembly) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        run.kill();
        ASSERT_EQ(run.wait().status, -SIGKILL) << "the update ended before the kill";
        EXPECT_TRUE(text_of(folder / "Game/Data/big.pak") == builds.older.common.at("Data/big.pak"));
    }

    // An uninterrupted update: how much staging activity it makes, and how long a second run
    // with nothing left to do takes (start-up, verification and the final save).
    struct Trial {
        int events = 0;
        Millis idle{};
    };
    Trial trial_update(const fs::path& folder) {
        StagingActivity activity(folder / "Game");
        CtlRun run(folder / "brelixctl", {"update"}, folder / "logs");
        Trial trial;
        std::optional<Finished> finished;
        while (!(finished = run.wait_for(Millis(1)))) trial.events += activity.count(0);
        trial.events += activity.count(0);
        EXPECT_EQ(finished->status, 0) << errors(folder);
        const auto start = Clock::now();
        EXPECT_EQ(ctl(folder, {"update"}).status, 0) << errors(folder);
        trial.idle = Clock::now() - start;
        return trial;
    }

    // Kills `brelixctl update` 20 times, restarting it each time, then lets it complete. Most
    // kills come after a random amount of staging activity (part files growing, copies, moves
    // into place, the clean-up), so they land inside the work whatever the machine's speed;
    // every fourth comes at a random moment of the start-up, verification and deletions.
    // Answers the number of kills that hit a running update.
    int kill_and_restart(const fs::path& folder, std::mt19937& random, const Trial& trial) {
        std::uniform_int_distribution<int> activity_target(1, std::max(trial.events / 16, 2));
        std::uniform_real_distribution<double> early_moment(0, trial.idle.count() / 2);
        int kills = 0;
        for (int round = 0; round < kills_per_scenario; ++round) {
            const bool early = round % 4 == 0;
            const int target = activity_target(random);
            const Millis moment(early_moment(random));
            StagingActivity activity(folder / "Game");
            CtlRun run(folder / "brelixctl", {"update"}, folder / "logs");
            const auto start = Clock::now();
            int seen = 0;
            std::optional<Finished> finished;
            while (!(finished = run.wait_for(Millis(0.5)))) {
                seen += activity.count(0);
                if (early ? Millis(Clock::now() - start) >= moment : seen >= target) break;
            }
            if (finished) {
                EXPECT_EQ(finished->status, 0) << errors(folder);
                if (finished->status == 0) return kills;  // the update completed before its kill
                continue;
            }
            run.kill();
            run.wait();
            ++kills;
            if (fs::exists(folder / "launcher.json")) {
                auto saved = decode_saved(text_of(folder / "launcher.json"));
                EXPECT_TRUE(saved) << "after kill " << kills << ": " << saved.error();
            }
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (ctl(folder, {"update"}).status == 0) return kills;
        }
        ADD_FAILURE() << "no update completed after the kills: " << errors(folder);
        return kills;
    }

    // The promise to the player: the game folder is exactly the published build, nothing is left
    // in staging, the state file parses, and once a check has confirmed what interrupted runs
    // could not record, every record matches its file and nothing is left to do.
    void expect_consistent(const fs::path& folder, const GameBuild& build, std::uint64_t serial) {
        const fs::path game = folder / "Game";
        EXPECT_FALSE(fs::exists(game / ".brelix-tmp"));
        const Files wanted = installed_for_en(build);
        const Files found = regular_files_under(game);
        EXPECT_EQ(found.size(), wanted.size());
        for (const auto& [path, bytes] : wanted) {
            auto it = found.find(path);
            if (it == found.end()) {
                ADD_FAILURE() << "missing " << path;
            } else if (it->second != bytes) {
                ADD_FAILURE() << "wrong content in " << path;
            }
        }
        for (const auto& [path, bytes] : found) {
            if (!wanted.contains(path)) ADD_FAILURE() << "left behind: " << path;
        }
        ASSERT_TRUE(decode_saved(text_of(folder / "launcher.json")));

        Finished checked = ctl(folder, {"--json", "check"});
        ASSERT_EQ(checked.status, 0) << errors(folder);
        EXPECT_NE(checked.out.find(R"({"result":{"serial":)" + std::to_string(serial) +
                                   R"(,"get_files":0,"get_bytes":0,"delete_files":0,)"),
                  std::string::npos)
            << checked.out;

        auto saved = decode_saved(text_of(folder / "launcher.json"));
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->serial, serial);
        EXPECT_EQ(saved->files.size(), wanted.size());
        for (const auto& [path, bytes] : wanted) {
            auto record = saved->files.find(brelix::common::to_lower(path));
            if (record == saved->files.end()) {
                ADD_FAILURE() << "no record for " << path;
                continue;
            }
            const brelix::app::Rec expected{brelix::test::sha256_hex(bytes), bytes.size(),
                                            modified_time_ns(brelix::app::game_path(game, path))};
            EXPECT_EQ(record->second, expected) << path;
        }
    }
};

TEST_F(UpdateCrash, InstallIntoAnEmptyGameFolder) {
    std::mt19937 random(20261213);
    const GameBuild build = first_build(random);
    publish(build, 1);

    const fs::path trial = new_launcher("trial");
    ASSERT_EQ(ctl(trial, {"check"}).status, 0) << errors(trial);
    const Trial measured = trial_update(trial);

    const fs::path folder = new_launcher("launcher");
    ASSERT_EQ(ctl(folder, {"check"}).status, 0) << errors(folder);
    const int kills = kill_and_restart(folder, random, measured);
    std::printf("install: %d staging events uninterrupted, %d kills before it completed\n", measured.events, kills);
    expect_consistent(folder, build, 1);
}

TEST_F(UpdateCrash, UpgradeAnOlderBuild) {
    std::mt19937 random(20261214);
    const GameBuild older = first_build(random);
    const GameBuild newer = second_build(older, random);
    publish(older, 1);
    const fs::path trial = new_launcher("trial");
    const fs::path folder = new_launcher("launcher");
    for (const auto& launcher : {trial, folder}) {
        ASSERT_EQ(ctl(launcher, {"check"}).status, 0) << errors(launcher);
        ASSERT_EQ(ctl(launcher, {"update"}).status, 0) << errors(launcher);
    }

    publish(newer, 2);
    ASSERT_EQ(ctl(trial, {"check"}).status, 0) << errors(trial);
    const Trial measured = trial_update(trial);

    ASSERT_EQ(ctl(folder, {"check"}).status, 0) << errors(folder);
    const int kills = kill_and_restart(folder, random, measured);
    std::printf("upgrade: %d staging events uninterrupted, %d kills before it completed\n", measured.events, kills);
    expect_consistent(folder, newer, 2);
}

// What the window-like process of the test below saw; it hands this over as JSON.
struct WindowReport {
    int rounds = 0;
    int undone_choices = 0;   // the file did not hold the choice just saved
    int lost_records = 0;     // the file held fewer records than at the last look
    int stale_in_memory = 0;  // after its own save, the process knew fewer records than the file had held
    bool music = true;
    double volume = 0.35;
    std::string lang;
};

// A long-lived launcher process on `folder`, as the window is: it switches the music and the
// language again and again until `stop` appears, and checks after each choice that the file
// holds it and that neither the file nor its own state lost records the update had saved.
// Writes its report to `report`; answers the exit status.
int run_window_loop(const fs::path& folder, const fs::path& stop, const fs::path& report) {
    auto config = brelix::app::compiled_config();
    config.exe_path = folder / "brelix-launcher";
    config.launcher_exe = config.exe_path;
    auto app = brelix::app::start_app(config);
    if (!app) return 2;
    write(folder / "ready", "");
    // The update takes the language it installs as it starts; it has once it stages files.
    while (!fs::exists(folder / "Game/.brelix-tmp") && !fs::exists(stop))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WindowReport seen;
    std::size_t most_records = 0;
    while (!fs::exists(stop)) {
        seen.music = seen.rounds % 2 == 1;
        seen.volume = (seen.rounds % 9 + 1) / 10.0;  // never the default 0.35
        seen.lang = seen.rounds % 3 == 0 ? "th" : "en";
        auto before = decode_saved(text_of(folder / "launcher.json"));
        const std::size_t records_before = before ? before->files.size() : 0;
        brelix::app::set_music(**app, seen.music, seen.volume);
        if (!brelix::app::set_lang(**app, seen.lang)) return 3;
        ++seen.rounds;
        if ((*app)->saved.read([](const Saved& saved) { return saved.files.size(); }) < records_before)
            ++seen.stale_in_memory;
        auto saved = decode_saved(text_of(folder / "launcher.json"));
        if (!saved) return 4;
        if (saved->music != seen.music || saved->volume != seen.volume || saved->lang != seen.lang) {
            ++seen.undone_choices;
        }
        if (saved->files.size() < most_records) ++seen.lost_records;
        most_records = std::max(most_records, saved->files.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    json::Writer out;
    out.begin_object()
        .key("rounds")
        .u64(static_cast<std::uint64_t>(seen.rounds))
        .key("undone_choices")
        .u64(static_cast<std::uint64_t>(seen.undone_choices))
        .key("lost_records")
        .u64(static_cast<std::uint64_t>(seen.lost_records))
        .key("stale_in_memory")
        .u64(static_cast<std::uint64_t>(seen.stale_in_memory))
        .key("music")
        .boolean(seen.music)
        .key("volume")
        .f64(seen.volume)
        .key("lang")
        .string(seen.lang)
        .end_object();
    write(report, out.take());
    return 0;
}

TEST_F(UpdateCrash, QuickCommandsBesideAnUpdateNeitherUndoNorAreUndone) {
    std::mt19937 random(20261215);
    const GameBuild build = first_build(random);
    publish(build, 1);
    const fs::path folder = new_launcher("launcher");
    ASSERT_EQ(ctl(folder, {"check"}).status, 0) << errors(folder);

    // The window-like process is up and watching before the update starts, so however busy the
    // machine, its quick commands run while the update does.
    const fs::path stop = folder / "stop";
    const fs::path report = folder / "report.json";
    const pid_t window = ::fork();
    if (window == 0) ::_exit(run_window_loop(folder, stop, report));
    int status = 0;
    while (!fs::exists(folder / "ready")) {
        ASSERT_EQ(::waitpid(window, &status, WNOHANG), 0) << "the window-like process ended before it was ready";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CtlRun update(folder / "brelixctl", {"update"}, folder / "logs");
    const Finished finished = update.wait();
    write(stop, "");
    ::waitpid(window, &status, 0);
    EXPECT_EQ(finished.status, 0) << errors(folder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the window-like process failed: " << status;

    auto seen = json::parse(text_of(report));
    ASSERT_TRUE(seen) << text_of(report);
    const auto number = [&](const char* key) { return seen->find(key)->as_u64().value_or(0); };
    const auto rounds = number("rounds");
    std::printf("beside the update: %llu rounds of quick commands\n", static_cast<unsigned long long>(rounds));
    EXPECT_GT(rounds, 1u);
    EXPECT_EQ(number("undone_choices"), 0u) << "of " << rounds << " rounds";
    EXPECT_EQ(number("lost_records"), 0u) << "of " << rounds << " rounds";
    EXPECT_EQ(number("stale_in_memory"), 0u) << "of " << rounds << " rounds";

    auto saved = decode_saved(text_of(folder / "launcher.json"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->serial, 1u);
    EXPECT_EQ(saved->music, *seen->find("music")->as_bool());
    EXPECT_EQ(saved->volume, *seen->find("volume")->as_double());
    EXPECT_EQ(saved->lang, *seen->find("lang")->as_string());
    const Files wanted = installed_for_en(build);
    EXPECT_EQ(saved->files.size(), wanted.size());
    for (const auto& [path, bytes] : wanted) {
        auto record = saved->files.find(brelix::common::to_lower(path));
        if (record == saved->files.end()) {
            ADD_FAILURE() << "no record for " << path;
        } else {
            EXPECT_EQ(record->second.h, brelix::test::sha256_hex(bytes)) << path;
            EXPECT_EQ(record->second.s, bytes.size()) << path;
        }
    }
}

// Many processes saving at once: a reader that loops beside them as a starting launcher would
// must always find a complete file, and nothing any of them did not change may be lost.
TEST(SharedLauncherFolder, ManySimultaneousSavesNeverLeaveABrokenFile) {
    ASSERT_TRUE(fs::exists(built_ctl)) << built_ctl;
    TempDir work;
    const fs::path folder = work.path() / "launcher";
    fs::create_directories(folder);
    fs::copy_file(built_ctl, folder / "brelixctl");
    // A few thousand records make each save long enough for the saves to overlap.
    Saved installed;
    for (int i = 0; i < 4000; ++i) {
        const auto n = static_cast<std::uint64_t>(i);
        installed.files["data/pack" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".dat"] =
            Rec{std::string(64, static_cast<char>('a' + i % 6)), n, n};
    }
    write(folder / "launcher.json", brelix::app::encode_saved(installed));

    std::atomic<bool> saving{true};
    std::atomic<int> reads{0};
    std::atomic<int> broken{0};
    std::thread reader([&] {
        while (saving) {
            auto bytes = read_file(folder / "launcher.json");
            if (!bytes) continue;
            ++reads;
            if (!decode_saved(*bytes)) ++broken;
        }
    });
    constexpr int processes = 6;
    constexpr int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<CtlRun>> runs;
        for (int p = 0; p < processes; ++p) {
            const fs::path logs = work.path() / ("logs" + std::to_string(p));
            fs::create_directories(logs);
            runs.push_back(std::make_unique<CtlRun>(
                folder / "brelixctl",
                std::vector<std::string>{"set-music", p % 2 ? "on" : "off", "0.0" + std::to_string(p + 1)}, logs));
        }
        for (auto& run : runs) EXPECT_EQ(run->wait().status, 0);
    }
    saving = false;
    reader.join();

    EXPECT_EQ(broken, 0) << "of " << reads << " reads";
    auto saved = decode_saved(text_of(folder / "launcher.json"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->files, installed.files);
    EXPECT_FALSE(fs::exists(folder / "launcher.json.tmp"));
}

// A chunked update killed halfway through its ranges: the old file stays in place, and the next
// run asks for none of the chunks the first had written (nginx is slowed so the kill lands inside).
TEST_F(UpdateCrash, KilledChunkedUpdateKeepsTheChunksItWrote) {
    std::mt19937 random(20261218);
    const ChunkedBuilds builds = chunked_builds(random);
    const GameBuild& older = builds.older;
    const GameBuild& newer = builds.newer;
    const std::string& big = newer.common.at("Data/big.pak");
    const std::string& h = builds.h;
    const fs::path folder = new_launcher("launcher");
    ASSERT_NO_FATAL_FAILURE(kill_during_ranges(folder, builds));
    const fs::path assembly = folder / "Game/.brelix-tmp" / (h + ".chunked");

    // The chunks the first run fetched and wrote: new in this build and right in the assembly file.
    auto index =
        brelix::common::read_chunk_index(text_of(store / (brelix::common::object_path(h) + ".chunks")), big.size(), h);
    ASSERT_TRUE(index) << index.error();
    const std::string& old_big = older.common.at("Data/big.pak");
    std::set<std::string> old_chunks;
    for (std::size_t at = 0; at < old_big.size();) {
        const auto span = std::span(reinterpret_cast<const unsigned char*>(old_big.data()) + at, old_big.size() - at);
        const std::size_t length = brelix::common::cut_point(span);
        old_chunks.insert(old_big.substr(at, length));
        at += length;
    }
    const std::string assembled = text_of(assembly);
    std::vector<brelix::common::ChunkRef> written;
    for (const auto& chunk : index->chunks) {
        const std::string wanted = big.substr(chunk.offset, chunk.length);
        if (!old_chunks.contains(wanted) && assembled.substr(chunk.offset, chunk.length) == wanted)
            written.push_back(chunk);
    }
    ASSERT_FALSE(written.empty()) << "the kill came before any range was written";

    const std::size_t before = nginx->access_log().size();
    Finished second = ctl(folder, {"update"});
    ASSERT_EQ(second.status, 0) << errors(folder);
    EXPECT_NE(second.out.find("reused"), std::string::npos) << second.out;
    const auto log = nginx->access_log();
    const std::string range_request = "\"GET /" + brelix::common::object_path(h) + " HTTP/2.0\" 206 \"bytes=";
    int ranges = 0;
    for (std::size_t i = before; i < log.size(); ++i) {
        // No whole download, over either protocol.
        for (const char* protocol : {" HTTP/1.1\" 200", " HTTP/2.0\" 200"})
            EXPECT_EQ(log[i].find("GET /" + brelix::common::object_path(h) + protocol), std::string::npos) << log[i];
        const auto at = log[i].find(range_request);
        unsigned long long first = 0, last = 0;
        if (at == std::string::npos ||
            std::sscanf(log[i].c_str() + at + range_request.size(), "%llu-%llu", &first, &last) != 2) {
            continue;
        }
        ++ranges;
        for (const auto& chunk : written) {
            EXPECT_TRUE(last < chunk.offset || first >= chunk.offset + chunk.length)
                << "asked again for " << chunk.offset << "+" << chunk.length << " in " << log[i];
        }
    }
    EXPECT_GT(ranges, 0);
    std::printf("kept %zu fetched chunks across the kill; the second run asked for %d ranges\n", written.size(),
                ranges);
    expect_consistent(folder, newer, 2);
}

}  // namespace

namespace {

// The bytes used on the file system of `path`.
std::uint64_t used_bytes(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
}

// A kill during the range fetches, then an update on a disk with little room: far less than the
// large file, but more than what its assembly file still lacks. What the assembly holds counts as
// written, so the update neither is refused nor fills the disk, and it finishes.
TEST_F(UpdateCrash, KilledChunkedUpdateFinishesOnLittleRoom) {
    std::mt19937 random(20261219);
    const ChunkedBuilds builds = chunked_builds(random);
    const fs::path folder = new_launcher("launcher");
    // The game folder on a disk of its own (brelixctl beside it may be large: a sanitizer build).
    const fs::path game = folder / "Game";
    fs::create_directories(game);
    if (::mount("tmpfs", game.c_str(), "tmpfs", 0, "size=64m") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    }
    struct Unmount {
        fs::path folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{game};
    ASSERT_NO_FATAL_FAILURE(kill_during_ranges(folder, builds));

    const std::uint64_t little = 6 << 20;  // the file is 16 MiB, a quarter of it changed
    const std::string size = "size=" + std::to_string(used_bytes(game) + little);
    ASSERT_EQ(::mount("tmpfs", game.c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0) << std::strerror(errno);
    restart_nginx();
    const Finished second = ctl(folder, {"update"});
    EXPECT_EQ(second.status, 0) << errors(folder);
    expect_consistent(folder, builds.newer, 2);
}

}  // namespace
