#pragma once
// Text helpers shared by the JSON reader, the manifest rules and the saved state:
// strict UTF-8, the Unicode lower-case mapping of paths, the quoted form used in messages, and
// byte counts as people read them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brelix::common {

// Length (1 to 4) of the well-formed UTF-8 character that starts `rest`; 0 when `rest` is empty
// or starts with an ill-formed sequence (stray continuation byte, overlong form, surrogate,
// code point above U+10FFFF, or a sequence cut short).
inline std::size_t utf8_char_length(std::string_view rest) noexcept {
    if (rest.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;
    const auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < rest.size() && byte(i) >= low && byte(i) <= high;
    };
    if (lead < 0xE0) return continuation(1) ? 2 : 0;
    if (lead < 0xF0) {
        // E0 would allow overlong forms, ED the surrogates D800-DFFF.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead < 0xF5) {
        // F0 would allow overlong forms, F4 code points above U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// True when all of `text` is well-formed UTF-8 (see utf8_char_length).
bool is_valid_utf8(std::string_view text) noexcept;

// The full Unicode lower-case mapping in the root locale, context included: a capital sigma that
// ends a word becomes the final form ("ΟΔΟΣ" gives "οδος"). ASCII text is mapped without ICU.
// `text` should be valid UTF-8; ill-formed bytes are carried over unchanged.
std::string to_lower(std::string_view text);

// The quoted form of a text for messages: between double quotes, with \" \\ \0 \t \r \n, and
// \u{hex} for every other control, format, separator (but the space), unassigned, private-use or
// combining character; other characters stand as they are. Ill-formed bytes show as \u{fffd}.
std::string quoted_form(std::string_view text);

// How byte_text rounds: a needed amount never reads as less than it is (up), a free amount never as
// more (down), an estimate as close as it can (nearest).
enum class Rounding { down, nearest, up };

// A byte count in decimal units (1 kB = 1000 bytes) with three significant figures, as the
// launcher's page shows sizes: "512 bytes", "2.70 MB", "20.1 MB", "201 MB", "1.00 GB".
std::string byte_text(std::uint64_t bytes, Rounding rounding);

}  // namespace brelix::common
