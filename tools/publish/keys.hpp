#pragma once
// The publisher's signing key: PKCS#8 PEM files, the form `openssl genpkey -algorithm ed25519` writes.

#include <brelix/key_chain.hpp>
#include <brelix/result.hpp>
#include <brelix/signature.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace brelix::publish {

// An Ed25519 private key held in memory; move-only.
struct PrivateKey {
    struct Free {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    std::unique_ptr<evp_pkey_st, Free> key;
};

// Makes a new key in memory. Fails with "cannot make a key".
Result<PrivateKey> make_key();

// Makes a new key and writes it to `path` with mode 0600, never over an existing file.
// Fails with "<path>: " and the system's text, or "cannot make a key".
Result<PrivateKey> make_key_file(const std::filesystem::path& path);

// Reads an unencrypted Ed25519 private key in PEM form. Fails with "<path>: " and the system's
// text, or "<path>: not an unencrypted Ed25519 private key in PEM form".
Result<PrivateKey> load_key(const std::filesystem::path& path);

common::PublicKey public_key_of(const PrivateKey& key);

// The raw Ed25519 signature over `message` as it stands (no signing context is added). Fails with
// "cannot sign" when the crypto library fails.
Result<std::array<unsigned char, 64>> sign_message(const PrivateKey& key, std::string_view message);

// The signature file's text: Base64 of the Ed25519 signature over the signing context followed by
// `manifest_bytes`, then a line feed. Fails with "cannot sign" when the crypto library fails.
Result<std::string> sign_manifest(const PrivateKey& key, std::string_view manifest_bytes);

// The link of a key statement that hands trust from `old_key` to `new_key`, signed by both.
// Fails with "cannot sign".
Result<common::KeyLink> handover_link(const PrivateKey& old_key, const PrivateKey& new_key);

}  // namespace brelix::publish
