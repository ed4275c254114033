#pragma once
// Signing with the test-only manifest key of tests/support, by the publisher's own signer, for tests
// that publish manifests.

#include "publish/keys.hpp"

#include <brelix/key_chain.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brelix::test {

// The public half of the test key, 64 hexadecimal characters.
std::string test_manifest_key_hex();

// The text of manifest.sig for `manifest_bytes`: Base64 of the Ed25519 signature over the
// signing context and the bytes, then a line feed.
std::string sign_with_test_key(std::string_view manifest_bytes);

// Puts `manifest_bytes` and its signature by the test key in `store` as the publisher does: each
// file a second later than the one it replaces, so that a web server's validators change.
void serve_signed_manifest(const std::filesystem::path& store, std::string_view manifest_bytes);

// `count` new signing keys, in memory.
std::vector<publish::PrivateKey> make_keys(std::size_t count);

// The key statement of the links keys[0] -> keys[1] -> ... through the first `length` keys (all
// by default), each signed by both its keys.
common::KeyStatement key_chain(const std::vector<publish::PrivateKey>& keys, std::size_t length = SIZE_MAX);

}  // namespace brelix::test
