// The link allow-list: which addresses leave the window, in which form, and what is answered.

#include "links.hpp"
#include "platform/open_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using brelix::app::allowed_link;
using brelix::app::open_link;

constexpr std::string_view website = "brelix.example";

struct LinkCase {
    const char* input;
    // The two error texts mean different things. "bad link" is for input that does not parse as an
    // absolute address, such as port 99999, which is above 65535. "link not allowed" is for an
    // address that parses but is not on the list, such as one with port 8443.
    const char* answer;  // the address opened, or the error text
};

// Normal links and the edge cases of the allow-list.
const LinkCase allow_list_cases[] = {
    {"https://brelix.example", "https://brelix.example/"},
    {"https://www.brelix.example/news/1?id=2#top", "https://www.brelix.example/news/1?id=2#top"},
    {"http://brelix.example/", "link not allowed"},
    {"https://brelix.example:8443/", "link not allowed"},
    {"https://brelix.example:443/news", "https://brelix.example/news"},
    {"https://www.brelix.example:0443/", "https://www.brelix.example/"},
    {"HTTPS://BRELIX.Example/News", "https://brelix.example/News"},
    {"https://forum.brelix.example/", "link not allowed"},
    {"https://brelix.example.org/", "link not allowed"},
    {"https://notbrelix.example/", "link not allowed"},
    {"https://brelix.example./", "link not allowed"},
    {"https://discord.com/invite/abc123", "https://discord.com/invite/abc123"},
    {"https://www.discord.com/invite/abc123", "https://www.discord.com/invite/abc123"},
    {"https://discord.com/invite/", "https://discord.com/invite/"},
    {"https://discord.com/invite", "link not allowed"},
    {"https://discord.com/Invite/abc", "link not allowed"},
    {"https://discord.com/", "link not allowed"},
    {"https://discord.com/channels/1/2", "link not allowed"},
    {"https://discord.com?/invite/x", "link not allowed"},
    {"https://discord.com/#/invite/x", "link not allowed"},
    {"https://discord.gg/abc123", "https://discord.gg/abc123"},
    {"https://discord.gg", "https://discord.gg/"},
    {"https://www.discord.gg/abc", "link not allowed"},
    {"https://canary.discord.com/invite/x", "link not allowed"},
    {"https://user@brelix.example/", "link not allowed"},
    {"https://user:pw@discord.gg/x", "link not allowed"},
    {"", "bad link"},
    {"   ", "bad link"},
    {"news", "bad link"},
    {"/news/1", "bad link"},
    {"//brelix.example/", "bad link"},
    {"brelix.example/news", "bad link"},
    {"https://", "bad link"},
    {"https://brelix.example:99999/", "bad link"},
    {"https://[::1/", "bad link"},
};

// Tricks that try to make a checker and the browser see different hosts or paths.
const LinkCase hostile_cases[] = {
    {"https:\\\\brelix.example\\news\\1", "https://brelix.example/news/1"},
    {"https://evil.example\\@brelix.example/", "link not allowed"},
    {"https://brelix.example@evil.example/", "link not allowed"},
    {"https://evil.example#@brelix.example/", "link not allowed"},
    {"https://evil.example?@brelix.example/", "link not allowed"},
    {"https://bre\tlix.exa\nmple/ne\rws", "https://brelix.example/news"},
    {" \t\nhttps://discord.gg/x\n", "https://discord.gg/x"},
    {"https://discord.com/in\tvite/x", "https://discord.com/invite/x"},
    {"https://brelix%2Eexample/", "https://brelix.example/"},
    {"https://discord.com/invite/%2e%2e/channels/1", "link not allowed"},
    {"https://discord.com/invite/..%2F..%2Fchannels", "https://discord.com/invite/..%2F..%2Fchannels"},
    {"https://discord.com/x/%2E/../invite/abc", "https://discord.com/invite/abc"},
    {"https://br\xd0\xb5lix.example/", "link not allowed"},  // Cyrillic "е" in place of "e"
    {"https://xn--brlix-0we.example/", "link not allowed"},
    {"https://\xef\xbd\x82relix.example/", "https://brelix.example/"},  // a fullwidth "b" maps to "b"
    {"https://brelix.example.evil.example/", "link not allowed"},
    {"https://www.brelix.example.evil.example/", "link not allowed"},
    {"javascript:alert(1)", "link not allowed"},
    {"JavaScript://brelix.example/%0aalert(1)", "link not allowed"},
    {"file:///etc/passwd", "link not allowed"},
    {"file://brelix.example/x", "link not allowed"},
    {"data:text/html,<script>alert(1)</script>", "link not allowed"},
    {"wss://brelix.example/", "link not allowed"},
    {"https://0x7f.1/", "link not allowed"},
    {"https://brelix.example/\"><script>", "https://brelix.example/%22%3E%3Cscript%3E"},
    {"https://brelix.example/\xff", "bad link"},
};

void check_cases(const LinkCase* begin, const LinkCase* end) {
    for (const LinkCase* c = begin; c != end; ++c) {
        auto answer = allowed_link(c->input, website);
        // All rows fail on this same line, so the input is printed to tell which row it was.
        EXPECT_EQ(answer ? *answer : answer.error(), c->answer) << "input: " << c->input;
    }
}

// Accepted addresses come back normalised: scheme and host in lower case, the path with its case
// kept, and port 443 dropped, also when written `0443`. On Discord's main host the path must begin
// with `/invite/`, in that case and with the final slash.
TEST(AllowedLink, FollowsTheAllowList) { check_cases(std::begin(allow_list_cases), std::end(allow_list_cases)); }

// The path rule applies to the path after dot segments are resolved. `/invite/%2e%2e/channels/1`
// becomes `/channels/1` and is refused, while `/x/%2E/../invite/abc` becomes `/invite/abc` and
// passes. An encoded slash is not a separator, so `..%2F..%2Fchannels` is a single segment and
// stays below `/invite/`.
TEST(AllowedLink, HostileInputsOpenOnlyWhatWasChecked) {
    check_cases(std::begin(hostile_cases), std::end(hostile_cases));
}

TEST(AllowedLink, WebsiteHostIsAParameter) {
    EXPECT_EQ(allowed_link("https://www.game.test/x", "game.test").value(), "https://www.game.test/x");
    // The host accepted in the tables is refused once another one is passed, so it is not built
    // into the list.
    EXPECT_EQ(allowed_link("https://brelix.example/", "game.test").error(), "link not allowed");
}

TEST(OpenLink, HandsTheNormalisedAddressToTheOpener) {
    std::vector<std::string> opened;
    auto recorder = [&](const std::string& address) -> brelix::Status {
        opened.push_back(address);
        return {};
    };
    // The opener must get the normalised address, not the typed one: lower-case scheme and host,
    // no default port, and `/a/../b` reduced to `/b`.
    EXPECT_TRUE(open_link("HTTPS://Brelix.Example:443/a/../b", recorder, website));
    EXPECT_EQ(open_link("http://brelix.example/", recorder, website).error(), "link not allowed");
    EXPECT_EQ(open_link("not a link", recorder, website).error(), "bad link");
    // One entry after three calls shows that the opener was not called for the two refused
    // addresses.
    EXPECT_EQ(opened, std::vector<std::string>{"https://brelix.example/b"});

    // The address is on the list, so the opener does run, and its own error must reach the caller
    // unchanged.
    auto refusing = [](const std::string&) -> brelix::Status { return brelix::fail("no browser here"); };
    EXPECT_EQ(open_link("https://discord.gg/x", refusing, website).error(), "no browser here");
}

TEST(OpenLink, UsesTheConfiguredWebsiteByDefault) {
    std::vector<std::string> opened;
    auto recorder = [&](const std::string& address) -> brelix::Status {
        opened.push_back(address);
        return {};
    };
    // Built with the final slash so that it is already in normalised form. The comparison below
    // also needs the configured host to be in lower case, since normalising would change it
    // otherwise.
    const std::string home = "https://" + std::string(brelix::config::website_host) + "/";
    EXPECT_TRUE(open_link(home, recorder));
    EXPECT_EQ(opened, std::vector<std::string>{home});
}

// The real opener, with a scheme no desktop handles, so that nothing is launched.
TEST(OpenInBrowser, ReportsTheDesktopsRefusal) {
    // Calls the platform function directly, because `open_link` would turn this scheme away before
    // reaching it. The wording of the error depends on the desktop, so the test only asks that
    // there is one.
    auto status = brelix::app::platform::open_in_browser("brelix-test-no-handler:nothing");
    ASSERT_FALSE(status);
    EXPECT_FALSE(status.error().empty());
}

}  // namespace
