#include <brelix/encoding.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using brelix::common::decode_base64;
using brelix::common::decode_hex;
using brelix::common::encode_base64;
using brelix::common::encode_hex;

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, RoundTripsEveryTailLength) {
    // RFC 4648 section 10 vectors, both ways.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
        auto decoded = decode_base64(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(*decoded, bytes_of(plain)) << encoded;
    }
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    auto back = decode_base64(encode_base64(all));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all);
}

TEST(Base64, RefusesEveryOtherSpelling) {
    const char* refused[] = {
        "Zm9vYg",      // padding missing
        "Zm9vYg=",     // padding incomplete
        "Zm9vY===",    // more padding than the group needs
        "Zm9=vYmE",    // padding inside
        "====",        // nothing but padding
        "Zm9vYh==",    // unused bits not zero (g -> h)
        "Zm9vYmF=",    // unused bits not zero in a two-byte tail
        "Zm9v\nYmFy",  // a line break inside
        "Zm9v YmFy",   // a space inside
        "-_-_",        // URL-safe alphabet
        "Zm9vYmFy=",   // not a multiple of four
        "Zg==Zg==",    // padding before the end
    };
    for (const char* text : refused) {
        auto decoded = decode_base64(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), "bad base64");
    }
    EXPECT_FALSE(decode_base64(std::string_view("Zm9v\0\0\0\0", 8)));
}

TEST(Hex, DecodesBothCasesAndEncodesLowerCase) {
    auto decoded = decode_hex("00fFa0Ab");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (std::vector<unsigned char>{0x00, 0xff, 0xa0, 0xab}));
    EXPECT_EQ(encode_hex(*decoded), "00ffa0ab");
    auto empty = decode_hex("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    for (const char* text : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+0"}) {
        auto refused = decode_hex(text);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error(), "bad hex");
    }
}

}  // namespace
