// The update and self-update commands against real HTTPS servers and real game folders: the
// kept manifest drives them, nginx or the fault server serves the objects.

#include "update.hpp"
#include "app.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "platform/platform.hpp"
#include "saved.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_game.hpp"
#include "test_manifest.hpp"

#include <brelix/digest.hpp>
#include <brelix/json.hpp>
#include <brelix/text.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace brelix::app;
using brelix::common::FileEntry;
using brelix::common::Lang;
using brelix::common::Manifest;
using brelix::test::FaultServer;
using brelix::test::file_text;
using brelix::test::NginxServer;
using brelix::test::pseudo_random_bytes;
using brelix::test::Reply;
using brelix::test::TempDir;
using brelix::test::write_file;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace json = brelix::common::json;
using Clock = std::chrono::steady_clock;

const std::string in_use = "in use: close the game and try again";

// A published build: the manifest and the content of every object it names.
struct Build {
    Manifest manifest;
    std::map<std::string, std::string> objects;  // digest -> content

    Build(std::uint64_t serial) {
        manifest.format = 1;
        manifest.serial = serial;
    }
    FileEntry file(std::string p, const std::string& bytes) {
        FileEntry entry{std::move(p), brelix::test::sha256_hex(bytes), bytes.size(), false};
        objects[entry.h] = bytes;
        return entry;
    }
    void common(std::string p, const std::string& bytes) { manifest.files.push_back(file(std::move(p), bytes)); }
    std::string content_of(const std::string& p) const {
        for (const auto& entry : manifest.files) {
            if (entry.p == p) return objects.at(entry.h);
        }
        for (const auto& lang : manifest.langs) {
            for (const auto& entry : lang.files) {
                if (entry.p == p) return objects.at(entry.h);
            }
        }
        return "<not in the build>";
    }
};

using brelix::test::Recorded;

using brelix::test::Immutable;

class UpdateTest : public ::testing::Test {
protected:
    TempDir store;
    TempDir launcher;
    NginxServer nginx{store.path()};

    fs::path game() const { return launcher.path() / "Game"; }
    fs::path staging() const { return game() / ".brelix-tmp"; }

    void publish_objects(const Build& build, const fs::path& root) {
        for (const auto& [digest, bytes] : build.objects) write_file(root / brelix::common::object_path(digest), bytes);
    }
    void store_object(const std::string& digest, const std::string& bytes) {
        write_file(store.path() / brelix::common::object_path(digest), bytes);
    }
    // The pair a check would have kept: start-up restores it, no check needed.
    void keep(const Build& build) {
        const std::string bytes = brelix::common::write_manifest(build.manifest);
        write_file(launcher.path() / "manifest.json", bytes);
        write_file(launcher.path() / "manifest.sig", brelix::test::sign_with_test_key(bytes));
    }
    void serve_manifest(const Build& build) {
        const std::string bytes = brelix::common::write_manifest(build.manifest);
        brelix::test::serve_signed_manifest(store.path(), bytes);
    }

    std::shared_ptr<App> start(const std::string& base_url = "", const std::string& ca_pem = "",
                               std::chrono::seconds read_timeout = std::chrono::seconds(60)) {
        StartConfig config = brelix::test::start_config(
            launcher.path() / "brelix-launcher", base_url.empty() ? nginx.base_url() : base_url,
            ca_pem.empty() ? nginx.ca_pem() : ca_pem, brelix::test::test_manifest_key_hex());
        config.http.read_timeout = read_timeout;
        return brelix::test::start_or_fail(config);
    }

    // Starts a command and answers its outcome when asked.
    std::future<Outcome> begin(const std::shared_ptr<App>& app, std::string_view name, std::string_view args = "{}",
                               Recorded* recorded = nullptr) {
        return brelix::test::begin_command(app, name, args, recorded);
    }
    std::string run(const std::shared_ptr<App>& app, std::string_view name, std::string_view args = "{}",
                    Recorded* recorded = nullptr) {
        return begin(app, name, args, recorded).get().body;
    }

    Saved saved_on_disk() {
        auto saved = decode_saved(file_text(launcher.path() / "launcher.json"));
        EXPECT_TRUE(saved) << saved.error();
        return saved ? *saved : Saved{};
    }
};

// Every wanted entry is on disk with its content and recorded with the installed file's time.
void expect_installed(const fs::path& game_dir, const Saved& saved, const Build& build, const Lang& lang) {
    for (const FileEntry* wanted : brelix::app::wanted_files(build.manifest, lang).entries) {
        const FileEntry& entry = *wanted;
        const fs::path path = game_path(game_dir, entry.p);
        EXPECT_TRUE(file_text(path) == build.objects.at(entry.h)) << entry.p;
        auto record = saved.files.find(brelix::common::to_lower(entry.p));
        ASSERT_NE(record, saved.files.end()) << entry.p;
        EXPECT_EQ(record->second, (Rec{entry.h, entry.s, modified_time_ns(path)})) << entry.p;
    }
}

// A build of `large` files of `large_bytes` beside `small` of `small_bytes`, all of distinct
// content, and English with no files of its own.
Build large_and_small(std::uint64_t serial, int large, std::size_t large_bytes, int small, std::size_t small_bytes,
                      unsigned seed) {
    Build build(serial);
    for (int i = 0; i < large; ++i)
        build.common("Data/big" + std::to_string(i) + ".bin", pseudo_random_bytes(large_bytes, seed + i));
    for (int i = 0; i < small; ++i)
        build.common("Data/small" + std::to_string(i) + ".bin", pseudo_random_bytes(small_bytes, seed + 1000 + i));
    build.manifest.langs = {Lang{"en", "English", {}}};
    return build;
}

TEST_F(UpdateTest, InstallsFromTheManifestKeptAtStartUp) {
    Build build(5);
    build.common("Brelix.exe", "game executable");
    build.common("Data/Common.PAK", pseudo_random_bytes(3'000'000, 1));
    build.common("Data/Deep/Er/Folder/level.bin", pseudo_random_bytes(70'000, 2));
    build.common("Empty.txt", "");
    build.common("Data/ui.pak", "common ui");  // replaced by the language's own file
    build.manifest.langs = {
        Lang{"en", "English", {build.file("Data/UI.pak", "english ui"), build.file("Data/en.pak", "en")}},
        Lang{"th", "Thai", {build.file("Data/th.pak", pseudo_random_bytes(5000, 3))}}};
    publish_objects(build, store.path());
    keep(build);  // nothing is served at manifest.json: the update must not fetch it

    auto app = start();
    Recorded recorded;
    ASSERT_EQ(run(app, "update", "{}", &recorded), "null");
    // brelixctl exits on the answer: by then the worker must hold no part of the App.
    EXPECT_EQ(app.use_count(), 1);

    const Saved saved = saved_on_disk();
    EXPECT_EQ(saved.serial, 5u);
    expect_installed(game(), saved, build, build.manifest.langs[0]);
    EXPECT_EQ(saved.files.size(), 6u);
    EXPECT_FALSE(fs::exists(game() / "Data/th.pak"));
    EXPECT_FALSE(fs::exists(game() / "Data/ui.pak") && file_text(game() / "Data/ui.pak") == "common ui");
    EXPECT_FALSE(fs::exists(staging()));

    std::uint64_t total = 0;
    for (const auto& entry : build.manifest.files) total += entry.s;
    total += build.manifest.langs[0].files[0].s + build.manifest.langs[0].files[1].s - std::string("common ui").size();
    for (const auto& event : recorded.of_phase("download")) {
        EXPECT_EQ(event.total, total);
        EXPECT_EQ(event.files_total, 6u);
        EXPECT_LE(event.done, total);
        EXPECT_LE(event.files_done, 6u);
    }
    ASSERT_FALSE(recorded.events.empty());
    EXPECT_EQ(recorded.events.back(), (Progress{"done", total, total, 6, 6, "", app->last_update.fetched.load(),
                                                app->last_update.reused.load()}));
    EXPECT_EQ(recorded.of_phase("done").size(), 1u);

    for (const auto& line : nginx.access_log()) EXPECT_THAT(line, ::testing::Not(HasSubstr("manifest")));
    EXPECT_EQ(nginx.access_log().size(), 6u);

    // The next check finds nothing left to do.
    serve_manifest(build);
    auto plan = begin(app, "check", R"({"repair":false})").get();
    EXPECT_EQ(plan.body,
              R"({"serial":5,"get_files":0,"get_bytes":0,"delete_files":0,"launcher_update":false,"offline":false})");
}

TEST_F(UpdateTest, WithoutAKeptManifestAsksForACheckFirst) {
    auto app = start();
    EXPECT_EQ(run(app, "update"), "check first");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(launcher.path() / "launcher.json"));
    EXPECT_EQ(run(app, "self_update"), "no launcher update");
}

// Entries sharing a digest come from one download: the earlier ones through copy files, the
// last one from the part file itself; bytes are counted once per installed entry.
TEST_F(UpdateTest, SharedContentIsDownloadedOnceAndInstalledEverywhere) {
    Build build(2);
    const std::string three = pseudo_random_bytes(1'500'000, 7), two = pseudo_random_bytes(40'000, 8);
    build.common("A/one.bin", three);
    build.common("D/four.bin", two);
    build.common("B/two.bin", three);
    build.common("Brelix.exe", "unique");
    build.common("C/three.bin", three);
    build.manifest.langs = {Lang{"en", "English", {build.file("E/five.bin", two)}}};
    publish_objects(build, store.path());
    keep(build);

    auto app = start();
    Recorded recorded;
    ASSERT_EQ(run(app, "update", "{}", &recorded), "null");
    expect_installed(game(), saved_on_disk(), build, build.manifest.langs[0]);

    std::map<std::string, int> gets;
    for (const auto& line : nginx.access_log()) {
        auto at = line.find("GET /o/");
        if (at != std::string::npos) ++gets[line.substr(at + 4, line.find(' ', at + 4) - at - 4)];
    }
    EXPECT_EQ(gets.size(), 3u);
    for (const auto& [target, count] : gets) EXPECT_EQ(count, 1) << target;

    const std::uint64_t total = 3 * three.size() + 2 * two.size() + 6;
    for (const auto& event : recorded.of_phase("download")) EXPECT_LE(event.done, total);
    EXPECT_EQ(recorded.events.back(), (Progress{"done", total, total, 6, 6, "", app->last_update.fetched.load(),
                                                app->last_update.reused.load()}));
}

// A language switch leaves only deletions: they happen, the serial rises and "done" has zeros.
// A file the game holds fast stops the run at once without a save.
TEST_F(UpdateTest, DeletionsOnly) {
    Build build(1);
    build.common("Brelix.exe", "game");
    const std::string shared = pseudo_random_bytes(10'000, 4);
    build.manifest.langs = {Lang{"en",
                                 "English",
                                 {build.file("Data/shared.pak", shared), build.file("Data/en.pak", "en"),
                                  build.file("Data/en2.pak", "en2")}},
                            Lang{"th", "Thai", {build.file("Data/shared.pak", shared)}}};
    publish_objects(build, store.path());
    keep(build);
    ASSERT_EQ(run(start(), "update"), "null");

    build.manifest.serial = 2;
    keep(build);
    auto app = start();
    ASSERT_EQ(run(app, "set_lang", R"({"code":"th"})"), "null");
    fs::remove(game() / "Data/en2.pak");  // already gone: still counts as deleted

    {
        Immutable held(game() / "Data/en.pak");
        if (!held.ok()) GTEST_SKIP() << "cannot mark a file immutable here (needs root on ext4 or similar)";
        const std::string before = file_text(launcher.path() / "launcher.json");
        EXPECT_EQ(run(app, "update"), in_use);
        EXPECT_EQ(file_text(launcher.path() / "launcher.json"), before);
        EXPECT_FALSE(fs::exists(staging()));
    }

    Recorded recorded;
    ASSERT_EQ(run(app, "update", "{}", &recorded), "null");
    EXPECT_FALSE(fs::exists(game() / "Data/en.pak"));
    EXPECT_TRUE(fs::exists(game() / "Data/shared.pak"));
    EXPECT_FALSE(fs::exists(staging()));
    const Saved saved = saved_on_disk();
    EXPECT_EQ(saved.serial, 2u);
    EXPECT_EQ(saved.lang, "th");
    EXPECT_EQ(saved.files.count("data/en.pak") + saved.files.count("data/en2.pak"), 0u);
    EXPECT_EQ(saved.files.size(), 2u);
    ASSERT_FALSE(recorded.events.empty());
    EXPECT_EQ(recorded.events.back(),
              (Progress{"done", 0, 0, 0, 0, "", app->last_update.fetched.load(), app->last_update.reused.load()}));
    for (const auto& event : recorded.of_phase("download"))
        EXPECT_EQ(event, (Progress{"download", 0, 0, 0, 0, "", 0, std::nullopt}));
}

// Links and special files planted in the game folder: a link or FIFO where a part file or a copy
// file goes is replaced, a link at a game path is replaced by the file; nothing outside the game
// folder is written and nothing waits on the FIFO.
TEST_F(UpdateTest, PlantedLinksAndSpecialFilesAreReplacedNotWrittenThrough) {
    Build build(2);
    const std::string shared = pseudo_random_bytes(300'000, 21), pack = pseudo_random_bytes(200'000, 22);
    build.common("A/one.bin", shared);
    build.common("B/two.bin", shared);
    build.common("Data/linked.pak", pack);
    build.common("Data/fifo.pak", "small pack");
    build.manifest.langs = {Lang{"en", "English", {}}};
    publish_objects(build, store.path());
    keep(build);

    const TempDir outside;
    const std::map<std::string, std::string> precious = {
        {"part", shared.substr(0, 100'000)},  // a prefix of the content: looks resumable
        {"copy", "not the launcher's copy"},
        {"game", "not the launcher's pack"},
    };
    for (const auto& [name, bytes] : precious) write_file(outside.path() / name, bytes);
    const std::string shared_h = build.manifest.files[0].h;
    fs::create_directories(staging());
    fs::create_symlink(outside.path() / "part", staging() / (shared_h + ".part"));
    fs::create_symlink(outside.path() / "copy", staging() / (shared_h + ".0.copy"));
    ASSERT_EQ(::mkfifo((staging() / (build.manifest.files[3].h + ".part")).c_str(), 0644), 0);
    fs::create_directories(game() / "Data");
    fs::create_symlink(outside.path() / "game", game() / "Data/linked.pak");

    auto app = start();
    auto updated = begin(app, "update");
    if (updated.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the update waits on a FIFO";
        ::close(::open((staging() / (build.manifest.files[3].h + ".part")).c_str(), O_RDONLY | O_NONBLOCK));
    }
    ASSERT_EQ(updated.get().body, "null");
    expect_installed(game(), saved_on_disk(), build, build.manifest.langs[0]);
    EXPECT_FALSE(fs::is_symlink(game() / "Data/linked.pak"));
    for (const auto& [name, bytes] : precious) EXPECT_TRUE(file_text(outside.path() / name) == bytes) << name;
}

// A build turns a folder into a file: a folder of nothing but the launcher's own files (as their
// records say) gives way with its records; a folder that also holds the player's file, or a file
// the player changed, is left whole and named in the answer, and the other files still arrive.
TEST_F(UpdateTest, FolderWhereAFileMustGo) {
    Build first(1);
    first.common("Brelix.exe", "game");
    first.common("Data/Old/a.pak", "old a");
    first.common("Data/Old/Deep/b.pak", "old b");
    first.manifest.langs = {Lang{"en", "English", {}}};
    publish_objects(first, store.path());
    keep(first);
    ASSERT_EQ(run(start(), "update"), "null");

    Build second(2);
    second.common("Brelix.exe", "game 2");
    second.common("Data/Old", "now a file");
    second.manifest.langs = {Lang{"en", "English", {}}};
    publish_objects(second, store.path());
    keep(second);
    const std::string refused = "disk: \"Data/Old\" is a folder holding files the launcher did not install";

    struct Case {
        std::string name;
        std::function<void()> make;
        std::function<void()> unmake;
    };
    const Case players[] = {
        {"a file of the player's", [&] { write_file(game() / "Data/Old/Deep/notes.txt", "mine"); },
         [&] { fs::remove(game() / "Data/Old/Deep/notes.txt"); }},
        {"a file the player changed", [&] { write_file(game() / "Data/Old/a.pak", "my a"); },
         [&] { write_file(game() / "Data/Old/a.pak", "old a"); }},
        {"a link", [&] { fs::create_symlink("/", game() / "Data/Old/root"); },
         [&] { fs::remove(game() / "Data/Old/root"); }},
    };
    for (const Case& players_own : players) {
        SCOPED_TRACE(players_own.name);
        players_own.make();
        const auto before = saved_on_disk().files;
        EXPECT_EQ(run(start(), "update"), refused);
        EXPECT_EQ(file_text(game() / "Data/Old/Deep/b.pak"), "old b");
        EXPECT_EQ(file_text(game() / "Brelix.exe"), "game 2");
        const Saved saved = saved_on_disk();
        EXPECT_EQ(saved.serial, 1u);
        EXPECT_EQ(saved.files.count("data/old/deep/b.pak"), 1u);
        players_own.unmake();
        if (players_own.name == "a file the player changed") {
            // Put back as it was, but the time no longer matches its record: it is the player's now.
            EXPECT_EQ(run(start(), "update"), refused);
            fs::remove(game() / "Data/Old/a.pak");
        }
    }

    ASSERT_EQ(run(start(), "update"), "null");
    const Saved saved = saved_on_disk();
    EXPECT_EQ(saved.serial, 2u);
    expect_installed(game(), saved, second, second.manifest.langs[0]);
    EXPECT_EQ(saved.files.size(), 2u);
}

// Every file and folder under `root` by its lower-cased relative path, with its spellings there.
std::map<std::string, std::set<std::string>> spellings_under(const fs::path& root) {
    std::map<std::string, std::set<std::string>> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        found[brelix::common::to_lower(relative)].insert(relative);
    }
    return found;
}

// The game folder holds one spelling per lower-cased path, the manifest's: after a language whose
// list spells a path differently, after a stray spelling appears, and after a build that changes
// the case of paths and folders. Content already on disk under another spelling is moved, not
// downloaded; other content under another spelling is replaced.
TEST_F(UpdateTest, OneSpellingPerPathTheManifests) {
    const std::string town = pseudo_random_bytes(50'000, 31);
    Build first(1);
    first.common("Brelix.exe", "game");
    first.common("Data/ui.pak", "common ui");
    first.common("Data/Maps/Town.map", town);
    first.manifest.langs = {
        Lang{"th", "Thai", {}},
        Lang{"en", "English", {first.file("Data/UI.pak", "english ui"), first.file("Data/en.pak", "en")}}};
    publish_objects(first, store.path());
    keep(first);
    auto app = start();
    const auto expect_one_spelling_each = [&](const std::map<std::string, std::string>& files) {
        for (const auto& [key, spellings] : spellings_under(game())) EXPECT_EQ(spellings.size(), 1u) << key;
        for (const auto& [p, content] : files) EXPECT_EQ(file_text(game_path(game(), p)), content) << p;
        const Saved saved = saved_on_disk();
        for (const auto& [p, content] : files) {
            auto record = saved.files.find(brelix::common::to_lower(p));
            ASSERT_NE(record, saved.files.end()) << p;
            EXPECT_EQ(record->second.h, brelix::test::sha256_hex(content)) << p;
            EXPECT_EQ(record->second.m, modified_time_ns(game_path(game(), p))) << p;
        }
    };
    const auto plan_of = [&] { return json::parse(run(app, "check", R"({"repair":false})")).value(); };
    serve_manifest(first);

    ASSERT_EQ(run(app, "update"), "null");
    expect_one_spelling_each({{"Data/ui.pak", "common ui"}, {"Data/Maps/Town.map", town}});

    for (const auto& [code, ui_spelling, ui, get_files] :
         {std::tuple{"en", "Data/UI.pak", "english ui", 2u}, std::tuple{"th", "Data/ui.pak", "common ui", 1u}}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(run(app, "set_lang", std::string(R"({"code":")") + code + "\"}"), "null");
        EXPECT_EQ(plan_of().find("get_files")->as_u64(), get_files);
        ASSERT_EQ(run(app, "update"), "null");
        expect_one_spelling_each({{ui_spelling, ui}, {"Data/Maps/Town.map", town}});
        // A file the language no longer wants goes under every spelling.
        if (std::string(code) == "en") write_file(game() / "data/EN.PAK", "en");
        EXPECT_EQ(spellings_under(game()).count("data/en.pak"), std::string(code) == "en" ? 1u : 0u);
    }

    // A stray spelling beside a good file: check counts it, update removes it without a download.
    write_file(game() / "Data/Maps/TOWN.MAP", "stray");
    const std::size_t requests = nginx.access_log().size();
    EXPECT_EQ(plan_of().find("get_files")->as_u64(), 1u);
    ASSERT_EQ(run(app, "update"), "null");
    expect_one_spelling_each({{"Data/ui.pak", "common ui"}, {"Data/Maps/Town.map", town}});
    EXPECT_EQ(nginx.access_log().size(), requests + 2);  // the check's manifest pair only

    // A build that changes the case of folders and files: the map moves with its folder, the player's
    // own file in that folder comes along, the changed pack is downloaded.
    write_file(game() / "Data/Maps/screenshot.png", "the player's");
    Build second(2);
    second.common("Brelix.exe", "game");
    second.common("data/ui.pak", "common ui 2");
    second.common("data/maps/TOWN.map", town);
    second.manifest.langs = {Lang{"th", "Thai", {}}, Lang{"en", "English", {second.file("data/UI.pak", "english ui")}}};
    publish_objects(second, store.path());
    serve_manifest(second);
    EXPECT_EQ(plan_of().find("get_files")->as_u64(), 2u);
    const std::size_t before = nginx.access_log().size();
    ASSERT_EQ(run(app, "update"), "null");
    expect_one_spelling_each({{"data/ui.pak", "common ui 2"}, {"data/maps/TOWN.map", town}});
    EXPECT_EQ(file_text(game() / "data/maps/screenshot.png"), "the player's");
    EXPECT_FALSE(fs::exists(game() / "Data"));
    EXPECT_EQ(nginx.access_log().size(), before + 1);  // only the changed pack
    EXPECT_EQ(plan_of().find("get_files")->as_u64(), 0u);

    // A build that spells one folder two ways keeps both spellings: merging them would move files
    // away from paths it names, and every later update would move them back.
    Build third(3);
    third.common("Brelix.exe", "game");
    third.common("data/ui.pak", "common ui 2");
    third.common("Data/maps/TOWN.map", town);
    third.manifest.langs = second.manifest.langs;
    publish_objects(third, store.path());
    serve_manifest(third);
    EXPECT_EQ(plan_of().find("get_files")->as_u64(), 1u);
    ASSERT_EQ(run(app, "update"), "null");
    EXPECT_EQ(file_text(game() / "data/ui.pak"), "common ui 2");
    EXPECT_EQ(file_text(game() / "Data/maps/TOWN.map"), town);
    EXPECT_EQ(plan_of().find("get_files")->as_u64(), 0u);
}

// A destination the launcher may not replace: "in use", the other groups still finish and are
// recorded on disk before the answer, the serial stays. The group stops at the refused entry,
// leaving that entry's copy file and the part file for the next run.
TEST_F(UpdateTest, RefusedDestinationIsInUseAndTheRestFinishes) {
    Build build(4);
    const std::string shared = pseudo_random_bytes(600'000, 11);
    build.common("Brelix.exe", "game executable");
    build.common("Data/a.bin", shared);
    build.common("Data/b.bin", shared);
    build.common("Data/c.bin", shared);
    build.common("Data/other.bin", pseudo_random_bytes(20'000, 12));
    build.manifest.langs = {Lang{"en", "English", {build.file("Data/en.pak", pseudo_random_bytes(900'000, 13))}}};
    publish_objects(build, store.path());
    keep(build);
    write_file(game() / "Data/b.bin", "the running game's copy");

    auto app = start();
    Recorded recorded;
    {
        Immutable held(game() / "Data/b.bin");
        if (!held.ok()) GTEST_SKIP() << "cannot mark a file immutable here (needs root on ext4 or similar)";
        EXPECT_EQ(run(app, "update", "{}", &recorded), in_use);
    }
    EXPECT_TRUE(recorded.of_phase("done").empty());
    const std::string h = build.manifest.files[1].h;
    EXPECT_TRUE(file_text(game() / "Data/a.bin") == shared);
    EXPECT_EQ(file_text(game() / "Data/b.bin"), "the running game's copy");
    EXPECT_FALSE(fs::exists(game() / "Data/c.bin"));
    EXPECT_TRUE(file_text(staging() / (h + ".1.copy")) == shared);
    EXPECT_TRUE(file_text(staging() / (h + ".part")) == shared);
    EXPECT_FALSE(fs::exists(staging() / (h + ".0.copy")));

    Saved saved = saved_on_disk();
    EXPECT_EQ(saved.serial, 0u);
    for (const char* key : {"brelix.exe", "data/a.bin", "data/other.bin", "data/en.pak"})
        EXPECT_EQ(saved.files.count(key), 1u) << key;
    for (const char* key : {"data/b.bin", "data/c.bin"}) EXPECT_EQ(saved.files.count(key), 0u) << key;

    // Once the game lets go, the next run installs the rest and finishes.
    ASSERT_EQ(run(app, "update"), "null");
    saved = saved_on_disk();
    EXPECT_EQ(saved.serial, 4u);
    expect_installed(game(), saved, build, build.manifest.langs[0]);
    EXPECT_FALSE(fs::exists(staging()));
}

// 250 installed files. With no least time between saves, launcher.json is replaced after the
// 100th, the 200th and at the end; with a long one (the run is far shorter), only at the end.
TEST_F(UpdateTest, SavesEveryHundredInstalledFilesOnceTheIntervalHasPassed) {
    Build build(3);
    build.common("Brelix.exe", "game");
    std::vector<FileEntry> files;
    for (int i = 0; i < 249; ++i)
        files.push_back(build.file("Data/file" + std::to_string(i) + ".bin", pseudo_random_bytes(2000 + i, 100 + i)));
    build.manifest.langs = {Lang{"en", "English", files}};
    publish_objects(build, store.path());

    // Each replacement of launcher.json is a rename onto it; count them and read each version.
    // The renames away from the temporary name are watched too: the kernel merges an unread event
    // with an identical one queued right after it, so two "moved to launcher.json" in a row
    // could read as one.
    const auto records_per_write = [&](std::chrono::milliseconds interval) {
        fs::remove_all(game());
        fs::remove(launcher.path() / "launcher.json");
        keep(build);
        auto app = start();
        app->update_save_interval = interval;
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(watch, 0);
        EXPECT_GE(::inotify_add_watch(watch, launcher.path().c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
        std::atomic<bool> stop{false};
        std::vector<std::size_t> records;
        std::thread watcher([&] {
            alignas(inotify_event) char buffer[4096];
            for (;;) {
                pollfd ready{watch, POLLIN, 0};
                if (::poll(&ready, 1, 20) <= 0) {
                    if (stop) return;
                    continue;
                }
                const ssize_t length = ::read(watch, buffer, sizeof buffer);
                for (ssize_t at = 0; at < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string(event->name) == "launcher.json") {
                        auto saved = decode_saved(file_text(launcher.path() / "launcher.json"));
                        records.push_back(saved ? saved->files.size() : 0);
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        });
        EXPECT_EQ(run(app, "update"), "null");
        stop = true;
        watcher.join();
        ::close(watch);
        return records;
    };

    const auto often = records_per_write(std::chrono::milliseconds(0));
    EXPECT_EQ(often.size(), 3u);
    // Each version is read a moment after it lands, so a busy machine may show a later one.
    EXPECT_TRUE(std::is_sorted(often.begin(), often.end()));
    for (std::size_t count : often) EXPECT_THAT(count, ::testing::AnyOf(100u, 200u, 250u));
    ASSERT_FALSE(often.empty());
    EXPECT_EQ(often.back(), 250u);

    EXPECT_EQ(records_per_write(std::chrono::hours(1)), std::vector<std::size_t>{250u});
}

// A save is due once 100 files and the interval have gone by and the files installed since hold
// four times the bytes the save would write, whichever comes last.
TEST(UpdateSaveDue, WaitsForTheLastOfCountTimeAndBytes) {
    using std::chrono::seconds;
    struct Case {
        std::uint64_t unsaved_files, unsaved_bytes;
        seconds elapsed;
        std::uint64_t saved_records, saved_bytes;
        bool due;
    };
    const Case cases[] = {
        {99, 1'000'000'000, seconds(60), 0, 0, false},   // too few files, however large
        {100, 100 * 2000, seconds(60), 0, 0, true},      // the first hundred, a typical record each
        {100, 100 * 500, seconds(60), 0, 0, false},      // tiny files: the save would cost more than it keeps
        {5000, 1'000'000'000, seconds(1), 0, 0, false},  // too soon, however many
        // 1,000 records of 150 bytes saved: the next save writes 1,100 records, 165,000 bytes.
        {100, 660'000, seconds(2), 1000, 150'000, true},
        {100, 659'999, seconds(2), 1000, 150'000, false},
        // A record in memory but no file on disk: the typical record size stands in.
        {100, 100'000, seconds(2), 100, 0, false},
        {100, 102'400, seconds(2), 100, 0, true},
        // 100,000 files of 200 bytes into an empty folder: no save until the end.
        {99'999, 99'999 * 200, seconds(30), 0, 0, false},
    };
    for (const auto& c : cases) {
        const SaveProgress progress{.unsaved_files = c.unsaved_files,
                                    .unsaved_bytes = c.unsaved_bytes,
                                    .elapsed = c.elapsed,
                                    .saved_records = c.saved_records,
                                    .saved_bytes = c.saved_bytes};
        EXPECT_EQ(update_save_due(progress, seconds(2)), c.due)
            << c.unsaved_files << " files of " << c.unsaved_bytes << " bytes, " << c.elapsed.count() << " s, "
            << c.saved_records << " records saved in " << c.saved_bytes << " bytes";
    }
}

class FaultUpdate : public UpdateTest {
protected:
    FaultServer server;
};

// A group whose object keeps answering 404 is tried at once, after 2 s and after 4 s more, while
// the other groups go on; its third text is the answer once everything else has ended. Fourteen
// objects whose server never answers keep their slots busy and silent, so the small objects go
// through the one slot left: each must start the moment the one before it ends, not when some
// socket next stirs.
TEST_F(FaultUpdate, MissingObjectIsTriedThreeTimesWithoutHoldingUpTheRest) {
    Build build(6);
    build.common("Data/missing.bin", pseudo_random_bytes(50'000, 20));  // the largest, so it starts first
    std::set<std::string> silent, quick;
    for (int i = 0; i < 14; ++i) {
        build.common("Data/silent" + std::to_string(i) + ".bin", pseudo_random_bytes(40'000, 40 + i));
        silent.insert("/" + brelix::common::object_path(build.manifest.files.back().h));
    }
    for (int i = 0; i < 3; ++i)
        build.common("Data/f" + std::to_string(i) + ".bin", pseudo_random_bytes(1000 + i, 21 + i));
    build.manifest.langs = {Lang{"en", "English", {build.file("Data/en.pak", "en")}}};
    const std::string missing = "/" + brelix::common::object_path(build.manifest.files[0].h);
    for (const auto& [digest, bytes] : build.objects) {
        const std::string target = "/" + brelix::common::object_path(digest);
        if (target == missing) continue;
        server.on(target, Reply{.body = bytes, .stall_before_head = silent.contains(target)});
        if (!silent.contains(target)) quick.insert(target);
    }
    keep(build);
    auto app = start(server.base_url(), server.ca_pem(), std::chrono::seconds(1));

    // The fault server keeps no times: note when each request first shows up.
    std::vector<std::pair<std::string, Clock::time_point>> arrivals;
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        std::size_t seen = 0;
        for (bool last = false; !last;) {
            last = stop;  // one more look after the answer, for the requests of the last moments
            auto requests = server.requests();
            for (; seen < requests.size(); ++seen) arrivals.emplace_back(requests[seen].target, Clock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    auto update = begin(app, "update");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(run(app, "update"), "busy");
    EXPECT_EQ(run(app, "check", R"({"repair":false})"), "busy");
    EXPECT_EQ(run(app, "self_update"), "busy");
    const std::string answer = update.get().body;
    stop = true;
    watcher.join();

    // The silent groups fail last (about 9 s in); the answer is still the group that failed first.
    EXPECT_EQ(answer, "patch server: 404 Not Found for Data/missing.bin");
    std::vector<Clock::time_point> tries;
    std::map<std::string, int> silent_tries;
    Clock::time_point last_quick{};
    for (const auto& [target, at] : arrivals) {
        if (target == missing) tries.push_back(at);
        if (silent.contains(target)) ++silent_tries[target];
        if (quick.contains(target)) last_quick = std::max(last_quick, at);
    }
    ASSERT_EQ(tries.size(), 3u);
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_NEAR(seconds(tries[1] - tries[0]), 2.0, 0.9);
    EXPECT_NEAR(seconds(tries[2] - tries[1]), 4.0, 0.9);
    EXPECT_LT(seconds(last_quick - tries[0]), 0.8) << "the small objects waited for the silent ones";
    EXPECT_EQ(silent_tries.size(), 14u);
    for (const auto& [target, count] : silent_tries) EXPECT_EQ(count, 3) << target;
    EXPECT_EQ(arrivals.size(), 3u + 14u * 3u + quick.size());

    const Saved saved = saved_on_disk();
    EXPECT_EQ(saved.serial, 0u);
    EXPECT_EQ(saved.files.size(), quick.size());
    EXPECT_EQ(saved.files.count("data/missing.bin"), 0u);
    EXPECT_TRUE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(staging() / (build.manifest.files[0].h + ".part")));
}

// The server goes away mid-update with 200 groups still waiting: once the groups in flight have
// used up their attempts and nothing has arrived for the read timeout, the update answers with
// the first failure instead of trying each waiting group three times. What was installed stays
// recorded, and the next check and update against a server that is back finish the job,
// resuming the part files.
TEST_F(UpdateTest, ServerGoneStopsTheUpdateAndTheNextOneFinishes) {
    Build build(7);
    std::set<std::string> stalling;
    for (int i = 0; i < 4; ++i)
        build.common("Data/big" + std::to_string(i) + ".bin", pseudo_random_bytes(200'000, 60 + i));
    for (int i = 0; i < 16; ++i) {
        build.common("Data/mid" + std::to_string(i) + ".bin", pseudo_random_bytes(100'000, 70 + i));
        stalling.insert("/" + brelix::common::object_path(build.manifest.files.back().h));
    }
    for (int i = 0; i < 199; ++i)
        build.common("Data/small" + std::to_string(i) + ".bin", pseudo_random_bytes(1000 + i, 100 + i));
    build.manifest.langs = {Lang{"en", "English", {build.file("Data/en.pak", "en")}}};
    publish_objects(build, store.path());
    keep(build);

    // The four largest arrive; the next sixteen fill every slot and stall after their first bytes.
    auto server = std::make_unique<FaultServer>();
    for (const auto& [digest, bytes] : build.objects) {
        const std::string target = "/" + brelix::common::object_path(digest);
        server->on(target,
                   Reply{.body = bytes,
                         .stall_after = stalling.contains(target) ? std::optional<std::size_t>(10'000) : std::nullopt});
    }
    const auto read_timeout = std::chrono::seconds(3);
    auto app = start(server->base_url(), server->ca_pem(), read_timeout);
    auto update = begin(app, "update");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (server->requests().size() < 20 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server->requests().size(), 20u);
    const auto stopped = Clock::now();
    server.reset();

    const std::string answer = update.get().body;
    const auto waited = std::chrono::duration<double>(Clock::now() - stopped).count();
    EXPECT_THAT(answer, ::testing::StartsWith("network: "));
    // The retry delays (2 s + 4 s) and the read timeout, with room for a slow machine; trying every
    // waiting group would take over a minute.
    EXPECT_LT(waited, 6 + read_timeout.count() + 10.0);
    Saved saved = saved_on_disk();
    EXPECT_EQ(saved.serial, 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(saved.files.count("data/big" + std::to_string(i) + ".bin"), 1u);
    EXPECT_EQ(saved.files.size(), 4u);

    app = start();
    serve_manifest(build);
    auto plan = json::parse(run(app, "check", R"({"repair":false})"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->find("get_files")->as_u64(), 216u);
    ASSERT_EQ(run(app, "update"), "null");
    saved = saved_on_disk();
    EXPECT_EQ(saved.serial, 7u);
    expect_installed(game(), saved, build, build.manifest.langs[0]);
    EXPECT_THAT(nginx.access_log(), ::testing::Contains(HasSubstr("\"bytes=10000-\"")));
}

// A server whose process is gone refuses every connection: that is an answer, given once the
// groups in flight have used their attempts (2 s and 4 s apart), not after the read timeout, and
// the groups still waiting are not tried at all.
TEST_F(UpdateTest, ARefusingServerIsAnsweredInSeconds) {
    Build build(3);
    for (int i = 0; i < 40; ++i) build.common("Data/file" + std::to_string(i) + ".bin", pseudo_random_bytes(5000, i));
    build.manifest.langs = {Lang{"en", "English", {}}};
    keep(build);
    const auto read_timeout = std::chrono::seconds(60);
    auto app =
        start("https://127.0.0.1:" + std::to_string(brelix::test::free_port()) + "/", nginx.ca_pem(), read_timeout);
    const auto began = Clock::now();
    const std::string answer = run(app, "update");
    const auto waited = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_THAT(answer, ::testing::StartsWith("network: "));
    EXPECT_LT(waited, read_timeout.count() / 2.0);
    EXPECT_EQ(saved_on_disk().serial, 0u);
}

// A speed limit holds for all transfers of an update together (16 at a time, large and small), and
// for the self-update's download. Generous bounds: the precise figure is the benchmark's.
TEST_F(UpdateTest, ASpeedLimitHoldsForAllTransfersTogether) {
    const Build build = large_and_small(6, 4, 10'000'000, 200, 50'000, 200);
    publish_objects(build, store.path());
    keep(build);
    auto app = start();
    set_speed_limit(*app, 10'000'000);
    EXPECT_THAT(file_text(launcher.path() / "launcher.json"), HasSubstr("\"speed_limit\": 10000000"));
    const auto began = Clock::now();
    ASSERT_EQ(run(app, "update"), "null");
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_GT(took, 4.5) << "50 MB at 10 MB/s";
    EXPECT_LT(took, 15.0);
    expect_installed(game(), saved_on_disk(), build, build.manifest.langs[0]);

    // The self-update's one download keeps to the saved limit too.
    const std::string new_build = pseudo_random_bytes(20'000'000, 400);
    Build with_launcher = build;
    with_launcher.manifest.launcher =
        brelix::common::Launcher{"1.0.5", brelix::test::sha256_hex(new_build), new_build.size()};
    store_object(with_launcher.manifest.launcher->h, new_build);
    keep(with_launcher);
    write_file(launcher.path() / "brelix-launcher", "old build");
    auto relaunched = start();
    relaunched->restart_after_self_update = false;
    set_speed_limit(*relaunched, 5'000'000);
    const auto swap_began = Clock::now();
    ASSERT_EQ(run(relaunched, "self_update"), "null");
    EXPECT_GT(std::chrono::duration<double>(Clock::now() - swap_began).count(), 3.0) << "20 MB at 5 MB/s";
    EXPECT_EQ(file_text(launcher.path() / "brelix-launcher"), new_build);
}

// Small objects share one HTTP/2 connection, where a pause holds back nothing the server has
// already sent: sixteen of them asked for at once arrive whole, past any limit. They start only
// as the limit pays for them.
TEST_F(UpdateTest, SmallObjectsStartOnlyAsTheLimitPaysForThem) {
    const Build build = large_and_small(7, 0, 0, 60, 90'000, 500);
    publish_objects(build, store.path());
    keep(build);
    auto app = start();
    set_speed_limit(*app, 500'000);
    auto update = begin(app, "update");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(app->last_update.received, 900'000u) << "half a megabyte a second, a bucket and a file more at most";
    ASSERT_EQ(run(app, "set_limit", R"({"bytes_per_second": 0})"), "null");
    ASSERT_EQ(update.get().body, "null");
    expect_installed(game(), saved_on_disk(), build, build.manifest.langs[0]);
}

// The window's limit control: a new limit holds for the update that runs, within a second, and is
// saved for the next ones; lifting it lets the update go at full speed.
TEST_F(UpdateTest, ALimitSetDuringTheUpdateHoldsAtOnce) {
    const Build build = large_and_small(4, 3, 10'000'000, 100, 50'000, 300);
    publish_objects(build, store.path());
    keep(build);
    auto app = start();
    set_speed_limit(*app, 1'000'000);  // 35 MB would take over half a minute
    const auto began = Clock::now();
    auto update = begin(app, "update");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t at_two_seconds = app->last_update.received;
    EXPECT_LT(at_two_seconds, 4'000'000u) << "1 MB/s with a fifth of a second's burst";
    ASSERT_EQ(run(app, "set_limit", R"({"bytes_per_second": 0})"), "null");
    ASSERT_EQ(update.get().body, "null");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - began).count(), 15.0) << "the limit was lifted";
    expect_installed(game(), saved_on_disk(), build, build.manifest.langs[0]);
    EXPECT_EQ(saved_on_disk().speed_limit, 0u);

    ASSERT_EQ(run(app, "set_limit", R"({"bytes_per_second": 2500000})"), "null");
    EXPECT_EQ(saved_on_disk().speed_limit, 2'500'000u);
    EXPECT_THAT(run(app, "info"), HasSubstr("\"speed_limit\":2500000"));
    EXPECT_THAT(run(app, "set_limit", R"({"bytes_per_second": -1})"), HasSubstr("non-negative whole number"));
}

// A paused update keeps every byte it received: nothing runs while paused, however much longer
// than the read timeout it lasts; on resume the large objects go on from their part files and no
// byte reaches the launcher twice. Stopped instead, it ends with "stopped", what it installed
// saved, and the next update (a new process) finishes from the part files.
class PauseTest : public UpdateTest {
protected:
    Build build = large_and_small(8, 3, 6'000'000, 40, 30'000, 500);
    std::unique_ptr<NginxServer> slow;

    void SetUp() override {
        publish_objects(build, store.path());
        keep(build);
        // 2 MB/s per connection: the update takes seconds, long enough to pause in the middle.
        slow = std::make_unique<NginxServer>(store.path(),
                                             brelix::test::NginxOptions{.location_directives = "limit_rate 2m;"});
    }
    std::shared_ptr<App> start_slow() { return start(slow->base_url(), slow->ca_pem(), std::chrono::seconds(2)); }
    static void wait_until_received(App& app, std::uint64_t bytes) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (app.last_update.received < bytes && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(app.last_update.received, bytes);
    }
    // The launcher received each object's bytes exactly once (the large ones went on from their
    // part files with a range), and nginx sent each small object once. nginx also counts what was
    // still in the socket's buffers when a large transfer was taken off: sent, never received.
    void expect_each_byte_once(const App& app) {
        std::uint64_t total = 0;
        for (const auto& [digest, bytes] : build.objects) total += bytes.size();
        EXPECT_EQ(app.last_update.fetched, total) << "bytes the launcher received, over the whole update";
        const auto log = slow->access_log();
        const auto sent = brelix::test::object_bytes_sent(log);
        for (const auto& [digest, bytes] : build.objects) {
            const auto found = sent.find(brelix::common::object_path(digest));
            if (bytes.size() >= 1'000'000) continue;
            EXPECT_EQ(found == sent.end() ? 0 : found->second, bytes.size()) << digest;
        }
        EXPECT_THAT(log, ::testing::Contains(HasSubstr("\"bytes=")));
    }
};

TEST_F(PauseTest, APauseLongerThanTheReadTimeoutLosesNothing) {
    auto app = start_slow();
    auto update = begin(app, "update");
    wait_until_received(*app, 3'000'000);
    ASSERT_EQ(run(app, "pause"), "null");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what was in flight ends
    const std::uint64_t paused_at = app->last_update.received;
    std::this_thread::sleep_for(std::chrono::seconds(5));  // past the 2 s read timeout
    EXPECT_EQ(app->last_update.received, paused_at) << "nothing arrives while paused";
    ASSERT_EQ(update.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << update.get().body;
    ASSERT_EQ(run(app, "resume"), "null");
    ASSERT_EQ(update.get().body, "null");
    expect_installed(game(), saved_on_disk(), build, build.manifest.langs[0]);
    expect_each_byte_once(*app);
}

TEST_F(PauseTest, AStoppedUpdateIsFinishedByTheNextProcess) {
    std::uint64_t first_fetched = 0;
    {
        auto app = start_slow();
        auto update = begin(app, "update");
        wait_until_received(*app, 3'000'000);
        app->stop_update = true;
        EXPECT_EQ(update.get().body, "stopped");
        EXPECT_EQ(saved_on_disk().serial, 0u);
        EXPECT_FALSE(saved_on_disk().files.empty()) << "what it installed is saved";
        first_fetched = app->last_update.fetched;
    }
    auto next = start_slow();
    ASSERT_EQ(run(next, "update"), "null");
    expect_installed(game(), saved_on_disk(), build, build.manifest.langs[0]);
    next->last_update.fetched += first_fetched;  // the two processes' bytes together
    expect_each_byte_once(*next);
}

// Mirrors: the base URL first; a server that fails (gone mid-update, or sending wrong bytes) is
// set aside for the rest of the run and the next one finishes; only when every one has failed does
// the update fail, with the first failure's text, what it installed saved.
class MirrorTest : public UpdateTest {
protected:
    brelix::test::TestPki pki = brelix::test::make_throwaway_pki();

    std::shared_ptr<App> start_with(const std::vector<std::string>& servers, std::chrono::seconds read_timeout) {
        StartConfig config = brelix::test::start_config(launcher.path() / "brelix-launcher", servers.front(),
                                                        pki.ca_pem, brelix::test::test_manifest_key_hex());
        config.http.mirrors.assign(servers.begin() + 1, servers.end());
        config.http.read_timeout = read_timeout;
        return brelix::test::start_or_fail(config);
    }
    static Build game_of_many_files() {
        Build build = large_and_small(4, 3, 3'000'000, 60, 20'000, 10);
        build.manifest.langs = {Lang{"en", "English", {build.file("Data/en.pak", "en")}}};
        return build;
    }
};

TEST_F(MirrorTest, AFailingServerIsSetAsideAndTheNextFinishes) {
    const Build build = game_of_many_files();
    publish_objects(build, store.path());
    keep(build);
    NginxServer mirror(store.path(), brelix::test::NginxOptions{.pki = pki});
    const std::string bad_object = build.manifest.files.front().h;  // the first large file
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "the first server is gone mid-update" : "the first server sends wrong bytes");
        fs::remove_all(game());
        fs::remove(launcher.path() / "launcher.json");
        auto first = std::make_unique<FaultServer>(pki);
        for (const auto& [digest, bytes] : build.objects) {
            Reply reply{.body = bytes};
            if (killed && bytes.size() > 1'000'000) reply.stall_after = 100'000;
            if (!killed && digest == bad_object) reply.body = pseudo_random_bytes(bytes.size(), 99);
            first->on("/" + brelix::common::object_path(digest), std::move(reply));
        }
        const std::size_t mirror_requests = mirror.access_log().size();
        auto app = start_with({first->base_url(), mirror.base_url()}, std::chrono::seconds(60));
        auto update = begin(app, "update");
        if (killed) {
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (first->requests().size() < 16 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            first.reset();
        }
        ASSERT_EQ(update.get().body, "null");
        const Saved saved = saved_on_disk();
        EXPECT_EQ(saved.serial, 4u);
        expect_installed(game(), saved, build, build.manifest.langs[0]);
        const auto log = mirror.access_log();
        EXPECT_GT(log.size(), mirror_requests);
        if (!killed) {
            // The bad object came from the mirror, and so did everything the first had not sent yet.
            EXPECT_THAT(log, ::testing::Contains(HasSubstr(bad_object)));
            EXPECT_LT(first->requests().size(), build.objects.size());
        }
    }
}

TEST_F(MirrorTest, EveryServerGoneFailsWithTheFirstFailureAndTheManifestComesFromAnyThatAnswers) {
    const Build build = game_of_many_files();
    keep(build);
    const std::uint16_t first_port = brelix::test::free_port(), second_port = brelix::test::free_port();
    auto app = start_with({"https://127.0.0.1:" + std::to_string(first_port) + "/",
                           "https://127.0.0.1:" + std::to_string(second_port) + "/"},
                          std::chrono::seconds(60));
    const std::string answer = run(app, "update");
    EXPECT_THAT(answer, ::testing::StartsWith("network: "));
    EXPECT_THAT(answer, HasSubstr("port " + std::to_string(first_port))) << answer;
    EXPECT_EQ(saved_on_disk().serial, 0u);

    // A check takes the pair from the first server that gives one.
    publish_objects(build, store.path());
    serve_manifest(build);
    NginxServer mirror(store.path(), brelix::test::NginxOptions{.pki = pki});
    app = start_with({"https://127.0.0.1:" + std::to_string(first_port) + "/", mirror.base_url()},
                     std::chrono::seconds(60));
    auto plan = json::parse(run(app, "check", R"({"repair":false})"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->find("serial")->as_u64(), 4u);
    ASSERT_EQ(run(app, "update"), "null");
    expect_installed(game(), saved_on_disk(), build, build.manifest.langs[0]);
}

class SelfUpdateTest : public UpdateTest {
protected:
    std::shared_ptr<App> start_launcher(const fs::path& exe) {
        return brelix::test::start_or_fail(
            brelix::test::start_config(exe, nginx.base_url(), nginx.ca_pem(), brelix::test::test_manifest_key_hex()));
    }
    Build with_launcher(const std::string& new_build) {
        Build build(9);
        build.common("Brelix.exe", "game");
        build.manifest.langs = {Lang{"en", "English", {}}};
        build.manifest.launcher =
            brelix::common::Launcher{"1.0.5", brelix::test::sha256_hex(new_build), new_build.size()};
        return build;
    }
    std::vector<std::string> launcher_files() {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(launcher.path()))
            names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The published build takes the running one's place, the old one is kept beside it under the
// previous-launcher name (an older leftover of that name goes first), the new build starts in
// the launcher folder and the front end is asked to end.
TEST_F(SelfUpdateTest, SwapsInTheNewBuildAndStartsIt) {
    const std::string new_build = "#!/bin/sh\necho started > started.tmp && mv started.tmp started.txt\n";
    struct Case {
        std::string exe;
        std::string previous;
        fs::perms mode;  // the running build's, which the new one takes
    };
    for (const Case& c : {Case{"brelix-launcher", "brelix-launcher.old", fs::perms(0755)},
                          Case{"Brelix Launcher.exe", "Brelix Launcher.old", fs::perms(0750)}}) {
        SCOPED_TRACE(c.exe);
        for (const auto& item : fs::directory_iterator(launcher.path())) fs::remove_all(item.path());
        Build build = with_launcher(new_build);
        store_object(build.manifest.launcher->h, new_build);
        keep(build);
        const fs::path exe = launcher.path() / c.exe;
        write_file(exe, "old build");
        fs::permissions(exe, c.mode);

        auto app = start_launcher(exe);
        std::promise<int> exit_code;
        app->request_exit = [&](int code) { exit_code.set_value(code); };
        write_file(launcher.path() / c.previous, "a leftover from an earlier self-update");

        ASSERT_EQ(run(app, "self_update"), "null");
        EXPECT_EQ(file_text(exe), new_build);
        EXPECT_EQ(fs::status(exe).permissions(), c.mode);
        EXPECT_EQ(file_text(launcher.path() / c.previous), "old build");
        EXPECT_FALSE(fs::exists(launcher.path() / (build.manifest.launcher->h + ".part")));
        auto code = exit_code.get_future();
        ASSERT_EQ(code.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(code.get(), 0);

        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!fs::exists(launcher.path() / "started.txt") && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(file_text(launcher.path() / "started.txt"), "started\n");
    }
}

TEST_F(SelfUpdateTest, RefusalsLeaveTheRunningBuildAlone) {
    const std::string new_build = pseudo_random_bytes(300'000, 30);
    struct Case {
        std::string name;
        std::optional<std::string> served;  // the object's bytes on the server, none: absent
        bool launcher_entry;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"no launcher entry", new_build, false, "no launcher update"},
        {"wrong bytes of the right size", pseudo_random_bytes(300'000, 31), true,
         "launcher failed its check; it will be downloaded again"},
        {"too few bytes", new_build.substr(0, 1000), true, "launcher failed its check; it will be downloaded again"},
        {"no object", std::nullopt, true, "patch server: 404 Not Found for launcher"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& item : fs::directory_iterator(launcher.path())) fs::remove_all(item.path());
        for (const auto& item : fs::directory_iterator(store.path())) fs::remove_all(item.path());
        Build build = with_launcher(new_build);
        if (c.served) store_object(build.manifest.launcher->h, *c.served);
        if (!c.launcher_entry) build.manifest.launcher.reset();
        keep(build);
        const fs::path exe = launcher.path() / "brelix-launcher";
        write_file(exe, "old build");
        auto app = start_launcher(exe);
        bool exit_asked = false;
        app->request_exit = [&](int) { exit_asked = true; };

        const auto before = launcher_files();
        EXPECT_EQ(run(app, "self_update"), c.answer);
        EXPECT_EQ(file_text(exe), "old build");
        EXPECT_EQ(launcher_files(), before);
        EXPECT_FALSE(exit_asked);
    }
}

// Whichever step of the swap fails, a launcher that runs is left at its path: the running build,
// back at its place with its own permissions, and no previous-launcher file beside it.
TEST_F(SelfUpdateTest, FailedSwapLeavesARunnableLauncher) {
    const std::string old_build = "#!/bin/sh\necho old > ran.txt\n";
    const std::string good_build = "#!/bin/sh\necho new > ran.txt\n";
    const fs::path exe = launcher.path() / "brelix-launcher";
    // Makes the fault and answers how to lift it, or none when this machine cannot make it.
    using Arm = std::function<std::optional<std::function<void()>>(const fs::path& part_file)>;
    struct Case {
        std::string name;
        std::string new_build;
        Arm arm;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"the running build cannot be moved aside", good_build,
         [&](const fs::path&) -> std::optional<std::function<void()>> {
             auto held = std::make_shared<Immutable>(exe);
             if (!held->ok()) return std::nullopt;
             return [held] { held->release(); };
         },
         "disk: Operation not permitted"},
        // The part file is a mount point: it downloads like any file but cannot be renamed (EBUSY),
        // after the running build has already moved aside.
        {"the new build cannot be moved in", good_build,
         [&](const fs::path& part_file) -> std::optional<std::function<void()>> {
             write_file(part_file, "");
             if (::mount(part_file.c_str(), part_file.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
             return [part_file] {
                 if (::umount2(part_file.c_str(), 0) != 0) ::umount2(part_file.c_str(), MNT_DETACH);
             };
         },
         "disk: Device or resource busy"},
        {"the new build cannot start", "not a program\n", {}, "Exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& item : fs::directory_iterator(launcher.path())) fs::remove_all(item.path());
        Build build = with_launcher(c.new_build);
        store_object(build.manifest.launcher->h, c.new_build);
        keep(build);
        write_file(exe, old_build);
        fs::permissions(exe, fs::perms(0750));
        std::optional<std::function<void()>> lift = std::function<void()>();
        if (c.arm) lift = c.arm(launcher.path() / (build.manifest.launcher->h + ".part"));
        if (!lift) GTEST_SKIP() << "cannot make this fault here (needs root: chattr +i, bind mounts)";

        auto app = start_launcher(exe);
        bool exit_asked = false;
        app->request_exit = [&](int) { exit_asked = true; };
        const std::string answer = run(app, "self_update");
        if (*lift) (*lift)();
        EXPECT_EQ(answer, c.answer);
        EXPECT_FALSE(exit_asked);

        EXPECT_EQ(file_text(exe), old_build);
        EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0750));
        EXPECT_FALSE(fs::exists(launcher.path() / "brelix-launcher.old"));
        auto ran = brelix::app::platform::spawn_and_wait(exe, launcher.path());
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(*ran, 0);
        EXPECT_EQ(file_text(launcher.path() / "ran.txt"), "old\n");
    }
}

}  // namespace
