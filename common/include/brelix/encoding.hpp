#pragma once
// Strict Base64 and hexadecimal: one spelling per byte string, so a signature or a key
// that reaches the crypto has exactly one text form.

#include <brelix/result.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelix::common {

// Standard alphabet ("+", "/") with complete "=" padding; the empty text is zero bytes.
// Refuses anything else: other characters, inner or missing padding, a length not a multiple
// of four, non-zero unused bits before the padding. Fails with "bad base64".
Result<std::vector<unsigned char>> decode_base64(std::string_view text);

// Standard alphabet with padding; decode_base64 reads it back.
std::string encode_base64(std::span<const unsigned char> bytes);

// An even number of 0-9, a-f, A-F. Fails with "bad hex".
Result<std::vector<unsigned char>> decode_hex(std::string_view text);

// Two lower-case hexadecimal characters per byte.
std::string encode_hex(std::span<const unsigned char> bytes);

}  // namespace brelix::common
