#include "links.hpp"

#include "url.hpp"

namespace brelix::app {

Result<std::string> allowed_link(std::string_view text, std::string_view website_host) {
    auto url = parse_url(text);
    if (!url) return fail("bad link");
    if (url->scheme != "https" || !url->host) return fail("link not allowed");

    // The parser has lower-cased the host and converted an international name to its ASCII
    // form, so a byte comparison also refuses look-alikes of the allowed names.
    const std::string& host = *url->host;
    const std::string www = "www.";
    const bool discord_main = host == discord_host || host == www + std::string(discord_host);
    const bool allowed_host =
        discord_main || host == discord_invite_host || host == website_host || host == www + std::string(website_host);
    if (!allowed_host) return fail("link not allowed");
    if (url->port) return fail("link not allowed");  // 443 was already dropped as the default
    if (!url->username.empty()) return fail("link not allowed");
    if (discord_main && !serialize_path(*url).starts_with("/invite/")) return fail("link not allowed");
    return serialize_url(*url);
}

Status open_link(std::string_view url, const LinkOpener& opener, std::string_view website_host) {
    auto address = allowed_link(url, website_host);
    if (!address) return fail(address.error());
    return opener(*address);
}

}  // namespace brelix::app
