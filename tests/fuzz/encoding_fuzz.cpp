// Strict Base64 and hex: every accepted text is the one spelling of its bytes, and every byte
// string's spelling is accepted.

#include "fuzz_check.hpp"

#include <brelix/encoding.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

using namespace brelix::common;
using brelix::fuzz::require;

// Each input plays two parts: as text offered to the strict decoders, and as raw bytes that must
// survive encoding and decoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::span<const unsigned char> bytes(data, size);

    // Encoding again catches a decoder that is too lenient. "Zg==" and "Zh==" differ only in
    // unused bits, so accepting the second would give back "Zg==" and fail here.
    if (auto decoded = decode_base64(text)) {
        require(encode_base64(*decoded) == text, "an accepted base64 text is the encoding of its bytes");
    } else {
        require(decoded.error() == "bad base64", "base64 fails with its one text", decoded.error());
    }
    const std::string base64 = encode_base64(bytes);
    auto back = decode_base64(base64);
    require(back && std::ranges::equal(*back, bytes), "base64 of any bytes decodes back to them");

    if (auto decoded = decode_hex(text)) {
        // Hex digits are accepted in either case but written in lower case, so only A to F are
        // folded before comparing: "aF" becomes "af". Other characters stay as they are and would
        // still show up as a mismatch.
        std::string lower(text);
        std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'F' ? char(c + 32) : c; });
        require(encode_hex(*decoded) == lower, "an accepted hex text is its bytes in either letter case");
    } else {
        require(decoded.error() == "bad hex", "hex fails with its one text", decoded.error());
    }
    auto hex_back = decode_hex(encode_hex(bytes));
    require(hex_back && std::ranges::equal(*hex_back, bytes), "hex of any bytes decodes back to them");
    return 0;
}
