// The launcher's log on its own: its lines, its rotation, two processes writing one file at once,
// what it keeps out, and the archives a diagnostics bundle is written as.

#include "log.hpp"
#include "platform/archive.hpp"
#include "test_files.hpp"
#include "test_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace brelix::app;
using brelix::test::file_text;
using brelix::test::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every line of the log and its rotated parts, oldest first.
std::vector<std::string> every_line(const fs::path& log) {
    std::vector<std::string> lines;
    for (const char* part : {".3", ".2", ".1", ""}) {
        fs::path file = log;
        file += part;
        if (!fs::exists(file)) continue;
        const std::string text = file_text(file);
        EXPECT_TRUE(text.empty() || text.back() == '\n') << file << " ends inside a line";
        for (auto& line : lines_of(text)) lines.push_back(std::move(line));
    }
    return lines;
}

TEST(Log, LinesCarryTheTimeInUtcTheProgramAndOneEventEach) {
    TempDir folder;
    const fs::path file = folder.path() / "launcher.log";
    {
        Log log;
        log.write("dropped: the log is not open yet");
        log.open(file, "brelixctl", Personal{});
        log.write("command info (0.2 ms): null");
        log.write("a text\nwith a line break");
        log.flush();
    }
    const auto lines = lines_of(file_text(file));
    ASSERT_EQ(lines.size(), 2u);
    const std::string stamp =
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z brelixctl\\[[0-9]+\\] ";
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(stamp + "command info \\(0\\.2 ms\\): null"));
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(stamp + "a text with a line break"));

    EXPECT_EQ(utc_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1798796760123))),
              "2027-01-01T09:46:00.123Z");
}

TEST(Log, RotatesAtTheCapAndKeepsThreeParts) {
    TempDir folder;
    const fs::path file = folder.path() / "launcher.log";
    constexpr std::uint64_t cap = 4096;
    Log log;
    log.open(file, "window", Personal{}, cap);
    for (int i = 0; i < 1000; ++i) {
        log.write("event " + std::to_string(i) + " " + std::string(40, 'x'));
        if (i % 50 == 0) log.flush();  // many writes, as events come in over time
    }
    log.flush();
    // A part is rotated once a write takes it to the cap (the next write starts the log afresh).
    for (const char* part : {".1", ".2", ".3"}) {
        fs::path path = file;
        path += part;
        ASSERT_TRUE(fs::exists(path)) << path;
        EXPECT_GE(fs::file_size(path), cap) << path;
    }
    EXPECT_FALSE(fs::exists(folder.path() / "launcher.log.4"));
    // What is kept is the newest events, in order, none missing.
    const auto lines = every_line(file);
    ASSERT_FALSE(lines.empty());
    int previous = -1;
    for (const auto& line : lines) {
        const std::size_t at = line.find(" event ");
        ASSERT_NE(at, std::string::npos) << line;
        const int n = std::stoi(line.substr(at + 7));
        EXPECT_TRUE(line.ends_with(std::to_string(n) + " " + std::string(40, 'x'))) << line;
        if (previous >= 0) {
            EXPECT_EQ(n, previous + 1);
        }
        previous = n;
    }
    EXPECT_EQ(previous, 999);
}

TEST(Log, TwoProcessesWritingAtOnceLeaveWholeLinesOnly) {
    TempDir folder;
    const fs::path file = folder.path() / "launcher.log";
    constexpr int lines_each = 3000;
    constexpr std::uint64_t cap = 256 << 10;  // rotated twice or so, and nothing is lost
    // Lines of different lengths, so that a torn or interleaved write shows.
    const auto run = [&](const std::string& source) {
        Log log;
        log.open(file, source, Personal{}, cap);
        for (int i = 0; i < lines_each; ++i) {
            log.write(source + " " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 61), '#'));
            if (i % 7 == 0) log.flush();
        }
        log.flush();
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        run("second");
        ::_exit(0);
    }
    run("first");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_TRUE(fs::exists(folder.path() / "launcher.log.1")) << "the test meant to rotate meanwhile";
    // Each line is exactly one of the lines written: a time, a tag, and that process's next line.
    std::map<std::string, int> next{{"first", 0}, {"second", 0}};
    for (const auto& line : every_line(file)) {
        ASSERT_GT(line.size(), 25u) << line;
        EXPECT_THAT(line.substr(0, 25), ::testing::MatchesRegex("[0-9T:.-]{23}Z ")) << line;
        const std::string source = line.compare(25, 5, "first") == 0 ? "first" : "second";
        const std::size_t tag_end = line.find("] ", 25);
        ASSERT_NE(tag_end, std::string::npos) << line;
        const int n = next[source];
        EXPECT_EQ(line.substr(tag_end + 2), source + " " + std::to_string(n) + " " + std::string(n % 61, '#')) << line;
        next[source] = n + 1;
    }
    EXPECT_EQ(next["first"], lines_each);
    EXPECT_EQ(next["second"], lines_each);
}

TEST(Log, PersonalPlacesAndNamesAreTakenOut) {
    const Personal personal{"/home/zoe/Games/Brelix", {"/home/zoe"}, {"zoe"}};
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"start /home/zoe/Games/Brelix/Game/Brelix.exe", "start <launcher>/Game/Brelix.exe"},
        {"runner /home/zoe/wine-9/bin/wine", "runner <home>/wine-9/bin/wine"},
        {"hello zoe, zoe again", "hello <user>, <user> again"},
        {"/opt/wine/bin/wine", "/opt/wine/bin/wine"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_personal(c.text, personal), c.expected) << c.text;
    // The log itself takes out the folder and the home folder, not the name: "root" is a word too.
    TempDir folder;
    Log log;
    log.open(folder.path() / "launcher.log", "window", personal_of(folder.path(), false));
    log.write("prefix " + (folder.path() / "wine").string());
    log.flush();
    EXPECT_THAT(file_text(folder.path() / "launcher.log"), ::testing::HasSubstr("prefix <launcher>/wine\n"));
}

// Both archive forms open with the system's own tools and give back every entry's bytes.
TEST(Archive, TarGzAndZipHoldTheirEntries) {
    TempDir folder;
    const std::vector<brelix::app::platform::ArchiveEntry> entries = {
        {"bundle/summary.txt", "last check\n"},
        {"bundle/empty.txt", ""},
        {"bundle/launcher.log", std::string(70000, 'l') + "\n"},
    };
    const auto when = std::chrono::system_clock::now();
    fs::create_directories(folder.path() / "scratch");
    auto tar_gz = brelix::app::platform::archive_bytes(entries, when);
    ASSERT_TRUE(tar_gz) << tar_gz.error();
    EXPECT_EQ(brelix::app::platform::archive_extension(), ".tar.gz");
    brelix::test::write_file(folder.path() / "b.tar.gz", *tar_gz);
    brelix::test::write_file(folder.path() / "b.zip", brelix::app::platform::zip_archive(entries, when));

    for (const auto& [archive, unpack] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"b.tar.gz", {"tar", "-xzf"}}, {"b.zip", {"unzip", "-q"}}}) {
        const fs::path into = folder.path() / (archive + ".out");
        fs::create_directories(into);
        std::vector<std::string> args = unpack;
        args.push_back((folder.path() / archive).string());
        args.push_back(archive == "b.zip" ? "-d" : "-C");
        args.push_back(into.string());
        const auto ran = brelix::test::run_captured(args, folder.path() / "scratch");
        ASSERT_EQ(ran.status, 0) << archive << ": " << ran.err;
        for (const auto& entry : entries) EXPECT_EQ(file_text(into / entry.name), entry.bytes) << archive;
    }
    // unzip checks every entry's CRC-32 as it unpacks; `unzip -t` says so in as many words.
    const auto tested =
        brelix::test::run_captured({"unzip", "-t", (folder.path() / "b.zip").string()}, folder.path() / "scratch");
    EXPECT_THAT(tested.out, ::testing::HasSubstr("No errors detected"));
}

}  // namespace
