#include <brelix/encoding.hpp>
#include <brelix/signature.hpp>
#include <brelix/text.hpp>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <future>
#include <memory>
#include <new>
#include <string>

namespace brelix::common {
namespace {

struct BnFree {
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
struct BnCtxFree {
    void operator()(BN_CTX* context) const noexcept { BN_CTX_free(context); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// BIGNUM arithmetic fails only when it cannot allocate.
void must(int ok) {
    if (!ok) throw std::bad_alloc();
}

Bn new_bn() {
    Bn number(BN_new());
    if (!number) throw std::bad_alloc();
    return number;
}

// Every character with the Unicode White_Space property, as UTF-8.
constexpr std::string_view white_space[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim_white_space(std::string_view text) {
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (std::string_view space : white_space) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                trimmed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                trimmed = true;
            }
        }
    }
    return text;
}

// Ed25519 verification is one-shot in OpenSSL 3.0, so a signed message is laid out whole once:
// `context` followed by `message`.
std::string laid_out(std::string_view context, std::string_view message) {
    std::string signed_message;
    signed_message.reserve(context.size() + message.size());
    signed_message.append(context).append(message);
    return signed_message;
}

// Manifests from this size on are read while their signature is checked; below it a thread
// costs more than it saves.
constexpr std::size_t parallel_read_bytes = 1 << 20;

}  // namespace

Result<PublicKey> decode_manifest_key(std::string_view hex) {
    auto bytes = decode_hex(hex);
    if (!bytes) return fail("public key is hex: " + bytes.error());
    PublicKey key{};
    if (bytes->size() != key.size()) {
        return fail("public key is 32 bytes, got " + std::to_string(bytes->size()));
    }
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

bool is_point_encoding(const PublicKey& key) {
    std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_new());
    if (!context) throw std::bad_alloc();
    BN_CTX* ctx = context.get();

    Bn p = new_bn();  // 2^255 - 19
    must(BN_set_bit(p.get(), 255));
    must(BN_sub_word(p.get(), 19));

    PublicKey y_bytes = key;
    const bool x_sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;
    Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
    if (!y) throw std::bad_alloc();
    if (BN_cmp(y.get(), p.get()) >= 0) return false;

    // d = -121665 / 121666 mod p
    Bn d = new_bn(), denominator = new_bn();
    must(BN_set_word(denominator.get(), 121666));
    must(BN_mod_inverse(d.get(), denominator.get(), p.get(), ctx) != nullptr);
    must(BN_mul_word(d.get(), 121665));
    must(BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx));

    Bn y2 = new_bn(), u = new_bn(), v = new_bn(), one = new_bn();
    must(BN_one(one.get()));
    must(BN_mod_sqr(y2.get(), y.get(), p.get(), ctx));
    must(BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx));  // u = y^2 - 1
    must(BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx));
    must(BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx));  // v = d y^2 + 1, never 0: -1/d is no square

    // x = 0: the sign bit must be clear, there is no negative zero.
    if (BN_is_zero(u.get())) return !x_sign;
    // x^2 = u/v has a root exactly when u/v, and so u*v, is a square mod p; either root serves
    // whatever the sign bit asks for, since x != 0.
    Bn uv = new_bn();
    must(BN_mod_mul(uv.get(), u.get(), v.get(), p.get(), ctx));
    const int legendre = BN_kronecker(uv.get(), p.get(), ctx);
    must(legendre != -2);
    return legendre == 1;
}

bool signature_holds(std::string_view context, std::string_view message, std::span<const unsigned char, 64> signature,
                     const PublicKey& key) {
    return signed_message_holds(laid_out(context, message), signature, key);
}

bool signed_message_holds(std::string_view signed_message, std::span<const unsigned char, 64> signature,
                          const PublicKey& key) {
    std::unique_ptr<EVP_PKEY, PkeyFree> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> verifier(EVP_MD_CTX_new());
    if (!public_key || !verifier) throw std::bad_alloc();
    if (EVP_DigestVerifyInit(verifier.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) return false;
    return EVP_DigestVerify(verifier.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_message.data()), signed_message.size()) == 1;
}

Result<Manifest> verify_manifest(std::string_view manifest_bytes, std::string_view signature_text,
                                 const PublicKey& key) {
    return verify_signed_manifest(laid_out(signing_context, manifest_bytes), signature_text, key);
}

Result<Manifest> verify_signed_manifest(std::string_view signed_message, std::string_view signature_text,
                                        const PublicKey& key) {
    // The signature file is text: bytes that are no UTF-8 are refused before anything else.
    if (!is_valid_utf8(signature_text)) return fail("bad signature");
    if (!is_point_encoding(key)) return fail("bad public key");
    auto signature = decode_base64(trim_white_space(signature_text));
    if (!signature) return fail("bad signature encoding");
    if (signature->size() != 64) return fail("bad signature length");
    const std::span<const unsigned char, 64> signature_bytes(signature->data(), 64);
    if (!signed_message.starts_with(signing_context)) return fail("manifest signature does not match");
    const std::string_view manifest_bytes = signed_message.substr(signing_context.size());
    if (manifest_bytes.size() < parallel_read_bytes) {
        if (!signed_message_holds(signed_message, signature_bytes, key))
            return fail("manifest signature does not match");
        return read_manifest(manifest_bytes);
    }
    // A large manifest's signature is checked on a second core while this thread reads it. The
    // reading stays here so that the manifest's many small blocks come from the caller's own heap,
    // where they are used and freed later: read on the helper thread, the whole took a third
    // longer. What was read is handed on only when the signature holds, so an unsigned manifest is
    // never acted on; the reader is the same one that reads every manifest from the network.
    // Without a second thread the check runs after the reading.
    auto holds = std::async(std::launch::async | std::launch::deferred, signed_message_holds, signed_message,
                            signature_bytes, std::cref(key));
    Result<Manifest> read = read_manifest(manifest_bytes);
    if (!holds.get()) return fail("manifest signature does not match");
    return read;
}

}  // namespace brelix::common
