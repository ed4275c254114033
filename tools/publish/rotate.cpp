/*
 * Grows the store's key statement by one link and reads the statement that lies beside a manifest.
 * Both entry points load it through one helper, which keeps a missing file (an empty optional)
 * apart from one that cannot be read or parsed (a failure). rotate_key tests the chain already
 * there, appends the handover link and parses its own output again before it touches the store.
 * statement_beside follows the chain from a key its caller trusts, rotate_key from the chain's own
 * first key.
 */
#include "rotate.hpp"

#include "keys.hpp"
#include "store.hpp"

#include <brelix/encoding.hpp>

#include <system_error>

namespace brelix::publish {

namespace fs = std::filesystem;

namespace {

// The statement in `path` as it stands (signatures checked), or none when there is no file.
Result<std::optional<common::KeyStatement>> read_statement_file(const fs::path& path) {
    std::error_code error;
    // exists answers false for a failed lookup too, and only then sets the error. Taken for a
    // missing file, it would let rotate_key start a new chain over the present one.
    if (!fs::exists(path, error)) {
        if (error) return fail(path.string() + ": " + error.message());
        return std::optional<common::KeyStatement>();
    }
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(bytes.error());
    auto statement = common::read_key_statement(*bytes);
    if (!statement) return fail(path.string() + ": " + statement.error());
    return std::optional<common::KeyStatement>(std::move(statement).value());
}

}  // namespace

Result<common::KeyStatement> rotate_key(const fs::path& store, const fs::path& old_key_file,
                                        const fs::path& new_key_file) {
    auto old_key = load_key(old_key_file);
    if (!old_key) return fail(old_key.error());
    auto new_key = load_key(new_key_file);
    if (!new_key) return fail(new_key.error());
    const common::PublicKey from = public_key_of(*old_key);
    const common::PublicKey to = public_key_of(*new_key);
    if (from == to) return fail("--old and --new are the same key");

    const fs::path path = store / common::key_statement_name;
    auto present = read_statement_file(path);
    if (!present) return fail(present.error());
    // No file gives a statement without links: the first rotation skips the chain checks and
    // starts a chain of one.
    common::KeyStatement statement = present->value_or(common::KeyStatement{});
    if (!statement.links.empty()) {
        // The whole chain must hold before it grows: a launcher refuses it all for one bad link.
        if (auto last = common::follow_key_chain(statement, statement.links.front().from); !last)
            return fail(path.string() + ": " + last.error());
        // With links A to B and B to C, only C may be --old; a link from B would not join the end.
        if (statement.links.back().to != from)
            return fail("the chain in " + path.string() + " ends at key " +
                        common::encode_hex(statement.links.back().to) +
                        ", not at the --old key: rotate from the key that signs now");
        // Comparing the from ends is enough: in A to B, B to C, this loop catches A and B, and C
        // is --old itself, already known to differ from --new.
        for (const auto& link : statement.links)
            if (link.from == to)
                return fail("the --new key signed before (the chain already named it): make a new key");
        if (statement.links.size() == common::max_key_links)
            return fail("the chain already has " + std::to_string(common::max_key_links) +
                        " links, the most launchers follow; ship a launcher built with the --old key instead");
    }
    auto link = handover_link(*old_key, *new_key);
    if (!link) return fail(link.error());
    statement.links.push_back(*link);
    const std::string text = common::write_key_statement(statement);
    // What is written must read back and hold as launchers check it.
    auto read_back = common::read_key_statement(text);
    if (!read_back || !common::follow_key_chain(*read_back, statement.links.front().from))
        return fail("the new statement does not hold as written");
    std::error_code error;
    fs::create_directories(store, error);
    if (error) return fail(store.string() + ": " + error.message());
    if (auto placed = replace_served_file(path, text); !placed) return fail(placed.error());
    return statement;
}

Result<std::optional<common::KeyStatement>> statement_beside(const fs::path& manifest,
                                                             const common::PublicKey& trusted) {
    const fs::path folder = manifest.has_parent_path() ? manifest.parent_path() : fs::path(".");
    const fs::path path = folder / common::key_statement_name;
    auto statement = read_statement_file(path);
    // A failure and an absent file both pass through unchanged, so callers must test the result
    // and then the optional.
    if (!statement || !*statement) return statement;
    if (auto last = common::follow_key_chain(**statement, trusted); !last)
        return fail(path.string() + ": " + last.error());
    return statement;
}

}  // namespace brelix::publish
