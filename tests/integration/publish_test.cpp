// The operator's tool, run as the real executable on real folders.

#include <brelix/chunks.hpp>
#include <brelix/digest.hpp>
#include <brelix/manifest.hpp>

#include "publish/compress.hpp"
#include "sha256_hex.hpp"
#include "test_manifest.hpp"
#include "test_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brelix::common::object_path;
using brelix::common::read_manifest;
using brelix::test::sha256_hex;

const fs::path tool = BRELIX_BINARY_DIR "/tools/publish/brelix-publish";
const fs::path test_key = BRELIX_SOURCE_DIR "/tests/support/test-manifest-key.pem";

using ToolRun = brelix::test::Ran;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class Publish : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / ("brelix-publish-" + std::to_string(::getpid()) + "-" + test->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        store_ = root_ / "store";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the tool without a shell; standard output and error land in files of the test folder.
    ToolRun run(const std::vector<std::string>& args) {
        std::vector<std::string> command{tool.string()};
        command.insert(command.end(), args.begin(), args.end());
        return brelix::test::run_captured(command, root_);
    }

    // A small game: common files (one of them player settings), two languages, a launcher build.
    void make_game() {
        write_file(root_ / "game/Brelix.exe", "game executable");
        write_file(root_ / "game/Data/common.pak", "shared data");
        write_file(root_ / "game/Data/copy.pak", "shared data");  // same content: one object
        write_file(root_ / "game/settings.ini", "volume=3");
        write_file(root_ / "en/Data/lang.pak", "english");
        write_file(root_ / "de/Data/lang.pak", "deutsch");
        write_file(root_ / "de/Daten/Übung.txt", "grüße");
        write_file(root_ / "launcher", "launcher build 2");
    }

    std::vector<std::string> build_args() {
        return {"build",
                "--game",
                (root_ / "game").string(),
                "--store",
                store_.string(),
                "--lang",
                "en=English=" + (root_ / "en").string(),
                "--lang",
                "de=Deutsch=" + (root_ / "de").string(),
                "--once",
                "settings.ini",
                "--launcher",
                (root_ / "launcher").string(),
                "--launcher-version",
                "2.0",
                "--key",
                test_key.string()};
    }

    std::string content_of(const brelix::common::Manifest& manifest, const std::string& p) {
        for (const auto& entry : manifest.files) {
            if (entry.p == p) return read_file(store_ / object_path(entry.h));
        }
        return "(absent)";
    }

    fs::path root_, store_;
};

TEST_F(Publish, RoundTripGivesBackWhatTheCommandLineSaid) {
    make_game();
    std::vector<std::string> args = build_args();
    args.insert(args.end(), {"--serial", "5"});
    ToolRun built = run(args);
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");  // no progress line off a terminal

    ToolRun verified = run({"verify", "--pubkey", brelix::test::test_manifest_key_hex(), store_.string(), "--objects"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "ok: serial 5, 4 common files, 2 languages\n");

    const std::string bytes = read_file(store_ / "manifest.json");
    EXPECT_EQ(read_file(store_ / "history/5.json"), bytes);
    auto manifest = read_manifest(bytes);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->serial, 5u);
    using brelix::common::FileEntry;
    const std::vector<FileEntry> common_files = {
        {"Brelix.exe", sha256_hex("game executable"), 15, false},
        {"Data/common.pak", sha256_hex("shared data"), 11, false},
        {"Data/copy.pak", sha256_hex("shared data"), 11, false},
        {"settings.ini", sha256_hex("volume=3"), 8, true},
    };
    EXPECT_EQ(manifest->files, common_files);
    ASSERT_EQ(manifest->langs.size(), 2u);
    EXPECT_EQ(manifest->langs[0].code, "en");
    EXPECT_EQ(manifest->langs[0].name, "English");
    EXPECT_EQ(manifest->langs[0].files, (std::vector<FileEntry>{{"Data/lang.pak", sha256_hex("english"), 7, false}}));
    EXPECT_EQ(manifest->langs[1].code, "de");
    EXPECT_EQ(manifest->langs[1].files, (std::vector<FileEntry>{{"Data/lang.pak", sha256_hex("deutsch"), 7, false},
                                                                {"Daten/Übung.txt", sha256_hex("grüße"), 7, false}}));
    ASSERT_TRUE(manifest->launcher);
    EXPECT_EQ(*manifest->launcher, (brelix::common::Launcher{"2.0", sha256_hex("launcher build 2"), 16}));
    EXPECT_EQ(read_file(store_ / object_path(manifest->launcher->h)), "launcher build 2");
    EXPECT_EQ(content_of(*manifest, "Data/copy.pak"), "shared data");

    // Building again: the serial grows by one, every object is already there, a lower serial is refused.
    // The pair and its compressed copy each get a later second than before (web servers' validators
    // are made from it), however quickly the builds follow each other.
    const auto time_of = [&](const char* name) {
        return std::chrono::floor<std::chrono::seconds>(fs::last_write_time(store_ / name));
    };
    const auto before = {time_of("manifest.json"), time_of("manifest.sig"), time_of("manifest.json.gz")};
    ToolRun again = run(build_args());
    ASSERT_EQ(again.status, 0) << again.err;
    auto earlier = before.begin();
    for (const char* name : {"manifest.json", "manifest.sig", "manifest.json.gz"})
        EXPECT_GT(time_of(name), *earlier++) << name;
    EXPECT_EQ(brelix::publish::gzip_decompress(read_file(store_ / "manifest.json.gz"), 1 << 20).value(),
              read_file(store_ / "manifest.json"));
    // A compressed copy left from another build is named by verify: servers would serve it instead.
    const std::string current_copy = read_file(store_ / "manifest.json.gz");
    write_file(store_ / "manifest.json.gz", brelix::publish::gzip_compress(bytes).value());
    ToolRun stale = run({"verify", "--pubkey", brelix::test::test_manifest_key_hex(), store_.string()});
    EXPECT_EQ(stale.status, 1);
    EXPECT_THAT(stale.err, ::testing::HasSubstr("manifest.json.gz: does not hold manifest.json"));
    write_file(store_ / "manifest.json.gz", current_copy);
    EXPECT_NE(again.out.find("0 objects written, 7 already present"), std::string::npos) << again.out;
    auto next = read_manifest(read_file(store_ / "manifest.json"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->serial, 6u);
    EXPECT_TRUE(fs::exists(store_ / "history/6.json"));

    args = build_args();
    args.insert(args.end(), {"--serial", "4"});
    ToolRun lower = run(args);
    EXPECT_EQ(lower.status, 1);
    EXPECT_EQ(lower.err, "brelix-publish: serial 4 is below the store's serial 6\n");
}

TEST_F(Publish, VerifyObjectsNamesTheFirstBadObject) {
    make_game();
    ASSERT_EQ(run(build_args()).status, 0);
    auto manifest = read_manifest(read_file(store_ / "manifest.json"));
    ASSERT_TRUE(manifest);
    const auto& entry = manifest->files[1];  // Data/common.pak, whose object Data/copy.pak shares
    const fs::path object = store_ / object_path(entry.h);
    const std::string good = read_file(object);
    const std::string name = "Data/common.pak: " + object_path(entry.h) + ": ";

    struct Damage {
        std::string what, content, expected;
    };
    const Damage damages[] = {
        {"one byte changed", "shared dat4", name + "digest does not match"},
        {"cut short", "shared", name + "6 bytes, expected 11"},
        {"missing", "", name + "No such file or directory"},
    };
    for (const Damage& damage : damages) {
        fs::remove(object);
        if (damage.what != "missing") write_file(object, damage.content);
        ToolRun verified =
            run({"verify", "--pubkey", brelix::test::test_manifest_key_hex(), store_.string(), "--objects"});
        EXPECT_EQ(verified.status, 1) << damage.what;
        EXPECT_EQ(verified.err, "brelix-publish: " + damage.expected + "\n") << damage.what;
        EXPECT_EQ(verified.out, "") << damage.what;

        // Without --objects only the pair is checked.
        ToolRun pair_only = run({"verify", "--pubkey", brelix::test::test_manifest_key_hex(), store_.string()});
        EXPECT_EQ(pair_only.status, 0) << damage.what;
    }

    // A later build puts the right content back.
    ToolRun rebuilt = run(build_args());
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(read_file(object), good);
}

TEST_F(Publish, GameTheLauncherWouldRefuseStopsBuildBeforeItWrites) {
    struct Refused {
        std::vector<std::string> files;  // under the common folder
        std::string lang;                // the --lang value's CODE=NAME part
        std::string expected;
    };
    const Refused cases[] = {
        {{"ok.txt", "c:/x"}, "en=English", "bad character in \"c:/x\""},
        {{"Data/readme."}, "en=English", "trailing dot or space in \"Data/readme.\""},
        {{"Data/CON.txt"}, "en=English", "reserved name in \"Data/CON.txt\""},
        {{"ok.txt", ".Brelix-Tmp/left.part"}, "en=English", "reserved name in \".Brelix-Tmp/left.part\""},
        {{"Data/A.pak", "data/a.pak"}, "en=English", "files: data/a.pak listed twice"},
        {{std::string(197, 'x') + "/abc"}, "en=English", "bad path length: \"" + std::string(197, 'x') + "/abc\""},
        {{"ok.txt"}, "EN=English", "bad language code \"EN\""},
        {{"ok.txt"}, "en=" + std::string(41, 'n'), "bad language name"},
    };
    for (const Refused& refused : cases) {
        fs::remove_all(root_ / "game");
        for (const std::string& file : refused.files) write_file(root_ / "game" / file, "x");
        fs::create_directories(root_ / "lang");
        ToolRun built = run({"build", "--game", (root_ / "game").string(), "--store", store_.string(), "--lang",
                             refused.lang + "=" + (root_ / "lang").string(), "--key", test_key.string()});
        EXPECT_EQ(built.status, 1) << refused.expected;
        EXPECT_EQ(built.err, "brelix-publish: " + refused.expected + "\n");
        EXPECT_FALSE(fs::exists(store_)) << refused.expected;
    }

    // No language at all is the launcher's "no languages".
    ToolRun none = run({"build", "--game", (root_ / "game").string(), "--store", store_.string(), "--unsigned"});
    EXPECT_EQ(none.err, "brelix-publish: no languages\n");
    EXPECT_FALSE(fs::exists(store_));
}

TEST_F(Publish, KeysSignAndVerify) {
    const fs::path key = root_ / "signing.pem";
    ToolRun made = run({"keygen", key.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(made.out.size(), 65u);
    EXPECT_EQ((fs::status(key).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(run({"pubkey", key.string()}).out, made.out);
    EXPECT_NE(read_file(key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    ToolRun again = run({"keygen", key.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "brelix-publish: " + key.string() + ": File exists\n");

    // The key kept by tests/support was made with openssl genpkey.
    EXPECT_EQ(run({"pubkey", test_key.string()}).out, brelix::test::test_manifest_key_hex() + "\n");

    // Built unsigned here, signed "elsewhere" with the new key.
    make_game();
    write_file(store_ / "manifest.sig", "stale");
    std::vector<std::string> args = build_args();
    args.resize(args.size() - 2);
    args.push_back("--unsigned");
    ToolRun built = run(args);
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_FALSE(fs::exists(store_ / "manifest.sig"));

    const std::string public_hex = made.out.substr(0, 64);
    const fs::path manifest = store_ / "manifest.json";
    ASSERT_EQ(run({"sign", "--key", key.string(), manifest.string()}).status, 0);
    ToolRun verified = run({"verify", "--pubkey", public_hex, manifest.string(), "--objects"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "ok: serial 1, 4 common files, 2 languages\n");

    ToolRun other_key = run({"verify", "--pubkey", brelix::test::test_manifest_key_hex(), store_.string()});
    EXPECT_EQ(other_key.status, 1);
    EXPECT_EQ(other_key.err, "brelix-publish: manifest signature does not match\n");

    write_file(store_ / "manifest.sig", "\xff\xfe");
    EXPECT_EQ(run({"verify", "--pubkey", public_hex, store_.string()}).err, "brelix-publish: bad signature\n");

    write_file(root_ / "bad.json", "{\"format\": 2}");
    ToolRun refused = run({"sign", "--key", key.string(), (root_ / "bad.json").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("missing field `serial`"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(root_ / "manifest.sig"));
}

TEST_F(Publish, HelpAndUsageErrors) {
    ToolRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"keygen", "pubkey", "build", "sign", "verify", "gc"}) {
        EXPECT_NE(help.out.find(std::string("  ") + command), std::string::npos) << command;
        ToolRun command_help = run({command, "--help"});
        EXPECT_EQ(command_help.status, 0) << command;
        EXPECT_EQ(command_help.out.rfind(std::string("usage: brelix-publish ") + command, 0), 0u) << command;
    }

    struct Misuse {
        std::vector<std::string> args;
        std::string expected;
    };
    const Misuse misuses[] = {
        {{}, ""},
        {{"publish"}, "brelix-publish: unknown command publish (see brelix-publish --help)\n"},
        {{"build", "--game", "g", "--store", "s"}, "brelix-publish: build needs either --key KEYFILE or --unsigned\n"},
        {{"build", "--game", "g", "--store", "s", "--unsigned", "--launcher", "x"},
         "brelix-publish: --launcher and --launcher-version go together\n"},
        {{"build", "--game", "g", "--store", "s", "--unsigned", "--serial", "-1"},
         "brelix-publish: --serial -1: not a whole number from 0 to 18446744073709551615\n"},
        {{"build", "--colour"},
         "brelix-publish: unknown option --colour for build (see brelix-publish build --help)\n"},
        {{"verify", "--pubkey", "abc", "store"}, "brelix-publish: --pubkey: public key is hex: bad hex\n"},
        {{"sign", "--key"}, "brelix-publish: --key needs a value\n"},
    };
    for (const Misuse& misuse : misuses) {
        ToolRun ran = run(misuse.args);
        EXPECT_EQ(ran.status, 1) << misuse.expected;
        if (!misuse.expected.empty()) {
            EXPECT_EQ(ran.err, misuse.expected);
        }
    }
}

}  // namespace

namespace {

// Three builds in one store, each changing a little: what only older builds name goes first.
class PublishGc : public Publish {
protected:
    struct Build {
        std::string exe, english, launcher;
        bool new_file = false;
    };

    void publish_three_builds() {
        const Build builds[] = {
            {"exe 1", "english 1", "launcher 1"},
            {"exe 2", "english 1", "launcher 2"},
            {"exe 3", "english 3", "launcher 2", true},
        };
        for (const Build& build : builds) {
            fs::remove_all(root_ / "game");
            fs::remove_all(root_ / "en");
            write_file(root_ / "game/Brelix.exe", build.exe);
            write_file(root_ / "game/Data/shared.pak", "shared");
            if (build.new_file) write_file(root_ / "game/Data/new.pak", "new in 3");
            write_file(root_ / "en/Data/en.pak", build.english);
            write_file(root_ / "launcher", build.launcher);
            ToolRun built = run({"build", "--game", (root_ / "game").string(), "--store", store_.string(), "--lang",
                                 "en=English=" + (root_ / "en").string(), "--launcher", (root_ / "launcher").string(),
                                 "--launcher-version", build.launcher, "--key", test_key.string()});
            ASSERT_EQ(built.status, 0) << built.err;
        }
        // Not objects or history: gc leaves them alone.
        write_file(store_ / "o/ab/.upload-in-progress", "x");
        write_file(store_ / "history/README", "x");
    }

    std::set<std::string> store_files() {
        std::set<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(store_)) {
            if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(store_).string());
        }
        return files;
    }

    static std::string object_of(const std::string& content) { return object_path(sha256_hex(content)); }
};

TEST_F(PublishGc, RemovesExactlyWhatNoKeptManifestNames) {
    struct Case {
        std::string what;
        std::string keep;
        std::vector<std::string> before;   // history files removed by hand first
        std::vector<std::string> removed;  // in the order printed: objects by path, history newest first
        std::string kept;
    };
    auto objects = [](std::vector<std::string> contents) {
        std::vector<std::string> paths;
        for (const std::string& content : contents) paths.push_back(object_of(content));
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    auto plus = [](std::vector<std::string> list, std::initializer_list<std::string> more) {
        list.insert(list.end(), more);
        return list;
    };
    const Case cases[] = {
        {"keep 2", "2", {}, plus(objects({"exe 1", "launcher 1"}), {"history/1.json"}), "3, 2"},
        {"keep 1",
         "1",
         {},
         plus(objects({"exe 1", "launcher 1", "exe 2", "english 1"}), {"history/2.json", "history/1.json"}),
         "3"},
        {"keep more than there are", "9", {}, {}, "3, 2, 1"},
        // Build 3's history is gone: the newest history left is 2, and manifest.json (3) is kept whole.
        {"current manifest beyond the kept history",
         "1",
         {"history/3.json"},
         plus(objects({"exe 1", "launcher 1"}), {"history/1.json"}),
         "3, 2"},
    };
    for (const Case& c : cases) {
        fs::remove_all(store_);
        publish_three_builds();
        for (const std::string& file : c.before) fs::remove(store_ / file);
        const std::set<std::string> before = store_files();

        std::string expected;
        std::uintmax_t freed = 0;
        std::size_t object_count = 0;
        for (const std::string& file : c.removed) {
            const std::uintmax_t size = fs::file_size(store_ / file);
            expected += "removed " + file + " (" + std::to_string(size) + " bytes)\n";
            freed += size;
            object_count += file.starts_with("o/");
        }
        const std::size_t history_count = c.removed.size() - object_count;
        expected += "removed " + std::to_string(object_count) + (object_count == 1 ? " object" : " objects") + " and " +
                    std::to_string(history_count) + (history_count == 1 ? " history file" : " history files") + ", " +
                    std::to_string(freed) + " bytes freed; kept serials " + c.kept + "\n";

        ToolRun dry = run({"gc", "--store", store_.string(), "--keep", c.keep, "--dry-run"});
        ASSERT_EQ(dry.status, 0) << c.what << ": " << dry.err;
        EXPECT_EQ(store_files(), before) << c.what;
        std::string said = replace_all(replace_all(expected, "removed", "would remove"), " bytes freed;", " bytes;");
        EXPECT_EQ(dry.out, said) << c.what;

        ToolRun gc = run({"gc", "--store", store_.string(), "--keep", c.keep});
        ASSERT_EQ(gc.status, 0) << c.what << ": " << gc.err;
        EXPECT_EQ(gc.out, expected) << c.what;
        std::set<std::string> left = before;
        for (const std::string& file : c.removed) left.erase(file);
        EXPECT_EQ(store_files(), left) << c.what;

        ToolRun verified =
            run({"verify", "--pubkey", brelix::test::test_manifest_key_hex(), store_.string(), "--objects"});
        EXPECT_EQ(verified.status, 0) << c.what << ": " << verified.err;
    }
}

TEST_F(PublishGc, UnreadableKeptManifestRemovesNothing) {
    publish_three_builds();
    // Beyond --keep a history file is only removed, never read.
    write_file(store_ / "history/1.json", "not a manifest");
    write_file(store_ / "history/2.json", "{}");
    const std::set<std::string> before = store_files();
    ToolRun gc = run({"gc", "--store", store_.string(), "--keep", "2"});
    EXPECT_EQ(gc.status, 1);
    EXPECT_EQ(gc.err.rfind("brelix-publish: " + (store_ / "history/2.json").string() + ": manifest: ", 0), 0u)
        << gc.err;
    EXPECT_EQ(store_files(), before);

    struct Misuse {
        std::vector<std::string> args;
        std::string expected;
    };
    const Misuse misuses[] = {
        {{"gc", "--store", store_.string()}, "gc needs --store DIR and --keep N"},
        {{"gc", "--store", store_.string(), "--keep", "0"}, "--keep 0: not a whole number from 1"},
        {{"gc", "--store", store_.string(), "--keep", "two"}, "--keep two: not a whole number from 1"},
        // Not a store: no manifest.json, nothing touched.
        {{"gc", "--store", (root_ / "game").string(), "--keep", "1"},
         (root_ / "game/manifest.json").string() + ": No such file or directory"},
    };
    for (const Misuse& misuse : misuses) {
        ToolRun ran = run(misuse.args);
        EXPECT_EQ(ran.status, 1) << misuse.expected;
        EXPECT_EQ(ran.err, "brelix-publish: " + misuse.expected + "\n");
    }
    EXPECT_EQ(store_files(), before);
}

}  // namespace

namespace {

std::string pseudo_random(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (auto& byte : bytes) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = static_cast<char>(state >> 56);
    }
    return bytes;
}

TEST_F(Publish, ChunkIndexesGoBesideLargeObjectsAndWithThemInGc) {
    const std::size_t threshold = brelix::common::chunk_index_threshold;
    const std::string big = pseudo_random(threshold + 300'000, 1);
    write_file(root_ / "game/Data/big.pak", big);
    write_file(root_ / "game/Data/edge.pak", pseudo_random(threshold, 2));
    write_file(root_ / "game/Data/small.pak", pseudo_random(threshold - 1, 3));
    write_file(root_ / "en/Data/en.pak", "english");
    const std::vector<std::string> args = {"build",
                                           "--game",
                                           (root_ / "game").string(),
                                           "--store",
                                           store_.string(),
                                           "--lang",
                                           "en=English=" + (root_ / "en").string(),
                                           "--key",
                                           test_key.string()};
    ToolRun built = run(args);
    ASSERT_EQ(built.status, 0) << built.err;

    const std::string index_of_big = object_path(sha256_hex(big)) + ".chunks";
    auto index = brelix::common::read_chunk_index(read_file(store_ / index_of_big), big.size(), sha256_hex(big));
    ASSERT_TRUE(index) << index.error();
    EXPECT_GT(index->chunks.size(), 10u);
    EXPECT_TRUE(fs::exists(store_ / (object_path(sha256_hex(pseudo_random(threshold, 2))) + ".chunks")));
    EXPECT_FALSE(fs::exists(store_ / (object_path(sha256_hex(pseudo_random(threshold - 1, 3))) + ".chunks")));

    // Written once: a second build leaves a valid index as it is, and replaces a damaged one.
    struct stat first {};
    ASSERT_EQ(::stat((store_ / index_of_big).c_str(), &first), 0);
    ASSERT_EQ(run(args).status, 0);
    struct stat second {};
    ASSERT_EQ(::stat((store_ / index_of_big).c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    const std::string good = read_file(store_ / index_of_big);

    const auto verify = [&] {
        return run({"verify", "--pubkey", brelix::test::test_manifest_key_hex(), store_.string(), "--objects"});
    };
    std::string lying = good;
    lying[lying.size() - 1] ^= 1;  // the last chunk's hash
    const struct {
        std::string what, content, expected;
    } damages[] = {
        {"a chunk hash changed", lying, "Data/big.pak: " + index_of_big + ": does not match its object"},
        {"cut short", good.substr(0, 100), "Data/big.pak: " + index_of_big + ": does not match its object"},
    };
    for (const auto& damage : damages) {
        write_file(store_ / index_of_big, damage.content);
        ToolRun verified = verify();
        EXPECT_EQ(verified.status, 1) << damage.what;
        EXPECT_EQ(verified.err, "brelix-publish: " + damage.expected + "\n") << damage.what;
    }
    // The cut-short index does not read as the object's: the next build writes it anew.
    ASSERT_EQ(run(args).status, 0);
    EXPECT_EQ(read_file(store_ / index_of_big), good);
    // An index is optional: a store without one verifies (launchers fetch such objects whole).
    fs::remove(store_ / index_of_big);
    EXPECT_EQ(verify().status, 0);
    ASSERT_EQ(run(args).status, 0);
    EXPECT_EQ(verify().status, 0);

    // The big file changes; once no kept build names the old object, gc takes its index too.
    write_file(root_ / "game/Data/big.pak", pseudo_random(threshold + 300'000, 4));
    ASSERT_EQ(run(args).status, 0);
    ToolRun gc = run({"gc", "--store", store_.string(), "--keep", "1"});
    ASSERT_EQ(gc.status, 0) << gc.err;
    EXPECT_NE(gc.out.find("removed " + index_of_big + " ("), std::string::npos) << gc.out;
    EXPECT_FALSE(fs::exists(store_ / object_path(sha256_hex(big))));
    EXPECT_FALSE(fs::exists(store_ / index_of_big));
    EXPECT_TRUE(fs::exists(store_ / (object_path(sha256_hex(pseudo_random(threshold + 300'000, 4))) + ".chunks")));
    EXPECT_EQ(verify().status, 0);
}

}  // namespace

// A build announced ahead of its release: the pre-load pair beside an untouched manifest pair, a
// serial that must rise, gc keeping what it names, and release making it current in the order
// launchers read the files.
TEST_F(Publish, PreloadIsAnnouncedSignedVerifiedKeptAndReleased) {
    make_game();
    const std::string key = brelix::test::test_manifest_key_hex();
    ASSERT_EQ(run(build_args()).status, 0);
    const std::string current = read_file(store_ / "manifest.json");
    const auto preload_args = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = build_args();
        args.insert(args.end(), {"--preload", "--release-at", "2027-02-01T18:00Z"});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };

    ToolRun refused = run(preload_args({"--serial", "1"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "brelix-publish: serial 1 does not exceed the store's serial 1: a pre-load must come after the current "
              "build\n");
    ToolRun no_time =
        run({"build", "--game", (root_ / "game").string(), "--store", store_.string(), "--preload", "--unsigned"});
    EXPECT_EQ(no_time.err, "brelix-publish: --preload and --release-at TIME go together\n");
    ToolRun bad_time = run(preload_args({"--release-at", "1 February"}));
    EXPECT_EQ(bad_time.status, 1);
    ToolRun nothing = run({"release", "--store", store_.string(), "--pubkey", key});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.err, "brelix-publish: no pre-load in " + store_.string() +
                               " to release (build one with 'brelix-publish build --preload')\n");

    // Unsigned, then signed apart as on the offline machine: preload.sig beside preload.json.
    write_file(root_ / "game/Data/new.pak", "new in build 2");
    std::vector<std::string> unsigned_args = preload_args({});
    unsigned_args.erase(std::find(unsigned_args.begin(), unsigned_args.end(), "--key"));
    unsigned_args.erase(std::find(unsigned_args.begin(), unsigned_args.end(), test_key.string()));
    unsigned_args.push_back("--unsigned");
    ToolRun announced = run(unsigned_args);
    ASSERT_EQ(announced.status, 0) << announced.err;
    EXPECT_THAT(announced.out, ::testing::StartsWith("pre-load serial 2: "));
    EXPECT_EQ(read_file(store_ / "manifest.json"), current);
    auto preload = read_manifest(read_file(store_ / "preload.json"));
    ASSERT_TRUE(preload) << preload.error();
    EXPECT_EQ(preload->serial, 2u);
    EXPECT_EQ(preload->release_at, "2027-02-01T18:00:00Z");
    EXPECT_FALSE(fs::exists(store_ / "preload.sig"));
    ToolRun unsigned_release = run({"release", "--store", store_.string(), "--pubkey", key});
    EXPECT_EQ(unsigned_release.status, 1);
    EXPECT_EQ(read_file(store_ / "manifest.json"), current) << "released without its signature";
    ASSERT_EQ(run({"sign", "--key", test_key.string(), (store_ / "preload.json").string()}).status, 0);
    ToolRun verified = run({"verify", "--pubkey", key, store_.string(), "--objects"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out,
              "ok: serial 1, 4 common files, 2 languages\n"
              "ok: pre-load serial 2, release at 2027-02-01T18:00:00Z\n");

    // gc keeps the pre-load's objects, and the current build's, whatever --keep says.
    const std::string new_object = object_path(sha256_hex("new in build 2"));
    ToolRun gc = run({"gc", "--store", store_.string(), "--keep", "1"});
    ASSERT_EQ(gc.status, 0) << gc.err;
    EXPECT_TRUE(fs::exists(store_ / new_object));
    EXPECT_THAT(gc.out, ::testing::HasSubstr("kept serials 2, 1"));

    ToolRun not_yet = run({"release", "--store", store_.string(), "--pubkey", key, "--if-due"});
    EXPECT_EQ(not_yet.out, "not yet: release at 2027-02-01T18:00:00Z\n");
    const std::string signature = read_file(store_ / "preload.sig");
    ToolRun released = run({"release", "--store", store_.string(), "--pubkey", key});
    ASSERT_EQ(released.status, 0) << released.err;
    EXPECT_EQ(read_file(store_ / "manifest.json"), read_file(store_ / "history/2.json"));
    EXPECT_EQ(read_file(store_ / "manifest.sig"), signature);
    EXPECT_EQ(brelix::publish::gzip_decompress(read_file(store_ / "manifest.json.gz"), 1 << 20).value(),
              read_file(store_ / "manifest.json"));
    for (const char* gone : {"preload.json", "preload.sig", "preload.json.gz"}) EXPECT_FALSE(fs::exists(store_ / gone));
    EXPECT_EQ(run({"verify", "--pubkey", key, store_.string(), "--objects"}).out,
              "ok: serial 2, 5 common files, 2 languages\n");

    // A build published as current withdraws a pre-load it catches up with.
    ASSERT_EQ(run(preload_args({})).status, 0);
    ToolRun hotfix = run(build_args());
    ASSERT_EQ(hotfix.status, 0) << hotfix.err;
    EXPECT_THAT(hotfix.out, ::testing::HasSubstr("withdrew the pre-load of serial 3"));
    EXPECT_FALSE(fs::exists(store_ / "preload.json"));
}

namespace {

// The expiry `build` wrote, as seconds since 1970.
std::int64_t expiry_of(const fs::path& manifest) {
    return brelix::common::utc_time_seconds(read_manifest(read_file(manifest)).value().expires.value()).value();
}

}  // namespace

TEST_F(Publish, ExpiryIsWrittenRenewedByResignAndNeverInThePast) {
    make_game();
    std::vector<std::string> args = build_args();
    args.insert(args.end(), {"--expires-in", "7d"});
    const std::int64_t before = brelix::common::now_seconds();
    ToolRun built = run(args);
    ASSERT_EQ(built.status, 0) << built.err;
    const std::int64_t expires = expiry_of(store_ / "manifest.json");
    EXPECT_GE(expires, before + 7 * 86400);
    EXPECT_LE(expires, brelix::common::now_seconds() + 7 * 86400);
    const std::string at = brelix::common::utc_time_text(expires);
    EXPECT_THAT(built.out,
                ::testing::HasSubstr("expires at " + at + ": renew it before then with 'brelix-publish resign'"));
    const std::string key = brelix::test::test_manifest_key_hex();
    EXPECT_EQ(run({"verify", "--pubkey", key, store_.string()}).out,
              "ok: serial 1, 4 common files, 2 languages, expires at " + at + "\n");

    // Renewed: the same manifest but for the expiry, with its history, compressed copy and signature.
    const auto first = read_manifest(read_file(store_ / "manifest.json")).value();
    ToolRun resigned =
        run({"resign", "--key", test_key.string(), "--expires-at", "2099-01-01", (store_ / "manifest.json").string()});
    ASSERT_EQ(resigned.status, 0) << resigned.err;
    EXPECT_EQ(resigned.out,
              "serial 1 expires at 2099-01-01T00:00:00Z: upload manifest.json.gz, manifest.json and "
              "manifest.sig\n");
    auto renewed = read_manifest(read_file(store_ / "manifest.json")).value();
    EXPECT_EQ(renewed.expires, "2099-01-01T00:00:00Z");
    renewed.expires = first.expires;
    EXPECT_EQ(renewed, first);
    EXPECT_EQ(read_file(store_ / "history/1.json"), read_file(store_ / "manifest.json"));
    ToolRun verified = run({"verify", "--pubkey", key, store_.string(), "--objects"});
    EXPECT_EQ(verified.status, 0) << verified.err;  // the compressed copy holds the new text too

    // Unsigned, for the offline machine: the old signature goes.
    ASSERT_EQ(run({"resign", "--unsigned", "--expires-in", "90m", (store_ / "manifest.json").string()}).status, 0);
    EXPECT_FALSE(fs::exists(store_ / "manifest.sig"));

    struct Case {
        std::vector<std::string> options;
        std::string err;
    };
    const Case refused[] = {
        {{"--expires-at", "2020-01-01"},
         "--expires-at 2020-01-01: that time has passed; launchers would refuse the manifest"},
        {{"--expires-in", "0m"}, "--expires-in 0m: the manifest would expire at once"},
        {{"--expires-in", "-1d"}, "--expires-in -1d: expected a duration such as 90m, 12h or 7d"},
        {{"--expires-in", "1w"}, "--expires-in 1w: expected a duration such as 90m, 12h or 7d"},
        {{"--expires-in", "3651d"}, "--expires-in 3651d: more than ten years"},
        {{"--expires-in", "1d", "--expires-at", "2099-01-01"}, "--expires-in and --expires-at do not go together"},
    };
    const std::string unchanged = read_file(store_ / "manifest.json");
    for (const Case& c : refused) {
        std::vector<std::string> build = build_args();
        build.insert(build.end(), c.options.begin(), c.options.end());
        ToolRun ran = run(build);
        EXPECT_EQ(ran.status, 1) << c.err;
        EXPECT_EQ(ran.err, "brelix-publish: " + c.err + "\n");
        std::vector<std::string> resign = {"resign", "--unsigned"};
        resign.insert(resign.end(), c.options.begin(), c.options.end());
        resign.push_back((store_ / "manifest.json").string());
        EXPECT_EQ(run(resign).err, "brelix-publish: " + c.err + "\n");
    }
    EXPECT_EQ(read_file(store_ / "manifest.json"), unchanged);

    // A pre-load that would expire before its release would be released expired.
    std::vector<std::string> preload = build_args();
    preload.insert(preload.end(), {"--preload", "--release-at", "2098-01-01", "--expires-at", "2097-12-31"});
    EXPECT_EQ(run(preload).err,
              "brelix-publish: the pre-load would expire at 2097-12-31T00:00:00Z, before its release at "
              "2098-01-01T00:00:00Z: give a later expiry\n");
}

TEST_F(Publish, RotateHandsTrustOnAndVerifyFollowsTheChain) {
    make_game();
    const fs::path key_a = test_key, key_b = root_ / "b.pem", key_c = root_ / "c.pem";
    const std::string hex_a = brelix::test::test_manifest_key_hex();
    const std::string hex_b = replace_all(run({"keygen", key_b.string()}).out, "\n", "");
    const std::string hex_c = replace_all(run({"keygen", key_c.string()}).out, "\n", "");
    ASSERT_EQ(run(build_args()).status, 0);

    ToolRun first = run({"rotate", "--old", key_a.string(), "--new", key_b.string(), "--store", store_.string()});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, (store_ / "keys.json").string() + ": 1 link, trust passes from " + hex_a + " to " + hex_b +
                             "\nupload keys.json, then sign with the new key; build the next launcher with it\n");
    ASSERT_EQ(run({"rotate", "--old", key_b.string(), "--new", key_c.string(), "--store", store_.string()}).status, 0);

    // Signed by C: launchers that trust A or B follow the chain; C itself needs none of it.
    ASSERT_EQ(run({"sign", "--key", key_c.string(), (store_ / "manifest.json").string()}).status, 0);
    const std::string chain = "ok: keys.json: 2 links from " + hex_a + " to " + hex_c + "; the manifest is signed by ";
    EXPECT_EQ(run({"verify", "--pubkey", hex_a, store_.string()}).out,
              "ok: serial 1, 4 common files, 2 languages\n" + chain + "the chain's last key\n");
    EXPECT_EQ(run({"verify", "--pubkey", hex_c, store_.string()}).out,
              "ok: serial 1, 4 common files, 2 languages\n" + chain + "the key given\n");
    ASSERT_EQ(run({"sign", "--key", key_b.string(), (store_ / "manifest.json").string()}).status, 0);
    EXPECT_EQ(run({"verify", "--pubkey", hex_a, store_.string()}).err,
              "brelix-publish: manifest signature does not match\n");

    struct Case {
        std::string old_key, new_key, err;
    };
    const std::string statement = read_file(store_ / "keys.json");
    const Case refused[] = {
        {key_b.string(), key_a.string(),
         "the chain in " + (store_ / "keys.json").string() + " ends at key " + hex_c +
             ", not at the --old key: rotate from the key that signs now"},
        {key_c.string(), key_a.string(), "the --new key signed before (the chain already named it): make a new key"},
        {key_c.string(), key_c.string(), "--old and --new are the same key"},
    };
    for (const Case& c : refused) {
        ToolRun ran = run({"rotate", "--old", c.old_key, "--new", c.new_key, "--store", store_.string()});
        EXPECT_EQ(ran.status, 1) << c.err;
        EXPECT_EQ(ran.err, "brelix-publish: " + c.err + "\n");
    }
    EXPECT_EQ(read_file(store_ / "keys.json"), statement);

    // A statement that no longer holds fails verify whatever signed the manifest.
    write_file(store_ / "keys.json", replace_all(statement, hex_b, hex_c));
    ToolRun broken = run({"verify", "--pubkey", hex_a, store_.string()});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "brelix-publish: " + (store_ / "keys.json").string() +
                              ": key statement: link 2 hands trust back to a key of the chain\n");
}
