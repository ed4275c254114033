#pragma once
// Which addresses may leave the window for the player's browser, and handing them over.

#include <brelix/config.hpp>
#include <brelix/result.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace brelix::app {

// Discord's hosts on the allow-list: the short invite host takes any path, the main host (bare
// or "www.") only invitations.
inline constexpr std::string_view discord_invite_host = "discord.gg";
inline constexpr std::string_view discord_host = "discord.com";

// Decides whether `url` may be opened: it must parse as an absolute URL ("bad link" otherwise),
// be https with no explicit port and no user name, and name the website host (bare or "www."),
// the Discord invite host, or Discord's main host with a path under "/invite/" ("link not
// allowed" otherwise). Answers the normalised address, which is what must be opened.
// `website_host` is the game website's bare, lower-case host.
Result<std::string> allowed_link(std::string_view url, std::string_view website_host);

// Opens one address outside the window; answers the opener's failure text.
using LinkOpener = std::function<Status(const std::string& address)>;

// The `open_link` command: the allow-list decision, then the normalised address to `opener`.
// Fails with "bad link", "link not allowed" (nothing is opened) or the opener's own text.
Status open_link(std::string_view url, const LinkOpener& opener, std::string_view website_host = config::website_host);

}  // namespace brelix::app
