// The configured website as the build writes it into the launcher: the helper that normalises
// BRELIX_WEBSITE_HOST and BRELIX_NEWS_URL while configuring (the very program the configuration
// ran), and the escaping that puts the news address into the page's script.

#include "js_string.hpp"
#include "links.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Ran {
    int status = -1;
    std::string out;
};

// Runs a program with its arguments and no shell; answers its exit status and standard output.
Ran run(const std::vector<std::string>& argv) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    Ran ran;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) ran.out.append(buffer, got);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
    return ran;
}

Ran normalise(const std::string& mode, const std::string& value) {
    return run({BRELIX_WEBSITE_ADDRESS_TOOL, mode, value});
}

// A website host configured in any case or script becomes the form links are compared in, so the
// allow-list takes links written the way the operator wrote the host.
TEST(WebsiteHost, IsLowerCaseAsciiAndAllowsLinksToItself) {
    struct Case {
        std::string configured;
        std::string normalised;
    };
    for (const auto& c : std::vector<Case>{
             {"Brelix-Game.example", "brelix-game.example"},
             {"BRELIX.EXAMPLE", "brelix.example"},
             {"B\xc3\xbc"
              "cher.Example",
              "xn--bcher-kva.example"},
             {"stra\xc3\x9f"
              "e.example",
              "xn--strae-oqa.example"},  // ß kept, as browsers do
             {"xn--bcher-kva.example", "xn--bcher-kva.example"},
             {"brelix.example:443", "brelix.example"},
         }) {
        SCOPED_TRACE(c.configured);
        const Ran ran = normalise("host", c.configured);
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.out, c.normalised);
        for (const std::string& link : {"https://" + c.configured + "/News", "https://www." + c.configured + "/"}) {
            auto allowed = brelix::app::allowed_link(link, ran.out);
            EXPECT_TRUE(allowed) << link << ": " << (allowed ? "" : allowed.error());
        }
    }
    // The port of a loopback test website stays; whether it is allowed is the configuration's rule.
    EXPECT_EQ(normalise("host", "LOCALHOST:48447").out, "localhost:48447");
}

TEST(WebsiteHost, RefusesWhatIsNotAHostName) {
    for (const std::string value :
         {"", "brelix.example/news", "user@brelix.example", "brelix.example?x", "brelix.example#x", "brelix .example",
          "brelix.example\\", "it's.example", "a_b.example", "[::1]", "brelix.example:99999", "https://brelix.example",
          "brelix.example\n", "*.example"}) {
        SCOPED_TRACE(value);
        const Ran ran = normalise("host", value);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
    }
}

TEST(NewsUrl, IsTheAddressTheLauncherLoads) {
    EXPECT_EQ(normalise("url", "https://Brelix-Game.example/index.php?module=brelix&action=launcher").out,
              "https://brelix-game.example/index.php?module=brelix&action=launcher");
    // Quotes in the query are percent-encoded as a browser would; elsewhere quotes and backslashes
    // stay and are the page's to escape.
    EXPECT_EQ(normalise("url", "https://brelix.example/it's/news?q='x'\\y#'f\\").out,
              "https://brelix.example/it's/news?q=%27x%27\\y#'f\\");
    for (const std::string value : {"http://brelix.example/news", "https://user@brelix.example/", "news"}) {
        EXPECT_EQ(normalise("url", value).status, 1) << value;
    }
}

// What the page's script reads back is exactly the configured text, whichever quotes surround it:
// the escaped text is run through a real JavaScript engine.
TEST(ScriptLiteral, ReadsBackAsTheValue) {
    if (run({"node", "--version"}).status != 0) GTEST_SKIP() << "node is not installed";
    const std::vector<std::string> values = {
        "https://brelix.example/index.php?module=brelix&action=launcher",
        "https://brelix.example/it's/news?q=%27x%27\\y#'f\\",
        "\"double\" and 'single' quotes, \\ backslash \\\\ two",
        "line\nbreak\rreturn\ttab and U+2028 \xe2\x80\xa8 U+2029 \xe2\x80\xa9 end",
        "</script><script>alert(1)</script>",
        "caf\xc3\xa9 \xf0\x9f\x8e\xae",
    };
    const auto script =
        std::filesystem::temp_directory_path() / ("brelix-literal-" + std::to_string(::getpid()) + ".js");
    std::string expected;
    {
        std::ofstream out(script, std::ios::binary);
        for (const auto& value : values) {
            const std::string body = brelix::embed::js_string_body(value);
            out << "process.stdout.write('" << body << "' + '|' + \"" << body << "\" + '|');\n";
            expected += value + "|" + value + "|";
        }
    }
    const Ran ran = run({"node", script.string()});
    std::filesystem::remove(script);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, expected);
}

}  // namespace
