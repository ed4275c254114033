#include <brelix/text.hpp>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <iterator>

namespace brelix::common {
namespace {

constexpr std::uint64_t high_bits = 0x8080808080808080ull;

// Bytes in front of the first non-ASCII one, eight at a time (most paths are ASCII).
std::size_t ascii_prefix(std::string_view text) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        // Leaves i at the start of this block; the byte loop below then finds the exact position,
        // and also handles a tail shorter than eight.
        if (word & high_bits) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

// Needs one complete, well-formed sequence, since nothing is checked here. E2 82 AC gives 0x2000 |
// 0x80 | 0x2C = 0x20AC.
char32_t decode(std::string_view character) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(character[i])); };
    switch (character.size()) {
        case 1: return byte(0);
        case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

// Characters that would be invisible, ambiguous or would merge with the quote in a message.
bool needs_code_escape(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
    // Returning here keeps the plain space readable; the space separators below are thus only
    // non-ASCII ones, such as U+00A0.
    if (c < 0x80) return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return true;
        // Combining marks would attach to the character before them, even to the opening quote.
        default: return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
    }
}

void append_code_escape(std::string& out, char32_t c) {
    static constexpr char digits[] = "0123456789abcdef";
    char hex[8];
    int count = 0;
    do {
        hex[count++] = digits[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    while (count > 0) out += hex[--count];
    out += '}';
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        i += ascii_prefix(text.substr(i));
        if (i == text.size()) break;
        const std::size_t length = utf8_char_length(text.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string to_lower(std::string_view text) {
    std::string lower;
    if (ascii_prefix(text) == text.size()) {
        lower.assign(text);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lower;
    }
    lower.reserve(text.size());
    icu::StringByteSink<std::string> sink(&lower);
    UErrorCode status = U_ZERO_ERROR;
    // "" selects the root locale's rules; a null locale would follow the process's default locale.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                              nullptr, status);
    // Assigning also discards anything the sink had already received.
    if (U_FAILURE(status)) {
        // Only an allocation failure gets here; the ASCII-only mapping is the best left to offer.
        lower.assign(text);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string quoted_form(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8_char_length(text.substr(i));
        if (length == 0) {
            append_code_escape(out, 0xFFFD);
            ++i;
            continue;
        }
        const std::string_view character = text.substr(i, length);
        i += length;
        const char32_t c = decode(character);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\0': out += "\\0"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            default: break;
        }
        if (needs_code_escape(c))
            append_code_escape(out, c);
        else
            out += character;
    }
    out += '"';
    return out;
}

std::string byte_text(std::uint64_t bytes, Rounding rounding) {
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    std::size_t unit = 0;
    std::uint64_t scale = 1000;  // bytes in the unit
    while (unit + 1 < std::size(units) && bytes / 1000 >= scale) {
        scale *= 1000;
        ++unit;
    }
    // Three figures: hundredths of the unit below 10, tenths below 100, wholes above. Rounding may
    // carry into a fourth figure (9.996 kB up is 10.0 kB): the next coarser step is taken then.
    std::uint64_t step = bytes / scale < 10 ? scale / 100 : bytes / scale < 100 ? scale / 10 : scale;
    for (;;) {
        std::uint64_t figures = bytes / step;
        const std::uint64_t rest = bytes % step;
        if ((rounding == Rounding::up && rest != 0) || (rounding == Rounding::nearest && rest >= step - rest)) {
            ++figures;
        }
        if (figures < 1000) {
            const int decimals = step == scale ? 0 : step * 10 == scale ? 1 : 2;
            std::string text = std::to_string(figures);
            if (decimals > 0) text.insert(text.size() - static_cast<std::size_t>(decimals), ".");
            return text + " " + units[unit];
        }
        if (step < scale) {
            step *= 10;
        } else {
            // 999.6 kB to the nearest whole is 1.00 MB. The largest count (18.4 EB) never gets here.
            scale *= 1000;
            step = scale / 100;
            ++unit;
        }
    }
}

}  // namespace brelix::common
