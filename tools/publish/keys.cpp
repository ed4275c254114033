/*
 * Makes, stores, loads and uses Ed25519 keys through OpenSSL, with each OpenSSL object held by a
 * unique_ptr so that early returns free it. Keys come from make_key, make_key_file or load_key,
 * and the other functions expect one of those. Both kinds of signed output go through
 * sign_message: sign_manifest puts the signing context before the bytes, and handover_link has two
 * keys sign one shared message.
 */
#include "keys.hpp"

#include "store.hpp"

#include <brelix/encoding.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

namespace brelix::publish {
namespace {

struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// Refuses instead of prompting: a key with a passphrase is not a form we read.
int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

// Defined here because the header only forward-declares the OpenSSL type.
void PrivateKey::Free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

Result<PrivateKey> make_key() {
    PrivateKey key{std::unique_ptr<evp_pkey_st, PrivateKey::Free>(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))};
    if (!key.key) return fail("cannot make a key");
    return key;
}

// The key is returned only once its file is written, so a caller never holds a key from here that
// was not saved.
Result<PrivateKey> make_key_file(const std::filesystem::path& path) {
    auto made = make_key();
    if (!made) return fail(made.error());
    PrivateKey key = std::move(made).value();
    std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
    // The null cipher leaves the PEM text unencrypted, which is the only form load_key accepts.
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return fail("cannot make a key");
    }
    char* text = nullptr;
    // `text` points into the BIO's own buffer, so `pem` must stay alive until the file is written.
    const long size = BIO_get_mem_data(pem.get(), &text);
    // O_EXCL: an existing key is never overwritten, whatever it is.
    if (auto written = write_new_file(path, std::string_view(text, static_cast<std::size_t>(size)), 0600); !written) {
        return fail(written.error());
    }
    return key;
}

Result<PrivateKey> load_key(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text) return fail(text.error());
    // The BIO reads straight from `text` without copying, so `text` must outlive the parsing.
    std::unique_ptr<BIO, BioFree> pem(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    PrivateKey key{std::unique_ptr<evp_pkey_st, PrivateKey::Free>(
        pem ? PEM_read_bio_PrivateKey(pem.get(), nullptr, no_passphrase, nullptr) : nullptr)};
    // PEM can hold other key types: an RSA key parses well but is refused here, before it can
    // reach the signing code.
    if (!key.key || EVP_PKEY_get_id(key.key.get()) != EVP_PKEY_ED25519) {
        return fail(path.string() + ": not an unencrypted Ed25519 private key in PEM form");
    }
    return key;
}

common::PublicKey public_key_of(const PrivateKey& key) {
    common::PublicKey public_key{};
    // Goes in as the room available and is overwritten with the length written.
    std::size_t size = public_key.size();
    // An Ed25519 key always has its 32 public bytes.
    EVP_PKEY_get_raw_public_key(key.key.get(), public_key.data(), &size);
    return public_key;
}

Result<std::array<unsigned char, 64>> sign_message(const PrivateKey& key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> signer(EVP_MD_CTX_new());
    std::array<unsigned char, 64> signature{};
    std::size_t size = signature.size();
    // The digest argument is null because Ed25519 does its own hashing, and OpenSSL signs with it
    // only in this one-shot form, not through update calls. The whole message must therefore be in
    // memory.
    if (!signer || EVP_DigestSignInit(signer.get(), nullptr, nullptr, nullptr, key.key.get()) != 1 ||
        EVP_DigestSign(signer.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        size != signature.size()) {
        return fail("cannot sign");
    }
    return signature;
}

Result<std::string> sign_manifest(const PrivateKey& key, std::string_view manifest_bytes) {
    std::string message;
    message.reserve(common::signing_context.size() + manifest_bytes.size());
    // The context comes first and the bytes follow unchanged, so reformatting the manifest after
    // signing, even by one space, makes the signature invalid.
    message.append(common::signing_context).append(manifest_bytes);
    auto signature = sign_message(key, message);
    if (!signature) return fail(signature.error());
    return common::encode_base64(*signature) + "\n";
}

// The direction is part of the message, so swapping the arguments makes a different link. Both
// signatures are obtained before either is stored, and a failure of one returns no half-signed
// link.
Result<common::KeyLink> handover_link(const PrivateKey& old_key, const PrivateKey& new_key) {
    common::KeyLink link;
    link.from = public_key_of(old_key);
    link.to = public_key_of(new_key);
    const std::string message = common::handover_message(link.from, link.to);
    auto by_old = sign_message(old_key, message);
    if (!by_old) return fail(by_old.error());
    auto by_new = sign_message(new_key, message);
    if (!by_new) return fail(by_new.error());
    link.from_signature = *by_old;
    link.to_signature = *by_new;
    return link;
}

}  // namespace brelix::publish
