// brelixctl's own commands, `runner` and `limit`, and what `info` adds about the game client, run for real.

#include "servers.hpp"
#include "test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using brelix::test::file_text;
using brelix::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

struct Ran {
    // Stays -1 when the command could not be started, and is -1 again when it did not exit
    // normally, so neither can pass for a real exit code.
    int status = -1;
    std::string out;  // standard output and error together
};

// Runs brelixctl from `folder` (its launcher folder) with a PATH that holds no wine.
Ran brelixctl(const fs::path& folder, const std::string& arguments) {
    // The paths are quoted, but `arguments` is not, so the shell splits it into words: "runner a
    // b" arrives as three. The PATH setting applies to brelixctl alone.
    const std::string command =
        "cd '" + folder.string() + "' && PATH='" + (folder / "bin").string() + "' ./brelixctl " + arguments + " 2>&1";
    Ran ran;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[4096];
    // Reads until the output ends and only then closes the pipe, so long output cannot leave the
    // command blocked on a full pipe.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.out.append(buffer, got);
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

TEST(Brelixctl, RunnerIsShownChosenAndSetBackToAuto) {
    TempDir folder;
    // The program is copied because it keeps launcher.json in the folder it runs from; each test
    // thus has its own settings.
    fs::copy_file(BRELIX_BINARY_DIR "/app/brelixctl", folder.path() / "brelixctl");
    fs::create_directory(folder.path() / "bin");
    const std::string no_wine = "auto: no wine on the PATH (on Debian and Ubuntu: sudo apt install wine)\n";
    const std::string chosen = (folder.path() / "wine-9" / "bin" / "wine").string();

    EXPECT_EQ(brelixctl(folder.path(), "runner").out, no_wine);
    // A relative path is taken from the current folder and kept absolute.
    Ran set = brelixctl(folder.path(), "runner ./wine-9/bin/wine");
    // A runner that does not exist is still accepted and saved, with a note in the output rather
    // than a failing exit code.
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, chosen + " (not found)\n");
    EXPECT_THAT(file_text(folder.path() / "launcher.json"), HasSubstr("\"runner\": \"" + chosen + "\""));
    EXPECT_THAT(brelixctl(folder.path(), "--json info").out,
                HasSubstr(",\"runner\":\"" + chosen +
                          "\",\"runner_chosen\":true,\"windows_client\":false,\"dxvk\":false,"
                          "\"wine_debug\":false}}\n"));

    EXPECT_EQ(brelixctl(folder.path(), "runner auto").out, no_wine);
    // Going back to auto removes the key instead of storing the word.
    EXPECT_THAT(file_text(folder.path() / "launcher.json"), Not(HasSubstr("runner")));
    EXPECT_THAT(brelixctl(folder.path(), "info").out,
                HasSubstr("runner           " + no_wine + "windows client   no\n"));
    // Exit code 2 marks wrong usage, here one argument too many.
    EXPECT_EQ(brelixctl(folder.path(), "runner a b").status, 2);
}

TEST(Brelixctl, SpeedLimitIsShownSetInThePagesUnitsAndTurnedOff) {
    TempDir folder;
    fs::copy_file(BRELIX_BINARY_DIR "/app/brelixctl", folder.path() / "brelixctl");
    EXPECT_EQ(brelixctl(folder.path(), "limit").out, "off\n");
    struct Case {
        std::string given;
        std::string shown;  // empty: refused with the usage
    };
    // Suffixes are decimal: k is 1000 and M is 1000000, so 1.5M gives 1500000, and a bare number
    // is bytes per second. Anything after the suffix, as in 5MB, is refused.
    const Case cases[] = {
        {"5M", "5.00 MB/s (5000000 bytes per second)\n"},
        {"500k", "500 kB/s (500000 bytes per second)\n"},
        {"1.5M", "1.50 MB/s (1500000 bytes per second)\n"},
        {"2500", "2.50 kB/s (2500 bytes per second)\n"},
        {"5MB", ""},
        {"fast", ""},
        {"-1", ""},
    };
    for (const Case& c : cases) {
        Ran set = brelixctl(folder.path(), "limit " + c.given);
        EXPECT_EQ(set.status, c.shown.empty() ? 2 : 0) << c.given;
        if (!c.shown.empty()) {
            EXPECT_EQ(set.out, c.shown) << c.given;
        }
    }
    // The refused values came after 2500 in the table, so finding it here shows that they left the
    // saved limit alone.
    EXPECT_THAT(file_text(folder.path() / "launcher.json"), HasSubstr("\"speed_limit\": 2500"));
    EXPECT_EQ(brelixctl(folder.path(), "--json limit").out, "{\"result\":{\"limit\":2500}}\n");
    EXPECT_EQ(brelixctl(folder.path(), "limit off").out, "off\n");
    // Off is stored as the absence of the key, like the automatic runner.
    EXPECT_THAT(file_text(folder.path() / "launcher.json"), Not(HasSubstr("speed_limit")));
    // A bad limit given to update is refused as wrong usage too.
    EXPECT_EQ(brelixctl(folder.path(), "update --limit fast").status, 2);
}

}  // namespace
