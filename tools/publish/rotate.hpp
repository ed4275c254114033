#pragma once
// Handing the signing key on: the store's key statement (keys.json) gains a link from the key that
// signs now to a new one, signed by both, which launchers that trust any earlier key follow.

#include <brelix/key_chain.hpp>
#include <brelix/result.hpp>

#include <filesystem>

namespace brelix::publish {

// Adds the link from the key in `old_key_file` to the key in `new_key_file` to STORE/keys.json
// (made when missing) and answers the whole statement. The statement there must hold, end at the
// old key, and not name the new one; the chain stays within common::max_key_links. Fails, changing
// nothing, with the key files' texts, the statement's texts ("<path>: key statement: ..."), or a
// text saying which rule the rotation would break.
Result<common::KeyStatement> rotate_key(const std::filesystem::path& store, const std::filesystem::path& old_key_file,
                                        const std::filesystem::path& new_key_file);

// The statement beside `manifest` (keys.json in its folder), read and checked from `trusted`:
// none when there is no such file. Fails with "<path>: " and the system's text or a statement text.
Result<std::optional<common::KeyStatement>> statement_beside(const std::filesystem::path& manifest,
                                                             const common::PublicKey& trusted);

}  // namespace brelix::publish
