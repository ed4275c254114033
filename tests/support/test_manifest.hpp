#pragma once
// Signing with the test-only manifest key of tests/support, by the publisher's own signer, for tests
// that publish manifests.

#include <filesystem>
#include <string>
#include <string_view>

namespace brelix::test {

// The public half of the test key, 64 hexadecimal characters.
std::string test_manifest_key_hex();

// The text of manifest.sig for `manifest_bytes`: Base64 of the Ed25519 signature over the
// signing context and the bytes, then a line feed.
std::string sign_with_test_key(std::string_view manifest_bytes);

// Puts `manifest_bytes` and its signature by the test key in `store` as the publisher does: each
// file a second later than the one it replaces, so that a web server's validators change.
void serve_signed_manifest(const std::filesystem::path& store, std::string_view manifest_bytes);

}  // namespace brelix::test
