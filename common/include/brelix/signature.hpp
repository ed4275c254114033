#pragma once
// A manifest is acted on only when its detached Ed25519 signature holds.

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>

#include <array>
#include <span>
#include <string_view>

namespace brelix::common {

// Put in front of the manifest bytes to form the signed message; shared with the publisher.
inline constexpr std::string_view signing_context = "Brelix signed manifest 1\n";
static_assert(signing_context.size() == 25);

using PublicKey = std::array<unsigned char, 32>;

// Decodes the built-in key text. Fails with "public key is hex ..." or "public key is 32 bytes ...";
// with a correctly built key this never happens.
Result<PublicKey> decode_manifest_key(std::string_view hex);

// RFC 8032 point decoding (section 5.1.3) taken literally: true when `key` is the encoding of a
// curve point. Small-order points pass; y >= p, and x = 0 with the sign bit set, do not.
bool is_point_encoding(const PublicKey& key);

// Ed25519 (RFC 8032, no cofactor, S < L, R compared as bytes) of `signature` over `context`
// followed by `message`. The key's point decoding is the caller's: see is_point_encoding.
bool signature_holds(std::string_view context, std::string_view message, std::span<const unsigned char, 64> signature,
                     const PublicKey& key);

// signature_holds over a message already laid out: the context followed by the message.
bool signed_message_holds(std::string_view signed_message, std::span<const unsigned char, 64> signature,
                          const PublicKey& key);

// Checks the signature text (the signature file's bytes as they were read) over the manifest
// bytes, then reads the manifest from those same bytes. Fails with "bad signature" when the
// signature text is not valid UTF-8, "bad public key", "bad signature encoding", "bad signature length",
// "manifest signature does not match", or a text of read_manifest.
Result<Manifest> verify_manifest(std::string_view manifest_bytes, std::string_view signature_text,
                                 const PublicKey& key);

// verify_manifest over the signed message as a reader laid it out, signing_context followed by
// the manifest's bytes, which spares copying a manifest of up to 64 MiB to check it. A message
// that does not start with the context fails with "manifest signature does not match".
Result<Manifest> verify_signed_manifest(std::string_view signed_message, std::string_view signature_text,
                                        const PublicKey& key);

}  // namespace brelix::common
