#pragma once
// A WHATWG URL Standard parser and serialiser (UTF-8 in, ASCII out), written for
// the link allow-list: absolute URLs in full, relative ones against a parsed base.

#include <brelix/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelix::app {

struct Url {
    std::string scheme;    // lower case, without the ":"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    // The serialised host: a lower-case ASCII domain, a dotted IPv4 address, "[" IPv6 "]",
    // a percent-encoded opaque host, or "" (file: and empty non-special hosts). None: no host.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // never the scheme's default port
    // Either an opaque path ("mailto:x", "javascript:...") or a list of segments.
    std::optional<std::string> opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool operator==(const Url&) const = default;
};

// Parses `input` as an absolute URL, or relative to `base` when one is given.
// Fails with "invalid url: <reason>" (e.g. "invalid url: missing scheme", "invalid url: bad host").
// Input that is not valid UTF-8 fails with "invalid url: not utf-8".
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The URL's full text (the standard's href).
std::string serialize_url(const Url& url);

// The path as the standard's pathname: the opaque path, or "/" before each segment.
std::string serialize_path(const Url& url);

// True for ftp, file, http, https, ws and wss.
bool is_special_scheme(std::string_view scheme);

}  // namespace brelix::app
