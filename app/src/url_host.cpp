/*
 * Turns the host text of a URL into its serialised form or a failure, and supplies the
 * percent-encoding helpers used along the way. The entry point branches first on a leading "[",
 * then on whether the scheme is special. A special host is percent-decoded, repaired to valid
 * UTF-8, mapped to ASCII, and only then tested for being an IPv4 address, so each step relies on
 * the one before it. The one piece of shared state is an ICU handle, opened on first use for a
 * non-ASCII domain and kept afterwards.
 */
#include "url_host.hpp"

#include <brelix/text.hpp>

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brelix::app::url_detail {
namespace {

// The Encoding Standard's "UTF-8 decode without BOM" for a percent-decoded host. Ill-formed
// bytes become U+FFFD, which UTS #46 disallows, so how many replacements a run gets does not matter.
std::string utf8_with_replacement(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        std::size_t length = common::utf8_char_length(bytes);
        if (length == 0) {
            // The three bytes are U+FFFD in UTF-8. A length of 0 marks an ill-formed start, so
            // exactly one byte is skipped, which also keeps the loop moving.
            out += "\xef\xbf\xbd";
            length = 1;
        } else {
            out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return out;
}

bool is_forbidden_host_byte(unsigned char b) {
    // The explicit length 17 is needed because the list starts with a NUL byte; measured as a C
    // string it would be empty.
    static constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return forbidden.find(static_cast<char>(b)) != std::string_view::npos;
}

// Adds the remaining control characters, DEL and "%" to the host set. A domain has already been
// percent-decoded when it is tested, so a "%" left in it is literal and is refused.
bool is_forbidden_domain_byte(unsigned char b) {
    return is_forbidden_host_byte(b) || b <= 0x1f || b == '%' || b == 0x7f;
}

// Walks the text once, filling pieces from the left, and moves the ones after "::" to the right
// end afterwards. Takes the text without its brackets; empty text fails because no piece was
// filled.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t pointer = 0;
    // Reads as int through unsigned char, so byte 0xff becomes 255 and can't be mistaken for eof,
    // which is -1. Reading past the end is allowed and gives eof.
    auto at = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : eof; };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return std::nullopt;
        pointer += 2;
        // The "::" itself takes one zero piece, and compress holds the index just after it. For
        // "::1" both become 1.
        compress = ++piece_index;
    }
    while (at(pointer) != eof) {
        // Keeps every write below inside the eight pieces and refuses a ninth one.
        if (piece_index == 8) return std::nullopt;
        if (at(pointer) == ':') {
            if (compress != -1) return std::nullopt;
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four digits are taken, so value fits 16 bits. A fifth digit is left unread and
        // fails the separator check below.
        while (length < 4 && is_hex(at(pointer))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal were the first decimal number of an IPv4 tail,
            // so step back and read them again. The tail fills two pieces, hence the limit of 6 on
            // the index.
            pointer -= static_cast<std::size_t>(length);
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(pointer) != eof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(pointer))) return std::nullopt;
                while (is_digit(at(pointer))) {
                    int number = at(pointer) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;  // no leading zeros
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            // The tail must end the address, and its pieces are already stored, so this skips the
            // hexadecimal store at the bottom of the loop.
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single colon must be followed by something: "1:" fails here, while "1::" goes on
            // to the compression branch.
            if (at(pointer) == eof) return std::nullopt;
        } else if (at(pointer) != eof) {
            return std::nullopt;
        }
        address[piece_index++] = static_cast<std::uint16_t>(value);
    }
    // Swaps the pieces written after "::" to the end, last one first, leaving zeros in the gap.
    // For "::1", swaps is 1 and address[1] trades places with address[7]. Without "::" all eight
    // pieces must be present.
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
        // Starting from a best length of 1 rules out single zeros, and the strict comparison keeps
        // the earlier of two equal runs.
        if (j - i > best_length) {
            compress = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        // The piece before the run has already written its colon, so one more completes "::"; at
        // index 0 both are needed. 1:0:0:2:0:0:0:3 comes out as "1:0:0:2::3".
        if (i == compress) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int digit = (address[i] >> shift) & 0xf;
            // Leading zeros are dropped, but the last digit is always written so that a zero piece
            // still gives "0".
            if (digit != 0 || started || shift == 0) {
                out += digits[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Empty parts are kept, so "a..b" gives three parts and empty text gives one. Callers rely on
// there being a last part. The views point into the caller's text.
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
    // A lone "0" stays decimal. "0x" with nothing after it passes the loop below untouched and
    // counts as 0.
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
        if (radix == 16 && is_hex(c))
            digit = static_cast<unsigned>(hex_value(c));
        else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix)
            digit = static_cast<unsigned>(c - '0');
        else
            return std::nullopt;
        // The cap of 2^40 is applied at every digit, so even a very long number can't wrap round
        // to a small, acceptable value.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, so "1.2.3.4."
// counts, while a lone empty part does not.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // Catches digits that are no valid number, such as "09" with its octal prefix; "a.09" is then
    // refused as a bad address instead of passing as a domain.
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
    // The last part covers all the bytes the others leave: with n parts it must be below
    // 256^(5-n). In "1.2.3" that is 65536, and the result is 1.2.0.3.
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
    // Opened once, on the first call. If opening fails, the null is kept too, and every later
    // non-ASCII domain is refused.
    static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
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
                // On overflow ICU reports the length it needs, so the second attempt has exactly
                // enough room. An overflow then would count as a failure.
                result.resize(static_cast<std::size_t>(length));
                continue;
            }
            if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return fail("invalid url: bad domain");
            result.resize(static_cast<std::size_t>(length));
            break;
        }
    }
    // Mapping can remove characters altogether, as with a domain made only of soft hyphens, and
    // the empty-label error is ignored above, so emptiness has to be tested here.
    if (result.empty()) return fail("invalid url: bad domain");
    // Runs on the final text of both branches, so a "/" that was written as "%2F" or produced by
    // the mapping is refused as well.
    for (char c : result)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return fail("invalid url: bad domain");
    return result;
}

// Nothing is decoded or lower-cased here. "%" is allowed and existing escapes stay as written;
// empty input gives an empty host.
Result<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input)
        if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return fail("invalid url: bad host");
    return percent_encode(input, EncodeSet::c0_control);
}

// Bytes of 0x80 and above belong to every set, so encoding a UTF-8 text byte by byte is the
// same as encoding it code point by code point.
bool in_encode_set(unsigned char b, EncodeSet set) {
    // "%" is in none of the sets, so encoding text that already holds "%20" leaves it unchanged.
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

}  // namespace

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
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

// Makes a single pass: "%2541" becomes "%41" and is not decoded again. A cut-off escape at the
// end, such as "%4", is copied through.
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

}  // namespace brelix::app::url_detail
