#include <brelix/encoding.hpp>
#include <brelix/json.hpp>
#include <brelix/signature.hpp>

#include "publish/keys.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace brelix::common;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<unsigned char> hex_bytes(std::string_view hex) {
    auto bytes = decode_hex(hex);
    EXPECT_TRUE(bytes) << hex;
    return bytes ? *bytes : std::vector<unsigned char>{};
}

std::string hex_text(std::string_view hex) {
    auto bytes = hex_bytes(hex);
    return {bytes.begin(), bytes.end()};
}

// The next character of the Base64 alphabet, wrapping.
char base64_alphabet_next(char digit) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return alphabet[(alphabet.find(digit) + 1) % alphabet.size()];
}

std::string with_bit_flipped(std::string_view hex, std::size_t byte) {
    auto bytes = hex_bytes(hex);
    bytes.at(byte) ^= 1;
    return encode_hex(bytes);
}

PublicKey key_of(std::string_view hex) {
    auto key = decode_manifest_key(hex);
    EXPECT_TRUE(key) << hex;
    return key ? *key : PublicKey{};
}

// One signature vector over an arbitrary message, all fields hex.
struct Vector {
    std::string name, key, message, signature;
};

// Whether the signature holds over the message, with the key taken as it comes: a signature of
// another length than 64 bytes never does.
bool holds(const Vector& vector) {
    const auto signature = hex_bytes(vector.signature);
    return signature.size() == 64 &&
           signature_holds("", hex_text(vector.message), std::span<const unsigned char, 64>(signature.data(), 64),
                           key_of(vector.key));
}

// Compares the two checks with a vector's stated verdict: "accept" (the key is a point and the
// signature holds), "no match" (the key is a point, the signature does not hold) or
// "bad public key" (the key is no point, whatever the signature).
void expect_verdict(const Vector& vector, std::string_view stated) {
    const bool point = is_point_encoding(key_of(vector.key));
    if (stated == "bad public key") {
        EXPECT_FALSE(point) << vector.name << ": the key decodes";
        return;
    }
    EXPECT_TRUE(point) << vector.name << ": the key does not decode";
    EXPECT_EQ(holds(vector), stated == "accept") << vector.name << ": stated " << stated;
}

using Record = std::map<std::string, std::string>;

// The text and number members of each object, flattened: `path` names the arrays to descend,
// and members of the enclosing objects carry down (a Wycheproof group's key serves its tests).
void flatten(const json::Value& value, std::span<const std::string_view> path, Record inherited,
             std::vector<Record>& out) {
    for (const json::Member& member : value.members) {
        if (member.value.type == json::Type::string || member.value.type == json::Type::number) {
            inherited[member.key] = member.value.text;
        } else if (member.value.type == json::Type::object) {
            for (const json::Member& inner : member.value.members) inherited[inner.key] = inner.value.text;
        }
    }
    if (path.empty()) {
        out.push_back(std::move(inherited));
        return;
    }
    const json::Value* items = path.front().empty() ? &value : value.find(path.front());
    ASSERT_NE(items, nullptr) << path.front();
    for (const json::Value& item : items->items) flatten(item, path.subspan(1), inherited, out);
}

std::vector<Record> load_records(const char* file, std::initializer_list<std::string_view> path) {
    auto document = json::parse(read_text(std::string(BRELIX_TESTDATA_DIR) + file));
    EXPECT_TRUE(document) << file;
    std::vector<Record> records;
    if (document) flatten(*document, std::span(path.begin(), path.size()), {}, records);
    return records;
}

TEST(Ed25519, Rfc8032Vectors) {
    const auto records = load_records("/rfc8032/rfc8032-ed25519.json", {"vectors"});
    ASSERT_EQ(records.size(), 5u);
    for (const auto& record : records) {
        Vector vector{record.at("name"), record.at("public_key"), record.at("message"), record.at("signature")};
        expect_verdict(vector, "accept");

        // Any flipped bit of the message, R or S breaks it.
        Vector damaged = vector;
        damaged.signature = with_bit_flipped(vector.signature, 0);
        damaged.name = vector.name + " R";
        expect_verdict(damaged, "no match");
        damaged.signature = with_bit_flipped(vector.signature, 40);
        damaged.name = vector.name + " S";
        expect_verdict(damaged, "no match");
        damaged = vector;
        damaged.message += "00";
        damaged.name = vector.name + " message";
        expect_verdict(damaged, "no match");
    }
}

TEST(Ed25519, ContextAndMessageAreOneSignedMessage) {
    // TEST 1024 verifies whichever way its message is cut between context and message.
    const auto records = load_records("/rfc8032/rfc8032-ed25519.json", {"vectors"});
    const auto& record = records.at(3);
    ASSERT_EQ(record.at("name"), "TEST 1024");
    const std::string message = hex_text(record.at("message"));
    const auto signature = hex_bytes(record.at("signature"));
    const PublicKey key = key_of(record.at("public_key"));
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{25}, std::size_t{512}, message.size()}) {
        EXPECT_TRUE(signature_holds(std::string_view(message).substr(0, cut), std::string_view(message).substr(cut),
                                    std::span<const unsigned char, 64>(signature.data(), 64), key))
            << cut;
    }
}

TEST(Ed25519, WycheproofVectors) {
    // Every "valid" vector is accepted and every "invalid" one refused: none of the invalid ones
    // rests on a small-order key or R, which this variant accepts on purpose.
    const auto records = load_records("/wycheproof/ed25519_test.json", {"testGroups", "tests"});
    ASSERT_EQ(records.size(), 151u);
    for (const auto& record : records) {
        Vector vector{"tcId " + record.at("tcId"), record.at("pk"), record.at("msg"), record.at("sig")};
        const bool accepted = is_point_encoding(key_of(vector.key)) && holds(vector);
        EXPECT_EQ(accepted, record.at("result") == "valid") << vector.name;
    }
}

TEST(Ed25519, SpeccheckCasesInThisVariant) {
    // Key decoded by RFC 8032 first, then S < L, the key's bytes hashed unreduced, no cofactor,
    // R compared as bytes: small-order keys and R pass (0-2), mixed-order ones too (3), the
    // cofactored-only and out-of-range ones fail (4-9), a non-canonical key is no point (10-11).
    const std::string expected[] = {
        "accept",   "accept",   "accept",   "accept",   "no match",       "no match",
        "no match", "no match", "no match", "no match", "bad public key", "bad public key",
    };
    const auto records = load_records("/ed25519/cases.json", {""});
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        Vector vector{"case " + std::to_string(i), records[i].at("pub_key"), records[i].at("message"),
                      records[i].at("signature")};
        expect_verdict(vector, expected[i]);
    }
}

TEST(Ed25519, SmallOrderAndNonCanonicalKeys) {
    const std::map<std::string, std::string> expected = {
        {"identity_canonical", "accept"},        {"identity_y_eq_p_plus_1", "bad public key"},
        {"identity_x0_sign1", "bad public key"}, {"order2_x0_sign1", "bad public key"},
        {"order2_canonical", "accept"},          {"order4_y_eq_p", "bad public key"},
        {"order4_canonical_y0", "accept"},       {"rfc_test2_S_plus_L", "no match"},
        {"offcurve_y2", "bad public key"},
    };
    const auto records = load_records("/ed25519/variant-extra-cases.json", {""});
    ASSERT_EQ(records.size(), expected.size());
    for (const auto& record : records) {
        Vector vector{record.at("name"), record.at("pub_key"), record.at("message"), record.at("signature")};
        expect_verdict(vector, expected.at(vector.name));
    }
}

// Signs `message` as it stands with the test key of tests/support, by the publisher's own signer.
std::string sign_raw(std::string_view message) {
    auto key = brelix::publish::load_key(BRELIX_SOURCE_DIR "/tests/support/test-manifest-key.pem");
    EXPECT_TRUE(key) << (key ? "" : key.error());
    if (!key) return {};
    auto signature = brelix::publish::sign_message(*key, message);
    EXPECT_TRUE(signature);
    return signature ? std::string(signature->begin(), signature->end()) : std::string();
}

std::string base64_of(std::string_view bytes) {
    return encode_base64(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The signature file's 88 characters for `manifest`, signed with the context in front.
std::string signature_text(std::string_view manifest) {
    return base64_of(sign_raw(std::string(signing_context) + std::string(manifest)));
}

PublicKey test_key() {
    std::string hex = read_text(BRELIX_SOURCE_DIR "/tests/support/test-manifest-key.pub.hex");
    return key_of(hex.substr(0, 64));
}

const std::string good_manifest =
    R"({"format": 1, "serial": 7, "created": "2026-01-01", "launcher": null,
 "files": [{"p": "Brelix.exe", "h": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "s": 4}],
 "langs": [{"code": "en", "name": "English", "files": []}]}
)";

TEST(VerifyManifest, SignatureFileForms) {
    const std::string sig = signature_text(good_manifest);
    ASSERT_EQ(sig.size(), 88u);
    ASSERT_EQ(sig.substr(86), "==");
    std::string unused_bits = sig;  // the last digit before "==" carries 4 unused bits
    unused_bits[85] = base64_alphabet_next(unused_bits[85]);
    std::string url_safe = sig;
    url_safe[0] = '-';
    std::string url_safe_late = sig;
    url_safe_late[10] = '_';

    const std::pair<std::string, std::string> cases[] = {
        {sig, "ok"},
        {sig + "\n", "ok"},
        {sig + "\r\n", "ok"},
        {"  " + sig + "  ", "ok"},
        {"\t\v\f" + sig + "\n\n", "ok"},
        // Unicode White_Space around it: NEL, NBSP, ideographic space, paragraph separator.
        {"\xC2\x85\xC2\xA0" + sig + "\xE3\x80\x80\xE2\x80\xA9", "ok"},
        {sig.substr(0, 44) + "\n" + sig.substr(44), "bad signature encoding"},
        {sig.substr(0, 44) + " " + sig.substr(44), "bad signature encoding"},
        {sig.substr(0, 86), "bad signature encoding"},
        {sig.substr(0, 87), "bad signature encoding"},
        {url_safe, "bad signature encoding"},
        {url_safe_late, "bad signature encoding"},
        {unused_bits, "bad signature encoding"},
        // A zero-width space is no White_Space: it stays and spoils the encoding.
        {sig + "\xE2\x80\x8B", "bad signature encoding"},
        // Bytes that are no UTF-8 are no signature text at all.
        {sig + "\xFF", "bad signature"},
        {"\xC0\xAF" + sig, "bad signature"},
        {"", "bad signature length"},
        {" \r\n\t", "bad signature length"},
        {"\xE2\x80\xA8", "bad signature length"},
        {base64_of(std::string(63, 'a')), "bad signature length"},
        {base64_of(std::string(65, 'a')), "bad signature length"},
        {base64_of(std::string(128, 'a')), "bad signature length"},
    };
    for (const auto& [text, expected] : cases) {
        auto result = verify_manifest(good_manifest, text, test_key());
        EXPECT_EQ(result ? "ok" : result.error(), expected) << text;
    }
}

TEST(VerifyManifest, AnyChangeToTheSignedBytesIsNoMatch) {
    const std::string sig = signature_text(good_manifest);
    const PublicKey key = test_key();
    for (std::size_t i = 0; i < good_manifest.size(); ++i) {
        std::string changed = good_manifest;
        changed[i] ^= 0x20;
        auto result = verify_manifest(changed, sig, key);
        ASSERT_FALSE(result) << i;
        EXPECT_EQ(result.error(), "manifest signature does not match") << i;
    }
    const std::string variants[] = {
        "\xEF\xBB\xBF" + good_manifest,                     // a byte-order mark
        good_manifest + "\n",                               // a final line end added
        good_manifest.substr(0, good_manifest.size() - 1),  // the final line end removed
        good_manifest.substr(0, good_manifest.size() - 1) + "\r\n",
    };
    for (const std::string& variant : variants) {
        auto result = verify_manifest(variant, sig, key);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "manifest signature does not match");
    }

    // Signed without the context in front.
    auto bare = verify_manifest(good_manifest, base64_of(sign_raw(good_manifest)), key);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), "manifest signature does not match");

    // S + L: the same equation for S reduced mod L, refused all the same.
    auto raw = decode_base64(sig);
    ASSERT_TRUE(raw);
    const auto order = hex_bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = (*raw)[32 + i] + order[i] + carry;
        (*raw)[32 + i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);
    auto s_plus_l = verify_manifest(good_manifest, encode_base64(*raw), key);
    ASSERT_FALSE(s_plus_l);
    EXPECT_EQ(s_plus_l.error(), "manifest signature does not match");
}

TEST(VerifyManifest, ChecksComeInTheirOrder) {
    const PublicKey key = test_key();
    const std::string bad_json = R"({"format": 1, "serial": )";
    const std::string bad_document = R"({"format": 2, "serial": 1, "created": "", "files": [], "langs": []})";
    const PublicKey off_curve = key_of("0200000000000000000000000000000000000000000000000000000000000000");
    const std::string sig = signature_text(good_manifest);
    // Past 1 MiB the document is read while the signature is checked: the verdicts stay the same.
    const std::string padding(1 << 20, ' ');
    const std::string large_good = good_manifest + padding;
    const std::string large_bad_json = bad_json + padding;
    const std::string large_bad_document = bad_document + padding;

    struct Case {
        std::string what, manifest, signature;
        PublicKey key;
        std::string expected;
    };
    const Case cases[] = {
        {"good", good_manifest, sig, key, "ok"},
        {"the text before anything", "\xFF", "\xFF", off_curve, "bad signature"},
        {"the key before the encoding", good_manifest, "not base64!", off_curve, "bad public key"},
        {"the encoding before the length", good_manifest, "QQ=", key, "bad signature encoding"},
        {"the length before the check", good_manifest, "QUJD", key, "bad signature length"},
        {"a good signature over a bad document", bad_document, signature_text(bad_document), key,
         "unknown manifest format 2"},
        {"a bad signature over broken JSON", bad_json, sig, key, "manifest signature does not match"},
        {"a good signature over broken JSON", bad_json, signature_text(bad_json), key, "manifest: "},
        {"large: good", large_good, signature_text(large_good), key, "ok"},
        {"large: a bad signature over a bad document", large_bad_document, sig, key,
         "manifest signature does not match"},
        {"large: a bad signature over broken JSON", large_bad_json, sig, key, "manifest signature does not match"},
        {"large: a good signature over a bad document", large_bad_document, signature_text(large_bad_document), key,
         "unknown manifest format 2"},
        {"large: a good signature over broken JSON", large_bad_json, signature_text(large_bad_json), key, "manifest: "},
    };
    for (const Case& c : cases) {
        // As given, and as a reader lays out the signed message: the same verdict.
        for (const bool laid_out : {false, true}) {
            auto result = laid_out
                              ? verify_signed_manifest(std::string(signing_context) + c.manifest, c.signature, c.key)
                              : verify_manifest(c.manifest, c.signature, c.key);
            const std::string got = result ? "ok" : result.error();
            EXPECT_EQ(got.substr(0, c.expected.size()), c.expected)
                << c.what << (laid_out ? " (laid out)" : "") << ": " << got;
        }
    }
    // A signed message without the context in front is no signed manifest.
    auto unframed = verify_signed_manifest(good_manifest, sig, key);
    ASSERT_FALSE(unframed);
    EXPECT_EQ(unframed.error(), "manifest signature does not match");

    auto manifest = verify_manifest(good_manifest, sig, key);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->serial, 7u);
    EXPECT_EQ(manifest->files.at(0).p, "Brelix.exe");
}

TEST(ManifestKey, DecodesOnlyThirtyTwoHexBytes) {
    const std::string good = "90f52d85e3370b79a56b7ac64b5c121b7f3951635256d34a721e2890766464af";
    auto key = decode_manifest_key(good);
    ASSERT_TRUE(key);
    EXPECT_EQ(encode_hex(*key), good);
    const std::pair<std::string, std::string> refused[] = {
        {good.substr(0, 63), "public key is hex"},
        {good.substr(0, 62) + "zz", "public key is hex"},
        {good.substr(0, 62), "public key is 32 bytes"},
        {good + "00", "public key is 32 bytes"},
        {"", "public key is 32 bytes"},
    };
    for (const auto& [text, start] : refused) {
        auto result = decode_manifest_key(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().rfind(start, 0), 0u) << result.error();
    }
}

}  // namespace
