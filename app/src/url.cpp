#include "url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

namespace brelix::app {
namespace {

constexpr int eof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    return lower(static_cast<char>(c)) - 'a' + 10;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// --- percent-encoding -------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Bytes of 0x80 and above belong to every set, so encoding a UTF-8 text byte by byte is the
// same as encoding it code point by code point.
bool in_encode_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7e) return true;
    auto any_of = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != std::string_view::npos; };
    switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return any_of(" \"<>`");
    case EncodeSet::query: return any_of(" \"#<>");
    case EncodeSet::special_query: return any_of(" \"#<>'");
    case EncodeSet::path: return any_of(" \"#<>?^`{}");
    case EncodeSet::userinfo: return any_of(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (!in_encode_set(b, set)) {
        out += static_cast<char>(b);
        return;
    }
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 0xf];
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// --- UTF-8 ------------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) length = 2;
    else if (b >= 0xe0 && b <= 0xef) {
        length = 3;
        if (b == 0xe0) low = 0xa0;
        if (b == 0xed) high = 0x9f;  // no surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
        length = 4;
        if (b == 0xf0) low = 0x90;
        if (b == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    return length;
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// The Encoding Standard's "UTF-8 decode without BOM" for a percent-decoded host. Ill-formed
// bytes become U+FFFD, which UTS #46 disallows, so how many replacements a run gets does not matter.
std::string utf8_with_replacement(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

// --- hosts ------------------------------------------------------------------------------

bool is_forbidden_host_byte(unsigned char b) {
    static constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return forbidden.find(static_cast<char>(b)) != std::string_view::npos;
}

bool is_forbidden_domain_byte(unsigned char b) {
    return is_forbidden_host_byte(b) || b <= 0x1f || b == '%' || b == 0x7f;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t pointer = 0;
    auto at = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : eof; };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return std::nullopt;
        pointer += 2;
        compress = ++piece_index;
    }
    while (at(pointer) != eof) {
        if (piece_index == 8) return std::nullopt;
        if (at(pointer) == ':') {
            if (compress != -1) return std::nullopt;
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(pointer))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) return std::nullopt;
            pointer -= static_cast<std::size_t>(length);
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(pointer) != eof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) ++pointer;
                    else return std::nullopt;
                }
                if (!is_digit(at(pointer))) return std::nullopt;
                while (is_digit(at(pointer))) {
                    int number = at(pointer) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;  // no leading zeros
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == eof) return std::nullopt;
        } else if (at(pointer) != eof) {
            return std::nullopt;
        }
        address[piece_index++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            compress = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int digit = (address[i] >> shift) & 0xf;
            if (digit != 0 || started || shift == 0) {
                out += digits[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out + "]";
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// One dotted part: decimal, "0x" hexadecimal or "0" octal. Values saturate above 2^32, which
// every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit;
        if (radix == 16 && is_hex(c)) digit = static_cast<unsigned>(hex_value(c));
        else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) digit = static_cast<unsigned>(c - '0');
        else return std::nullopt;
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_on_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid url: bad ipv4 address");
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return fail("invalid url: bad ipv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid url: bad ipv4 address");
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return fail("invalid url: bad ipv4 address");
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((ipv4 >> shift) & 0xff);
    }
    return out;
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 as the URL Standard configures it: non-transitional, CheckBidi and CheckJoiners on,
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
const UIDNA* url_idna() {
    static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? opened : nullptr);
    }();
    return idna.get();
}

Result<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    // An all-ASCII domain is only lower-cased, even with "xn--" labels that UTS #46 would
    // refuse: browsers accept those, and the standard follows them.
    if (std::none_of(domain.begin(), domain.end(), [](char c) { return c & 0x80; })) {
        result = lower_ascii(domain);
    } else {
        const UIDNA* idna = url_idna();
        if (!idna) return fail("invalid url: bad domain");
        // ICU always checks hyphens and DNS lengths; the URL Standard turns those checks off.
        constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                          UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        result.resize(domain.size() * 4 + 64);
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                    result.data(), static_cast<int32_t>(result.size()), &info, &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                result.resize(static_cast<std::size_t>(length));
                continue;
            }
            if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return fail("invalid url: bad domain");
            result.resize(static_cast<std::size_t>(length));
            break;
        }
    }
    if (result.empty()) return fail("invalid url: bad domain");
    for (char c : result)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return fail("invalid url: bad domain");
    return result;
}

Result<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input)
        if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return fail("invalid url: bad host");
    return percent_encode(input, EncodeSet::c0_control);
}

Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail("invalid url: bad ipv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return fail("invalid url: bad ipv6 address");
        return serialize_ipv6(*address);
    }
    if (!special) return parse_opaque_host(input);
    auto ascii = domain_to_ascii(utf8_with_replacement(percent_decode(input)));
    if (!ascii) return ascii;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// --- path helpers -----------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_alpha(text[0]) && text[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view text) {
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
    if (text.size() == 2) return true;
    char third = text[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_single_dot(std::string_view segment) { return segment == "." || lower_ascii(segment) == "%2e"; }

bool is_double_dot(std::string_view segment) {
    std::string s = lower_ascii(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
           scheme == "wss";
}

Result<Url> parse_url(std::string_view raw, const Url* base) {
    if (!is_utf8(raw)) return fail("invalid url: not utf-8");

    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    Url url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t pointer = 0;
    auto at = [&](std::ptrdiff_t i) {
        return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : eof;
    };
    auto remaining = [&] {
        return pointer + 1 < size ? std::string_view(input).substr(static_cast<std::size_t>(pointer + 1))
                                  : std::string_view();
    };
    auto special = [&] { return is_special_scheme(url.scheme); };

    for (;; ++pointer) {
        const int c = at(pointer);
        switch (state) {
        case State::scheme_start:
            if (is_alpha(c)) {
                buffer += lower(static_cast<char>(c));
                state = State::scheme;
            } else {
                state = State::no_scheme;
                --pointer;
            }
            break;

        case State::scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += lower(static_cast<char>(c));
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::file;
                } else if (special() && base && base->scheme == url.scheme) {
                    state = State::special_relative_or_authority;
                } else if (special()) {
                    state = State::special_authority_slashes;
                } else if (remaining().starts_with('/')) {
                    state = State::path_or_authority;
                    ++pointer;
                } else {
                    url.opaque_path = "";
                    state = State::opaque_path;
                }
            } else {
                buffer.clear();
                state = State::no_scheme;
                pointer = -1;
            }
            break;

        case State::no_scheme:
            if (!base || (base->opaque_path && c != '#')) return fail("invalid url: missing scheme");
            if (base->opaque_path) {
                url.scheme = base->scheme;
                url.opaque_path = base->opaque_path;
                url.query = base->query;
                url.fragment = "";
                state = State::fragment;
            } else {
                state = base->scheme == "file" ? State::file : State::relative;
                --pointer;
            }
            break;

        case State::special_relative_or_authority:
            if (c == '/' && remaining().starts_with('/')) {
                state = State::special_authority_ignore_slashes;
                ++pointer;
            } else {
                state = State::relative;
                --pointer;
            }
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --pointer;
            }
            break;

        case State::relative:
            url.scheme = base->scheme;
            if (c == '/' || (special() && c == '\\')) {
                state = State::relative_slash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c != eof) {
                    url.query.reset();
                    shorten_path(url);
                    state = State::path;
                    --pointer;
                }
            }
            break;

        case State::relative_slash:
            if (special() && (c == '/' || c == '\\')) {
                state = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state = State::authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                state = State::path;
                --pointer;
            }
            break;

        case State::special_authority_slashes:
            state = State::special_authority_ignore_slashes;
            if (c == '/' && remaining().starts_with('/')) ++pointer;
            else --pointer;
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --pointer;
            }
            break;

        case State::authority:
            if (c == '@') {
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                                   EncodeSet::userinfo);
                }
                buffer.clear();
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return fail("invalid url: missing host");
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return fail("invalid url: missing host");
                auto host = parse_host(buffer, special());
                if (!host) return fail(host.error());
                url.host = std::move(*host);
                buffer.clear();
                state = State::port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --pointer;
                if (special() && buffer.empty()) return fail("invalid url: missing host");
                auto host = parse_host(buffer, special());
                if (!host) return fail(host.error());
                url.host = std::move(*host);
                buffer.clear();
                state = State::path_start;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;

        case State::port:
            if (is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535) return fail("invalid url: bad port");
                    }
                    if (default_port(url.scheme) == port) url.port.reset();
                    else url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::path_start;
                --pointer;
            } else {
                return fail("invalid url: bad port");
            }
            break;

        case State::file:
            url.scheme = "file";
            url.host = "";
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else if (base && base->scheme == "file") {
                url.host = base->host;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (c != eof) {
                    url.query.reset();
                    if (!starts_with_windows_drive_letter(std::string_view(input).substr(static_cast<std::size_t>(pointer))))
                        shorten_path(url);
                    else
                        url.path.clear();
                    state = State::path;
                    --pointer;
                }
            } else {
                state = State::path;
                --pointer;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
            } else {
                if (base && base->scheme == "file") {
                    url.host = base->host;
                    if (!starts_with_windows_drive_letter(std::string_view(input).substr(static_cast<std::size_t>(pointer))) &&
                        !base->path.empty() && is_normalized_windows_drive_letter(base->path[0]))
                        url.path.push_back(base->path[0]);
                }
                state = State::path;
                --pointer;
            }
            break;

        case State::file_host:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                if (is_windows_drive_letter(buffer)) {
                    // The drive letter quirk: the buffer is kept and becomes the first segment.
                    state = State::path;
                } else if (buffer.empty()) {
                    url.host = "";
                    state = State::path_start;
                } else {
                    auto host = parse_host(buffer, true);
                    if (!host) return fail(host.error());
                    url.host = *host == "localhost" ? "" : std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::path_start:
            if (special()) {
                state = State::path;
                if (c != '/' && c != '\\') --pointer;
            } else if (c == '?') {
                url.query = "";
                state = State::query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::fragment;
            } else if (c != eof) {
                state = State::path;
                if (c != '/') --pointer;
            }
            break;

        case State::path:
            if (c == eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special() && c == '\\');
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash) url.path.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    url.path.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                    url.path.push_back(std::move(buffer));
                }
                buffer.clear();
                if (c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                }
            } else {
                append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
            }
            break;

        case State::opaque_path:
            if (c == '?') {
                url.query = "";
                state = State::query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::fragment;
            } else if (c == ' ') {
                // A space just before the query or fragment would be lost to trimming on a reparse.
                std::string_view rest = remaining();
                *url.opaque_path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
            } else if (c != eof) {
                append_encoded(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0_control);
            }
            break;

        case State::query:
            if (c == '#' || c == eof) {
                *url.query += percent_encode(buffer, special() ? EncodeSet::special_query : EncodeSet::query);
                buffer.clear();
                if (c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::fragment:
            if (c != eof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
            break;
        }
        if (pointer >= size) break;
    }
    return url;
}

std::string serialize_path(const Url& url) {
    if (url.opaque_path) return *url.opaque_path;
    std::string out;
    for (const std::string& segment : url.path) out += '/' + segment;
    return out;
}

std::string serialize_url(const Url& url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += '@';
        }
        out += *url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    } else if (!url.opaque_path && url.path.size() > 1 && url.path[0].empty()) {
        // Keeps "//" at the start of the path from reading back as an authority.
        out += "/.";
    }
    out += serialize_path(url);
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

}  // namespace brelix::app
