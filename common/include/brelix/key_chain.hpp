#pragma once
// Handing the manifest key on: the key statement (keys.json beside the manifest pair), a chain of
// links "from now on, key B signs", each signed by the key before it and by the new key, which a
// launcher follows from the key it trusts when a manifest does not verify under that key.

#include <brelix/manifest.hpp>
#include <brelix/result.hpp>
#include <brelix/signature.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelix::common {

inline constexpr std::string_view key_statement_name = "keys.json";

// A chain longer than this is refused: a key is replaced seldom, and each link costs a launcher
// two signature checks.
inline constexpr std::size_t max_key_links = 16;

// A statement of more bytes is refused before it is read (16 links take about 5 kB).
inline constexpr std::size_t key_statement_size_limit = 65536;

// Put in front of what both keys of a link sign; shared with the publisher.
inline constexpr std::string_view handover_context = "Brelix key handover 1\n";

using Signature = std::array<unsigned char, 64>;

struct KeyLink {
    PublicKey from{};
    PublicKey to{};
    Signature from_signature{};  // by `from`, over handover_message(from, to)
    Signature to_signature{};    // by `to`, over the same message
    bool operator==(const KeyLink&) const = default;
};

struct KeyStatement {
    std::vector<KeyLink> links;  // in order: each starts from the key the one before hands trust to
    bool operator==(const KeyStatement&) const = default;
};

// The message both keys of a link sign: handover_context, then "from <hex>\nto <hex>\n".
std::string handover_message(const PublicKey& from, const PublicKey& to);

// Reads keys.json strictly: one object with exactly the members "format" (1) and "links", an array
// of 1 to max_key_links objects with exactly "from" and "to" (64 lower-case hexadecimal
// characters, each a curve point) and "from_sig" and "to_sig" (strict Base64 of 64 bytes). The
// links must form one chain: each starts from the key the one before hands trust to ("link N does
// not start where link N-1 ends"), and no key comes twice ("link N hands trust back to a key of
// the chain"). Signatures are not checked here. Fails with "key statement: " and the problem.
Result<KeyStatement> read_key_statement(std::string_view bytes);

// The statement as the publisher writes it, two-space pretty with a final line end;
// read_key_statement reads it back to an equal value.
std::string write_key_statement(const KeyStatement& statement);

// The key trust passes to from `trusted`: every link's two signatures must hold ("key statement:
// link N is not signed by its old key" or "... by its new key"), and `trusted` must be a key of
// the chain ("key statement does not name the trusted key"); the answer is the chain's last key,
// `trusted` itself when it is the last.
Result<PublicKey> follow_key_chain(const KeyStatement& statement, const PublicKey& trusted);

// A manifest and the key it verified under.
struct TrustedManifest {
    Manifest manifest;
    PublicKey key{};
    std::optional<std::string> statement;  // the statement's bytes, when trust passed along it
};

// verify_signed_manifest under `trusted`; when that finds the signature does not match, and only
// then, `statement()` is asked for the key statement (none: there is none), whose chain must hold
// from `trusted` (read_key_statement, follow_key_chain), and the manifest must verify under the
// chain's last key. Fails with a text of verify_signed_manifest or of the statement.
Result<TrustedManifest> verify_along_key_chain(std::string_view signed_message, std::string_view signature_text,
                                               const PublicKey& trusted,
                                               const std::function<std::optional<std::string>()>& statement);

}  // namespace brelix::common
