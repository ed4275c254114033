// The operator's tool, run as the real executable on real folders.

#include <brelix/digest.hpp>
#include <brelix/manifest.hpp>

#include "test_manifest.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brelix::common::object_path;
using brelix::common::read_manifest;
using brelix::common::sha256_hex;

const fs::path tool = BRELIX_BINARY_DIR "/tools/publish/brelix-publish";
const fs::path test_key = BRELIX_SOURCE_DIR "/tests/support/test-manifest-key.pem";

struct ToolRun {
    int status = -1;
    std::string out, err;
};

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
        const fs::path out = root_ / "stdout", err = root_ / "stderr";
        const pid_t child = ::fork();
        if (child == 0) {
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            std::vector<char*> argv{const_cast<char*>(tool.c_str())};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(tool.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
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
                "--game", (root_ / "game").string(),
                "--store", store_.string(),
                "--lang", "en=English=" + (root_ / "en").string(),
                "--lang", "de=Deutsch=" + (root_ / "de").string(),
                "--once", "settings.ini",
                "--launcher", (root_ / "launcher").string(),
                "--launcher-version", "2.0",
                "--key", test_key.string()};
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
    EXPECT_EQ(manifest->langs[1].files,
              (std::vector<FileEntry>{{"Data/lang.pak", sha256_hex("deutsch"), 7, false},
                                      {"Daten/Übung.txt", sha256_hex("grüße"), 7, false}}));
    ASSERT_TRUE(manifest->launcher);
    EXPECT_EQ(*manifest->launcher, (brelix::common::Launcher{"2.0", sha256_hex("launcher build 2"), 16}));
    EXPECT_EQ(read_file(store_ / object_path(manifest->launcher->h)), "launcher build 2");
    EXPECT_EQ(content_of(*manifest, "Data/copy.pak"), "shared data");

    // Building again: the serial grows by one, every object is already there, a lower serial is refused.
    ToolRun again = run(build_args());
    ASSERT_EQ(again.status, 0) << again.err;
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
        ToolRun verified = run({"verify", "--pubkey", brelix::test::test_manifest_key_hex(), store_.string(), "--objects"});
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
    for (const char* command : {"keygen", "pubkey", "build", "sign", "verify"}) {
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
        {{"build", "--colour"}, "brelix-publish: unknown option --colour for build (see brelix-publish build --help)\n"},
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
