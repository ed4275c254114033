// URL parsing and the link decision. A parsed URL's text parses back to itself (absolute, and
// relative against a base); an allowed link is https on an allowed host with no port or user,
// and the address it gives to the browser is itself allowed unchanged.

#include "fuzz_check.hpp"

#include "links.hpp"
#include "url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace brelix::app;
using brelix::fuzz::require;

namespace {

constexpr std::string_view website = "brelix.example";

void check_reparse(const Url& url) {
    const std::string href = serialize_url(url);
    for (const char c : href) require(c >= 0x20 && c < 0x7f, "href is printable ASCII", href);
    auto again = parse_url(href);
    require(again.has_value(), "href parses", href);
    require(serialize_url(*again) == href, "href parses back to itself", href);
}

void check_link(std::string_view input) {
    auto link = allowed_link(input, website);
    if (!link) {
        require(link.error() == "bad link" || link.error() == "link not allowed", "link texts", link.error());
        require((link.error() == "bad link") == !parse_url(input).has_value(), "bad link exactly when unparseable");
        return;
    }
    auto url = parse_url(*link);
    require(url.has_value(), "an allowed link parses", *link);
    require(url->scheme == "https" && !url->port && url->username.empty(), "https, no port, no user", *link);
    const std::string& host = url->host.value();
    const bool discord_main = host == "discord.com" || host == "www.discord.com";
    require(discord_main || host == "discord.gg" || host == website || host == "www.brelix.example", "an allowed host",
            *link);
    if (discord_main) require(serialize_path(*url).starts_with("/invite/"), "discord only for invitations", *link);
    auto twice = allowed_link(*link, website);
    require(twice && *twice == *link, "the normalised address is allowed unchanged", *link);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // "base NUL relative": the part after the first NUL is also parsed against the part before it.
    const std::size_t nul = input.find('\0');
    const std::string_view first = input.substr(0, nul);
    auto url = parse_url(first);
    if (url) check_reparse(*url);
    check_link(first);
    if (url && nul != std::string_view::npos) {
        auto relative = parse_url(input.substr(nul + 1), &*url);
        if (relative) check_reparse(*relative);
    }
    return 0;
}
