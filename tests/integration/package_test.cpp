// The two packages as a player and an operator get them, and the player's desktop entry as the
// desktop reads it (desktop-file-validate, then GIO starting it).

#include "test_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both roots are macros the build has to define. Scripts are taken from the source tree, while the
// CPack configs and the binaries used for comparison come from the build tree, so the programs
// must be built before these tests run.
const fs::path source_dir = BRELIX_SOURCE_DIR;
const fs::path binary_dir = BRELIX_BINARY_DIR;

using brelix::test::Ran;

// Binary mode keeps the bytes as stored. A file that can't be opened gives an empty string instead
// of an error, so a caller comparing it with real text sees a missing file as a mismatch.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folder name joins process id and test name, such as
// brelix-package-4242-DesktopEntryStartsTheLauncherOfItsOwnFolder, so tests running in parallel
// processes don't share files.
class Package : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / ("brelix-package-" + std::to_string(::getpid()) + "-" + test->name());
        // A killed run never reaches TearDown, and process ids come round again. Leftovers in
        // "out" would add a second archive and break the counts below.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs a program found on PATH, without a shell, with extra environment variables.
    Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        return brelix::test::run_captured(args, root_, env);
    }

    // Every entry under `dir` with its permission bits, relative paths.
    static std::map<std::string, fs::perms> tree(const fs::path& dir) {
        // The map sorts by path, so comparisons don't depend on the unspecified order of directory
        // iteration.
        std::map<std::string, fs::perms> entries;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            // The mask keeps the nine rwx bits and drops set-id and sticky bits: a folder with
            // mode 2755 is recorded as 0755.
            entries[entry.path().lexically_relative(dir).string()] = entry.status().permissions() & fs::perms::all;
        }
        return entries;
    }

    fs::path root_;
};

// Adds up to 0755: 0700 for the owner, 0050 for the group, 0005 for others.
constexpr fs::perms executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms readable =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

TEST_F(Package, PlayerPackageIsOneFolderWithTheBuiltFilesUnchanged) {
    const fs::path config = binary_dir / "CPackPlayerConfig.cmake";
    if (!fs::exists(config)) GTEST_SKIP() << "this build has no launcher window";
    Ran packed = run({"cpack", "--config", config.string(), "-B", (root_ / "out").string()});
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    std::vector<fs::path> archives;
    // The iteration stays at the top level, so whatever cpack stages in its _CPack_Packages
    // working folder isn't counted.
    for (const auto& entry : fs::directory_iterator(root_ / "out")) {
        if (entry.path().string().ends_with(".tar.gz")) archives.push_back(entry.path());
    }
    ASSERT_EQ(archives.size(), 1u);
    fs::create_directories(root_ / "player");
    // For an ordinary user tar applies the umask, so the modes expected below need one such as
    // 022; with 077 the 0755 files would come out as 0700.
    ASSERT_EQ(run({"tar", "-xzf", archives[0].string(), "-C", (root_ / "player").string()}).status, 0);

    // Equality works both ways: a missing entry fails, and so does an extra file, a second
    // top-level folder or a changed mode.
    EXPECT_EQ(tree(root_ / "player"), (std::map<std::string, fs::perms>{
                                          {"Brelix", executable},
                                          {"Brelix/brelix-launcher", executable},
                                          {"Brelix/brelixctl", executable},
                                          {"Brelix/brelix-launcher.png", readable},
                                          {"Brelix/install-desktop-entry", executable},
                                      }));
    // Byte for byte the built files: the launcher compares its own digest with the published
    // build's, so a stripped or rewritten copy would replace itself at once.
    EXPECT_EQ(read_file(root_ / "player/Brelix/brelix-launcher"),
              read_file(binary_dir / "app/src/shell/brelix-launcher"));
    EXPECT_EQ(read_file(root_ / "player/Brelix/brelixctl"), read_file(binary_dir / "app/brelixctl"));
}

TEST_F(Package, OperatorPackageInstallsTheToolAndItsManualPage) {
    Ran packed =
        run({"cpack", "--config", (binary_dir / "CPackConfig.cmake").string(), "-B", (root_ / "out").string()});
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(root_ / "out")) {
        if (entry.path().string().ends_with(".deb")) debs.push_back(entry.path());
    }
    ASSERT_EQ(debs.size(), 1u);
    // rfind with position 0 can match only at the very start, so it returns 0 for a prefix and
    // npos otherwise.
    EXPECT_EQ(debs[0].filename().string().rfind("brelix-publish_", 0), 0u) << debs[0];

    Ran depends = run({"dpkg-deb", "--field", debs[0].string(), "Depends"});
    // Names are searched as substrings, so version bounds don't matter: "libssl3 (>= 3.0.0)"
    // passes.
    for (const char* library : {"libc6", "libssl3", "libstdc++6"}) {
        EXPECT_NE(depends.out.find(library), std::string::npos) << depends.out;
    }
    // Extraction with -x needs no root and runs no maintainer scripts, so the system's own package
    // database stays untouched.
    ASSERT_EQ(run({"dpkg-deb", "-x", debs[0].string(), (root_ / "system").string()}).status, 0);
    std::set<std::string> files;
    for (const auto& [path, mode] : tree(root_ / "system")) {
        if (!fs::is_directory(root_ / "system" / path)) files.insert(path);
    }
    EXPECT_EQ(files, (std::set<std::string>{"usr/bin/brelix-publish", "usr/share/man/man1/brelix-publish.1.gz"}));

    Ran help = run({(root_ / "system/usr/bin/brelix-publish").string(), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: brelix-publish", 0), 0u) << help.out;
    // The fixed width keeps line breaks independent of the terminal, which the search for the
    // whole gc line relies on. With cat as pager, man doesn't wait for a key.
    Ran manual = run({"man", "--warnings", "-l", (root_ / "system/usr/share/man/man1/brelix-publish.1.gz").string()},
                     {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}});
    EXPECT_EQ(manual.status, 0);
    EXPECT_EQ(manual.err, "");  // no formatting warnings
    EXPECT_NE(manual.out.find("gc --store DIR --keep N [--dry-run]"), std::string::npos) << manual.out;
}

TEST_F(Package, DesktopEntryStartsTheLauncherOfItsOwnFolder) {
    struct Case {
        std::string folder;  // under the test folder
        bool xdg_data_home;  // else the entry goes under HOME
    };
    const Case cases[] = {
        {"Brelix", true},
        {"My Games/Brelix", false},
        // Characters the entry must quote or escape: quotes, $, `, \, % (a field code) and ;.
        {"it's \"100%\" $HOME \\ `x`;y", true},
    };
    for (const Case& c : cases) {
        const fs::path folder = root_ / c.folder, home = root_ / "home", data = root_ / "data";
        // Both places are shared by the cases. Removing them makes the script create the
        // applications folder itself and keeps an earlier entry from satisfying this case.
        fs::remove_all(home);
        fs::remove_all(data);
        fs::create_directories(folder);
        fs::copy_file(source_dir / "packaging/install-desktop-entry", folder / "install-desktop-entry");
        // A stand-in launcher that records how it was started.
        std::ofstream(folder / "brelix-launcher")
            << "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$0\" \"$(pwd)\" \"$#\" > \"$(dirname \"$0\")/started\"\n";
        // The temporary stream closed at its semicolon, so the script is complete before it is
        // started. It writes three lines: its own path, its working directory and its argument
        // count.
        fs::permissions(folder / "brelix-launcher", executable);

        const fs::path apps = c.xdg_data_home ? data / "applications" : home / ".local/share/applications";
        const fs::path entry = apps / "com.brelix.Launcher.desktop";
        // The empty value stands for "not set" and also overrides one from the tester's session,
        // which would otherwise move the entry away from HOME.
        const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                        {"XDG_DATA_HOME", c.xdg_data_home ? data.string() : ""}};
        Ran installed = run({(folder / "install-desktop-entry").string()}, env);
        ASSERT_EQ(installed.status, 0) << c.folder << ": " << installed.err;
        EXPECT_EQ(installed.out, "added Brelix to the application menu: " + entry.string() + "\n") << c.folder;

        Ran valid = run({"desktop-file-validate", entry.string()});
        EXPECT_EQ(valid.status, 0) << c.folder << ": " << valid.out << valid.err;
        // The validator can print warnings and still exit with 0, so its silence is checked
        // separately.
        EXPECT_EQ(valid.out + valid.err, "") << c.folder;

        Ran launched = run({"gio", "launch", entry.string()}, env);
        ASSERT_EQ(launched.status, 0) << c.folder << ": " << launched.err << "\n" << read_file(entry);
        // gio may return before the launcher has run, so this waits up to 200 × 25 ms = 5 s. On a
        // timeout the read below yields an empty string and the comparison fails.
        for (int i = 0; i < 200 && !fs::exists(folder / "started"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // The temporary directory may be reached through a symlink, so the recorded paths are
        // compared with the resolved one. The final 0 shows that no part of the folder name was
        // split off as an argument.
        const std::string real = fs::canonical(folder).string();
        EXPECT_EQ(read_file(folder / "started"), real + "/brelix-launcher\n" + real + "\n0\n") << c.folder;

        Ran removed = run({(folder / "install-desktop-entry").string(), "--remove"}, env);
        EXPECT_EQ(removed.status, 0);
        EXPECT_FALSE(fs::exists(entry)) << c.folder;
    }

    // A script separated from its launcher writes nothing.
    fs::create_directories(root_ / "alone");
    fs::copy_file(source_dir / "packaging/install-desktop-entry", root_ / "alone/install-desktop-entry");
    Ran alone = run({(root_ / "alone/install-desktop-entry").string()}, {{"XDG_DATA_HOME", (root_ / "data").string()}});
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.err.find("no brelix-launcher beside this script"), std::string::npos) << alone.err;
    // The last case used this data folder and removed its entry, so a file found here could come
    // only from this run.
    EXPECT_FALSE(fs::exists(root_ / "data/applications/com.brelix.Launcher.desktop"));
}

}  // namespace
