// Manifest signature check. Input: a mode byte, a length byte n, n bytes of signature material,
// then the manifest bytes. The fuzzer holds a signing key of its own, so it can also check that a
// right signature (in any Unicode white space) gives exactly what read_manifest gives, and that
// one flipped bit, or a signature without the signing context, never holds.

#include "fuzz_check.hpp"

#include <brelix/encoding.hpp>
#include <brelix/manifest.hpp>
#include <brelix/signature.hpp>
#include <brelix/text.hpp>

#include "publish/keys.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace brelix::common;
using brelix::Result;
using brelix::fuzz::broken;
using brelix::fuzz::require;

namespace {

struct Signer {
    brelix::publish::PrivateKey key;
    PublicKey public_key{};
};

const Signer& signer() {
    static const Signer made = [] {
        const std::array<unsigned char, 32> seed{'f', 'u', 'z', 'z'};
        Signer s;
        s.key.key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        if (!s.key.key) broken("the fuzzer's own key");
        s.public_key = brelix::publish::public_key_of(s.key);
        return s;
    }();
    return made;
}

// Signs by the publisher's own signer, `context` in front of `bytes`.
std::array<unsigned char, 64> sign(std::string_view context, std::string_view bytes) {
    std::string message(context);
    message.append(bytes);
    auto signature = brelix::publish::sign_message(signer().key, message);
    if (!signature) broken("signing");
    return *signature;
}

constexpr std::string_view white_space[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool same(const Result<Manifest>& a, const Result<Manifest>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error() == b.error();
}

bool is_signature_text(const std::string& error) {
    return error == "bad signature" || error == "bad signature encoding" || error == "bad signature length" ||
           error == "manifest signature does not match";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const unsigned mode = data[0] % 5;
    const std::size_t n = std::min<std::size_t>(data[1], size - 2);
    const std::string_view material = input.substr(2, n);
    const std::string_view manifest = input.substr(2 + n);
    const PublicKey& key = signer().public_key;

    switch (mode) {
        case 0: {  // a key of the input's own, then a signature text
            PublicKey foreign{};
            const std::size_t key_bytes = std::min(material.size(), foreign.size());
            std::copy_n(material.begin(), key_bytes, foreign.begin());
            const std::string_view signature_text = material.substr(key_bytes);
            auto result = verify_manifest(manifest, signature_text, foreign);
            if (!is_valid_utf8(signature_text)) {
                require(!result && result.error() == "bad signature",
                        "a signature file that is no text is refused first");
            } else if (!is_point_encoding(foreign)) {
                require(!result && result.error() == "bad public key", "a key off the curve is refused first");
            } else if (result || !is_signature_text(result.error())) {
                require(same(result, read_manifest(manifest)), "a holding signature gives read_manifest's answer");
            }
            break;
        }
        case 1: {  // any signature text under the fuzzer's key
            auto result = verify_manifest(manifest, material, key);
            if (result || !is_signature_text(result.error())) {
                require(same(result, read_manifest(manifest)), "a holding signature gives read_manifest's answer");
            }
            break;
        }
        case 2: {  // the right signature inside white space taken from the input
            std::string text;
            const std::size_t half = material.size() / 2;
            for (std::size_t i = 0; i < half; ++i) text += white_space[static_cast<unsigned char>(material[i]) % 25];
            text += encode_base64(sign(signing_context, manifest));
            for (std::size_t i = half; i < material.size(); ++i) {
                text += white_space[static_cast<unsigned char>(material[i]) % 25];
            }
            require(same(verify_manifest(manifest, text, key), read_manifest(manifest)),
                    "a right signature gives exactly read_manifest's answer");
            break;
        }
        case 3: {  // the right signature with one bit flipped
            auto signature = sign(signing_context, manifest);
            const unsigned bit = material.size() >= 2 ? (unsigned(data[2]) << 8 | data[3]) % 512 : 0;
            signature[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
            auto result = verify_manifest(manifest, encode_base64(signature), key);
            require(!result && result.error() == "manifest signature does not match", "a flipped bit never holds");
            break;
        }
        default: {  // signed without the signing context in front
            auto result = verify_manifest(manifest, encode_base64(sign({}, manifest)), key);
            require(!result && result.error() == "manifest signature does not match",
                    "the context is part of the message");
            break;
        }
    }
    return 0;
}
