// The check command against a real HTTPS patch server (nginx) and real game folders, and the
// verification walk on its own.

#include "check.hpp"
#include "app.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_manifest.hpp"

#include <brelix/digest.hpp>
#include <brelix/json.hpp>
#include <brelix/text.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using namespace brelix::app;
using brelix::common::FileEntry;
using brelix::common::Lang;
using brelix::common::Manifest;
using brelix::test::file_text;
using brelix::test::NginxServer;
using brelix::test::pseudo_random_bytes;
using brelix::test::TempDir;
using brelix::test::write_file;
namespace fs = std::filesystem;
namespace json = brelix::common::json;

FileEntry entry(std::string p, std::string_view content, bool once = false) {
    return {std::move(p), brelix::test::sha256_hex(content), content.size(), once};
}

Manifest simple_manifest(std::uint64_t serial) {
    Manifest manifest;
    manifest.format = 1;
    manifest.serial = serial;
    manifest.files = {entry("Brelix.exe", "game"), entry("Data/common.pak", "common data")};
    manifest.langs = {Lang{"en", "English", {entry("Data/en.pak", "english")}},
                      Lang{"th_th", "ไทย", {entry("Data/th.pak", "thai")}}};
    return manifest;
}

using brelix::test::Recorded;

class Check : public ::testing::Test {
protected:
    TempDir store;
    TempDir launcher;
    NginxServer nginx{store.path()};

    void publish(const Manifest& manifest) { publish_bytes(brelix::common::write_manifest(manifest)); }
    void publish_bytes(const std::string& bytes) { brelix::test::serve_signed_manifest(store.path(), bytes); }
    fs::path game() const { return launcher.path() / "Game"; }

    std::shared_ptr<App> start(std::string base_url = "") {
        return brelix::test::start_or_fail(brelix::test::start_config(
            launcher.path() / "brelix-launcher", base_url.empty() ? nginx.base_url() : base_url, nginx.ca_pem(),
            brelix::test::test_manifest_key_hex()));
    }

    Outcome run(const std::shared_ptr<App>& app, std::string_view name, std::string_view args,
                Recorded* recorded = nullptr) {
        return brelix::test::run_command(app, name, args, recorded);
    }

    brelix::Result<Plan> check_plan(const std::shared_ptr<App>& app, bool repair = false,
                                    Recorded* recorded = nullptr) {
        auto outcome = run(app, "check", repair ? R"({"repair":true})" : R"({"repair":false})", recorded);
        if (outcome.kind == Outcome::Kind::error) return brelix::fail(outcome.body);
        auto value = json::parse(outcome.body);
        Plan plan;
        plan.serial = *value->find("serial")->as_u64();
        plan.get_files = *value->find("get_files")->as_u64();
        plan.get_bytes = *value->find("get_bytes")->as_u64();
        plan.delete_files = *value->find("delete_files")->as_u64();
        plan.launcher_update = *value->find("launcher_update")->as_bool();
        plan.offline = *value->find("offline")->as_bool();
        if (const auto* reusable = value->find("reusable_bytes")) plan.reusable_bytes = *reusable->as_u64();
        return plan;
    }

    void set_saved_serial(const std::shared_ptr<App>& app, std::uint64_t serial) {
        change_saved(*app, SavedChanges{.serial = serial});
    }
};

Plan plan_of(std::uint64_t serial, std::uint64_t files, std::uint64_t bytes, std::uint64_t deletes = 0,
             bool launcher_update = false) {
    return Plan{.serial = serial,
                .get_files = files,
                .get_bytes = bytes,
                .delete_files = deletes,
                .launcher_update = launcher_update};
}

const Plan offline_plan{.offline = true};

TEST_F(Check, FirstStartListsEveryWantedFileAndKeepsThePair) {
    publish(simple_manifest(3));
    auto app = start();
    auto plan = check_plan(app);
    ASSERT_TRUE(plan) << plan.error();
    // Common files, then the fallback language (the first) since none was chosen yet.
    EXPECT_EQ(*plan, plan_of(3, 3, 4 + 11 + 7));
    EXPECT_EQ(read_file(launcher.path() / "manifest.json").value(), read_file(store.path() / "manifest.json").value());
    EXPECT_EQ(read_file(launcher.path() / "manifest.sig").value(), read_file(store.path() / "manifest.sig").value());
    EXPECT_THAT(read_file(launcher.path() / "launcher.json").value(), ::testing::HasSubstr(R"("lang": "en")"));
    ASSERT_NE(kept_manifest(*app), nullptr);
    EXPECT_EQ(kept_manifest(*app)->serial, 3u);

    // A restart without the server restores the same manifest and its languages.
    auto restarted = start("https://127.0.0.1:9/");
    ASSERT_NE(kept_manifest(*restarted), nullptr);
    EXPECT_EQ(*kept_manifest(*restarted), *kept_manifest(*app));
    EXPECT_THAT(run(restarted, "info", "{}").body,
                ::testing::HasSubstr(R"("langs":[{"code":"en","name":"English"},{"code":"th_th","name":"ไทย"}])"));
}

TEST_F(Check, FailuresGiveTheTextOrTheOfflinePlanAndChangeNothing) {
    publish(simple_manifest(7));
    auto app = start();
    ASSERT_TRUE(check_plan(app));
    const std::string kept_bytes = read_file(launcher.path() / "manifest.json").value();

    struct Case {
        const char* name;
        std::function<void()> break_server;
        std::string text_prefix;
    };
    const std::vector<Case> cases = {
        {"older serial", [&] { publish(simple_manifest(6)); },
         "the patch server offered older files (serial 6 < 7); try again later"},
        {"bad signature",
         [&] {
             publish(simple_manifest(8));
             write_file(store.path() / "manifest.json", brelix::common::write_manifest(simple_manifest(9)));
         },
         "manifest signature does not match"},
        {"missing signature", [&] { fs::remove(store.path() / "manifest.sig"); }, "patch server: 404 Not Found"},
    };
    set_saved_serial(app, 7);
    for (const auto& c : cases) {
        c.break_server();
        fs::remove(game() / "Brelix.exe");
        auto plan = check_plan(app);
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(plan.error(), c.text_prefix) << c.name;
        write_file(game() / "Brelix.exe", "game");
        plan = check_plan(app);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(*plan, offline_plan) << c.name;
        EXPECT_EQ(read_file(launcher.path() / "manifest.json").value(), kept_bytes) << c.name;
        EXPECT_EQ(kept_manifest(*app)->serial, 7u) << c.name;
    }

    publish(simple_manifest(7));  // an equal serial passes
    EXPECT_TRUE(check_plan(app));
}

TEST_F(Check, NoNetworkOnFirstStartIsAnErrorNotTheOfflinePlan) {
    auto app = start("https://127.0.0.1:9/");
    auto plan = check_plan(app);
    ASSERT_FALSE(plan);
    EXPECT_THAT(plan.error(), ::testing::StartsWith("network: "));
    EXPECT_FALSE(fs::exists(launcher.path() / "launcher.json"));
}

TEST_F(Check, RecordsSkipHashingUnlessRepairAndDamageLosesItsRecord) {
    Manifest manifest = simple_manifest(2);
    publish(manifest);
    for (const auto& file :
         {std::pair{"Brelix.exe", "game"}, {"Data/common.pak", "common data"}, {"Data/en.pak", "english"}}) {
        write_file(game() / file.first, file.second);
    }
    auto app = start();
    ASSERT_EQ(check_plan(app).value(), plan_of(2, 0, 0));
    const Saved saved = app->saved.copy();
    ASSERT_EQ(saved.files.size(), 3u);
    EXPECT_EQ(saved.files.at("data/common.pak").m, modified_time_ns(game() / "Data/common.pak"));

    // Same size, same time, other bytes: the record vouches for it without repair...
    struct stat before {};
    ::stat((game() / "Data/common.pak").c_str(), &before);
    write_file(game() / "Data/common.pak", "COMMON DATA");
    struct timespec times[2] = {before.st_mtim, before.st_mtim};
    ::utimensat(AT_FDCWD, (game() / "Data/common.pak").c_str(), times, 0);
    EXPECT_EQ(check_plan(app).value(), plan_of(2, 0, 0));
    // ...a repair hashes it, counts it, and drops its record so the update fetches it.
    EXPECT_EQ(check_plan(app, true).value(), plan_of(2, 1, 11));
    EXPECT_EQ(app->saved.copy().files.count("data/common.pak"), 0u);
    EXPECT_EQ(check_plan(app).value(), plan_of(2, 1, 11));

    // A wrong size goes to the fetch list even when the record would match.
    write_file(game() / "Data/common.pak", "common data");
    ASSERT_EQ(check_plan(app).value(), plan_of(2, 0, 0));
    write_file(game() / "Data/en.pak", "english!");
    EXPECT_EQ(check_plan(app).value(), plan_of(2, 1, 7));

    // A record of an older version vouches just the same: the file is fetched without being read,
    // and its record stays, since it still tells what the file holds.
    write_file(game() / "Data/en.pak", "english");
    ASSERT_EQ(check_plan(app).value(), plan_of(2, 0, 0));
    Rec older = app->saved.copy().files.at("data/en.pak");
    older.h = std::string(64, 'e');
    change_saved(*app, SavedChanges{.files = {{"data/en.pak", older}}});
    EXPECT_EQ(check_plan(app).value(), plan_of(2, 1, 7));
    EXPECT_EQ(app->saved.copy().files.at("data/en.pak").h, older.h);
}

// A check that finds nothing new leaves the kept pair and launcher.json as they are (same file,
// same time); one that finds something new still replaces exactly what changed.
TEST_F(Check, UnchangedCheckRewritesNothing) {
    publish(simple_manifest(4));
    for (const auto& file :
         {std::pair{"Brelix.exe", "game"}, {"Data/common.pak", "common data"}, {"Data/en.pak", "english"}}) {
        write_file(game() / file.first, file.second);
    }
    auto app = start();
    ASSERT_EQ(check_plan(app).value(), plan_of(4, 0, 0));

    struct Stamp {
        ino_t inode;
        struct timespec modified;
    };
    const auto stamp = [&](const char* name) {
        struct stat info {};
        EXPECT_EQ(::stat((launcher.path() / name).c_str(), &info), 0) << name;
        return Stamp{info.st_ino, info.st_mtim};
    };
    const auto same = [](const Stamp& a, const Stamp& b) {
        return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    };
    const char* names[] = {"manifest.json", "manifest.sig", "launcher.json"};
    std::vector<Stamp> before;
    for (const char* name : names) before.push_back(stamp(name));
    const std::string saved_text = file_text(launcher.path() / "launcher.json");

    // Twice, and once from a fresh start whose first save reads the file in.
    ASSERT_EQ(check_plan(app).value(), plan_of(4, 0, 0));
    ASSERT_EQ(check_plan(start()).value(), plan_of(4, 0, 0));
    for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_TRUE(same(stamp(names[i]), before[i])) << names[i];
    EXPECT_EQ(file_text(launcher.path() / "launcher.json"), saved_text);

    // A new serial: the pair follows the server; launcher.json, with nothing new in it, stays.
    Manifest next = simple_manifest(5);
    next.files.push_back(entry("Data/new.pak", "new"));
    publish(next);
    ASSERT_EQ(check_plan(app).value(), plan_of(5, 1, 3));
    EXPECT_EQ(file_text(launcher.path() / "manifest.json"), file_text(store.path() / "manifest.json"));
    EXPECT_EQ(file_text(launcher.path() / "manifest.sig"), file_text(store.path() / "manifest.sig"));
    EXPECT_FALSE(same(stamp("manifest.json"), before[0]));
    EXPECT_TRUE(same(stamp("launcher.json"), before[2]));

    // A damaged launcher.json with nothing new to record is written whole again.
    write_file(launcher.path() / "launcher.json", "{");
    ASSERT_EQ(check_plan(app).value(), plan_of(5, 1, 3));
    EXPECT_EQ(file_text(launcher.path() / "launcher.json"), saved_text);
}

// An idle check asks for the pair only if it changed (nginx's validators) and goes on with the
// kept manifest; so does a fresh start, whose kept pair is restored for it. A pair kept by another
// process since (the validators beside it name that pair, not this process's) is fetched whole.
TEST_F(Check, AnUnchangedPairIsNotFetchedAgain) {
    publish(simple_manifest(3));
    auto app = start();
    ASSERT_EQ(check_plan(app).value(), plan_of(3, 3, 4 + 11 + 7));
    const auto statuses_since = [&](std::size_t from) {
        const auto log = nginx.access_log();
        std::vector<std::string> statuses;
        for (std::size_t i = from; i < log.size(); ++i) {
            const auto quote = log[i].find("\" ");
            statuses.push_back(log[i].substr(quote + 2, 3));
        }
        return statuses;
    };
    std::size_t seen = nginx.access_log().size();
    EXPECT_EQ(check_plan(app).value(), plan_of(3, 3, 4 + 11 + 7));
    EXPECT_EQ(statuses_since(seen), (std::vector<std::string>{"304", "304"}));
    seen = nginx.access_log().size();
    EXPECT_EQ(check_plan(start()).value(), plan_of(3, 3, 4 + 11 + 7));
    EXPECT_EQ(statuses_since(seen), (std::vector<std::string>{"304", "304"}));

    auto other = start();  // a second launcher process on the folder
    publish(simple_manifest(4));
    ASSERT_EQ(check_plan(other).value(), plan_of(4, 3, 4 + 11 + 7));
    seen = nginx.access_log().size();
    EXPECT_EQ(check_plan(app).value(), plan_of(4, 3, 4 + 11 + 7));
    EXPECT_EQ(statuses_since(seen), (std::vector<std::string>{"304", "304", "200", "200"}));
    EXPECT_EQ(kept_manifest(*app)->serial, 4u);
}

// The plan says how much of what is to fetch is large files with a version on disk (in any
// spelling), which chunk reuse may take from there; get_bytes stays the whole amount.
TEST_F(Check, LargeFilesWithAVersionOnDiskAreNamedReusable) {
    const std::string big(2'000'000, 'n'), other(1'500'000, 'o');
    Manifest manifest = simple_manifest(2);
    manifest.files.push_back(entry("Data/big.pak", big));
    manifest.files.push_back(entry("Data/other.pak", other));
    publish(manifest);
    write_file(game() / "DATA/Big.pak", std::string(1'900'000, 'x'));  // an older version
    auto app = start();
    auto plan = check_plan(app);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->get_bytes, 4 + 11 + 7 + big.size() + other.size());
    EXPECT_EQ(plan->reusable_bytes, big.size());
    EXPECT_THAT(run(app, "check", R"({"repair":false})").body, ::testing::EndsWith(",\"reusable_bytes\":2000000}"));
    fs::remove_all(game());
    EXPECT_THAT(run(app, "check", R"({"repair":false})").body, ::testing::EndsWith("\"offline\":false}"));
}

TEST_F(Check, LauncherUpdateFollowsTheOwnDigest) {
    write_file(launcher.path() / "brelix-launcher", "launcher build 1");
    Manifest manifest = simple_manifest(1);
    publish(manifest);
    auto app = start();
    EXPECT_FALSE(check_plan(app)->launcher_update);
    manifest.launcher = brelix::common::Launcher{"1.0.4", brelix::test::sha256_hex("launcher build 1"), 16};
    publish(manifest);
    EXPECT_FALSE(check_plan(app)->launcher_update);
    manifest.launcher->h = brelix::test::sha256_hex("launcher build 2");
    publish(manifest);
    auto plan = check_plan(app);
    EXPECT_TRUE(plan->launcher_update);
    EXPECT_EQ(plan->get_files, 3u);  // the plan still carries the full verification
}

TEST(VerifyFiles, LanguageEntriesReplaceCommonOnesAndSwitchingDeletesTheOldLanguage) {
    TempDir game;
    Manifest manifest;
    manifest.format = 1;
    manifest.files = {entry("Data/Text.pak", "common text"), entry("Data/shared.pak", "shared"),
                      entry("Config.ini", "defaults", true)};
    manifest.langs = {
        Lang{"en", "English", {entry("data/text.PAK", "english text"), entry("Voice/en.pak", "en voice")}},
        Lang{"th_th", "ไทย", {entry("Voice/th.pak", "th voice")}}};
    write_file(game.path() / "Config.ini", "player's own settings");  // once: left alone, wrong size or not

    Saved saved;
    saved.lang = "th_th";
    saved.files["voice/en.pak"] = Rec{"x", 1, 0};
    saved.files["data/text.pak"] = Rec{"x", 1, 0};
    saved.files["mods/own.pak"] = Rec{"x", 1, 0};  // named by no list: left alone
    auto result = verify_files(manifest, saved, game.path(), false, nullptr);
    std::vector<std::string> fetched;
    for (const auto& file : result.fetch) fetched.push_back(file.p);
    EXPECT_THAT(fetched, ::testing::ElementsAre("Data/Text.pak", "Data/shared.pak", "Voice/th.pak"));
    EXPECT_THAT(result.remove, ::testing::ElementsAre("voice/en.pak"));

    saved.lang = "en";  // the language's entry takes the common one's place; its record stays
    result = verify_files(manifest, saved, game.path(), false, nullptr);
    fetched.clear();
    for (const auto& file : result.fetch) fetched.push_back(file.p);
    EXPECT_THAT(fetched, ::testing::ElementsAre("Data/shared.pak", "data/text.PAK", "Voice/en.pak"));
    EXPECT_TRUE(result.remove.empty());

    fs::remove(game.path() / "Config.ini");
    result = verify_files(manifest, saved, game.path(), false, nullptr);
    ASSERT_EQ(result.fetch.size(), 4u);
    EXPECT_EQ(result.fetch[1].p, "Config.ini");

    // Every wanted file has a record: the other language's record is still found among them.
    saved.lang = "th_th";
    saved.files.erase("mods/own.pak");
    for (const char* key : {"data/shared.pak", "config.ini", "voice/th.pak"}) saved.files[key] = Rec{"x", 1, 0};
    result = verify_files(manifest, saved, game.path(), false, nullptr);
    EXPECT_THAT(result.remove, ::testing::ElementsAre("voice/en.pak"));
}

TEST(VerifyFiles, SendsAnEventEvery200FilesAndBeforeEachLargeFile) {
    TempDir game;
    Manifest manifest;
    manifest.format = 1;
    for (int i = 0; i < 450; ++i) manifest.files.push_back(entry("f" + std::to_string(i), "x"));
    manifest.files[5].s = 60u << 20;
    manifest.langs = {Lang{"en", "English", {}}};
    std::vector<Progress> events;
    verify_files(manifest, Saved{}, game.path(), false, [&](const Progress& progress) { events.push_back(progress); });
    const std::uint64_t total = 449 + (60u << 20);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], (Progress{"verify", 0, total, 0, 450, "f0"}));
    EXPECT_EQ(events[1], (Progress{"verify", 5, total, 5, 450, "f5"}));
    EXPECT_EQ(events[2], (Progress{"verify", 199 + (60u << 20), total, 200, 450, "f200"}));
    EXPECT_EQ(events[3].files_done, 400u);

    manifest.files.clear();
    events.clear();
    auto result = verify_files(manifest, Saved{}, game.path(), false, [&](const Progress& p) { events.push_back(p); });
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(result.fetch.empty());
}

// Files are looked up relative to their open folder; the answer must be the one a look-up by full
// path gives: links followed (to files and to folders), anything but a regular file fetched, a
// folder that may be passed but not listed passed, and the walk going back to a folder it left.
TEST(VerifyFiles, LooksFilesUpAsByTheirFullPath) {
    TempDir game;
    const fs::path root = game.path();
    struct Case {
        const char* p;
        bool fetched;
    };
    const Case cases[] = {
        {"top.pak", false},           {"Data/x/deep.pak", false},
        {"Data/other.pak", false},    {"Data/x/deep2.pak", false},  // back in a folder left before
        {"Data/x/missing.pak", true}, {"Linked/in.pak", false},     // Linked is a link to the folder Real
        {"file.lnk", false},                                        // a link to a regular file
        {"dangling.lnk", true},                                     // a link to nothing
        {"Data/folder.pak", true},                                  // a folder
        {"top.pak/inside.pak", true},                               // below a regular file
        {"Gone/any.pak", true},                                     // below a folder that is not there
        {"Pass/only.pak", false},                                   // below a folder that may be passed, not listed
    };
    for (const char* p : {"top.pak", "Data/x/deep.pak", "Data/other.pak", "Data/x/deep2.pak", "Real/in.pak",
                          "target.pak", "Pass/only.pak"})
        write_file(root / p, "content");
    fs::create_directory_symlink("Real", root / "Linked");
    fs::create_symlink("target.pak", root / "file.lnk");
    fs::create_symlink("nowhere.pak", root / "dangling.lnk");
    fs::create_directories(root / "Data/folder.pak");
    fs::permissions(root / "Pass", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);

    Manifest manifest;
    manifest.format = 1;
    manifest.langs = {Lang{"en", "English", {}}};
    Saved saved;
    saved.lang = "en";
    for (const auto& c : cases) {
        // Records that vouch for every file that is there: nothing is hashed, so the answer is the
        // look-up's alone (a wrong digest would make any hashed file a fetch).
        manifest.files.push_back(FileEntry{c.p, std::string(64, 'a'), 7, false});
        auto info = brelix::app::platform::file_info(game_path(root, c.p));
        saved.files[brelix::common::to_lower(c.p)] = Rec{std::string(64, 'a'), 7, info ? info->modified : 0};
    }
    for (unsigned workers : {1u, 2u}) {
        auto result = verify_files(manifest, saved, root, false, nullptr, workers);
        std::vector<std::string> fetched, expected;
        for (const auto& file : result.fetch) fetched.push_back(file.p);
        for (const auto& c : cases)
            if (c.fetched) expected.push_back(c.p);
        EXPECT_EQ(fetched, expected) << workers << " workers";
        EXPECT_TRUE(result.confirmed.empty());
    }
    fs::permissions(root / "Pass", fs::perms::owner_all);  // so the folder can be removed
}

}  // namespace

namespace {

TEST(KeptManifest, RestoredOnlyWhileThePairStillVerifies) {
    const std::string bytes = brelix::common::write_manifest(simple_manifest(4));
    const std::string signature = brelix::test::sign_with_test_key(bytes);  // ends with a line feed
    struct Case {
        const char* name;
        std::string manifest;
        std::optional<std::string> signature;
        bool restored;
    };
    std::string altered = bytes;
    altered[altered.find("\"serial\": 4")] = ' ';
    const Case cases[] = {
        {"the pair as kept", bytes, signature, true},
        {"signature missing", bytes, std::nullopt, false},
        {"manifest altered by one byte", altered, signature, false},
        {"signature not UTF-8", bytes, std::string("\xff"), false},
    };
    for (const auto& c : cases) {
        TempDir launcher;
        write_file(launcher.path() / "manifest.json", c.manifest);
        if (c.signature) write_file(launcher.path() / "manifest.sig", *c.signature);
        auto kept = restore_manifest(launcher.path(), brelix::test::test_manifest_key_hex());
        EXPECT_EQ(kept != nullptr, c.restored) << c.name;
        if (kept) {
            EXPECT_EQ(kept->serial, 4u) << c.name;
        }
        // A pair that fails stays on disk until the next accepted check replaces it.
        EXPECT_EQ(read_file(launcher.path() / "manifest.json").value(), c.manifest) << c.name;
    }
}

}  // namespace
