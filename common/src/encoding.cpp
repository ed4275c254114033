/*
 * Converts bytes to base64 or hex text and back. The decoders look each character up in a
 * 256-entry table built at compile time and fail on the first one that is no digit, while the
 * encoders index the alphabet strings. Base64 decoding is strict, so a byte sequence has one
 * accepted spelling; hex is read in either case but written in lowercase. The functions share
 * nothing but constants, so they can be called in any order.
 */
#include <brelix/encoding.hpp>

#include <array>
#include <cstdint>

namespace brelix::common {
namespace {

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr std::int8_t not_a_digit = -1;

// Inverse of the alphabet, indexed by the character as an unsigned byte, so no lookup can fall
// outside it: 'A' gives 0, '/' gives 63 and '=' gives -1.
constexpr std::array<std::int8_t, 256> base64_values() {
    std::array<std::int8_t, 256> values{};
    values.fill(not_a_digit);
    for (std::size_t i = 0; i < base64_alphabet.size(); ++i) {
        values[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}

constexpr std::array<std::int8_t, 256> hex_values() {
    std::array<std::int8_t, 256> values{};
    values.fill(not_a_digit);
    for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        values['a' + i] = static_cast<std::int8_t>(10 + i);
        values['A' + i] = static_cast<std::int8_t>(10 + i);
    }
    return values;
}

constexpr auto base64_table = base64_values();
constexpr auto hex_table = hex_values();

}  // namespace

Result<std::vector<unsigned char>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return fail("bad base64");
    std::size_t padding = 0;
    // The length is a multiple of four here, so non-empty text has at least four characters and
    // size() - 2 is in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t digits = text.size() - padding;

    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const std::int8_t value = base64_table[static_cast<unsigned char>(text[i])];
        if (value == not_a_digit) return fail("bad base64");  // '=' lands here too: padding only at the end
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            bytes.push_back(static_cast<unsigned char>(bits >> bit_count));
            // Dropping the bits already written keeps the shift from overflowing and leaves just
            // the unused ones for the final check. "TQ==" has digits 19 and 16: 1232 >> 4 gives
            // 77, with 0 left over. "TR==" leaves 1 and is refused.
            bits &= (1u << bit_count) - 1;
        }
    }
    // Leftover bits are the unused low bits of the last digit: only zero gives one spelling.
    if (bits != 0) return fail("bad base64");
    return bytes;
}

std::string encode_base64(std::span<const unsigned char> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += base64_alphabet[group >> 18];
        text += base64_alphabet[(group >> 12) & 63];
        text += base64_alphabet[(group >> 6) & 63];
        text += base64_alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero, which gives the zero leftover bits that decode_base64
        // insists on.
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        text += base64_alphabet[group >> 18];
        text += base64_alphabet[(group >> 12) & 63];
        text += rest == 2 ? base64_alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

Result<std::vector<unsigned char>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return fail("bad hex");
    std::vector<unsigned char> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::int8_t high = hex_table[static_cast<unsigned char>(text[2 * i])];
        const std::int8_t low = hex_table[static_cast<unsigned char>(text[2 * i + 1])];
        if (high == not_a_digit || low == not_a_digit) return fail("bad hex");
        bytes[i] = static_cast<unsigned char>((high << 4) | low);
    }
    return bytes;
}

std::string encode_hex(std::span<const unsigned char> bytes) {
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = hex_digits[bytes[i] >> 4];
        text[2 * i + 1] = hex_digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace brelix::common
