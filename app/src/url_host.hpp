#pragma once
// The host half of the URL parser (domains through UTS #46, IPv4 and IPv6 addresses, opaque
// hosts) and the character helpers and percent-encoding both halves share. Internal to url.cpp.

#include <brelix/result.hpp>

#include <string>
#include <string_view>

namespace brelix::app::url_detail {

constexpr int eof = -1;

inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline int hex_value(int c) { return is_digit(c) ? c - '0' : lower(static_cast<char>(c)) - 'a' + 10; }

std::string lower_ascii(std::string_view text);

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Appends one byte of UTF-8 text, percent-encoded when it belongs to `set`.
void append_encoded(std::string& out, unsigned char byte, EncodeSet set);
std::string percent_encode(std::string_view text, EncodeSet set);

// "%" and two hex digits become that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// The host parser: `input` is the host text as written (still percent-encoded). Special URLs get
// a domain (lower-case ASCII after UTS #46), a dotted IPv4 or a bracketed IPv6 address; others an
// IPv6 address or an opaque host. Answers the serialised host, or fails with "invalid url: bad
// host", "invalid url: bad domain", "invalid url: bad ipv4 address" or "invalid url: bad ipv6 address".
Result<std::string> parse_host(std::string_view input, bool special);

}  // namespace brelix::app::url_detail
