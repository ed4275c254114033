/*
 * Parses, writes and checks a key statement, a JSON list of links in which an old signing key
 * hands over to a new one, and uses it to verify a manifest signed by a later key than the trusted
 * one. Reading settles only the form: encodings, limits, each link starting where the previous one
 * ends, and no key coming back. The signatures are checked separately by follow_key_chain, which
 * relies on that order and returns the last key. verify_along_key_chain ties these together: it
 * tries the trusted key first and turns to the statement only when the signature does not match.
 */
#include <brelix/encoding.hpp>
#include <brelix/json.hpp>
#include <brelix/key_chain.hpp>
#include <brelix/text.hpp>

#include <algorithm>
#include <set>

namespace brelix::common {
namespace {

using json::Reader;

// Compared as text with the error of verify_signed_manifest, so both wordings must stay identical;
// otherwise the key statement would never be consulted.
constexpr std::string_view mismatch = "manifest signature does not match";

// True for an empty text as well, so the caller has to check the length itself.
bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An object of exactly the members `names`, each once, in any order; read(index, reader) reads
// the value of names[index]. Fails at the first member not named, a member given twice, or, at
// the closing brace, the first one absent.
template <std::size_t Count, class Read>
Status read_exact_object(Reader& reader, std::string_view expected, const std::array<std::string_view, Count>& names,
                         Read&& read) {
    if (Status status = reader.begin_object(expected); !status) return status;
    std::array<bool, Count> seen{};
    for (;;) {
        bool more = false;
        std::string_view key;
        if (Status status = reader.next_member(more, key); !status) return status;
        if (!more) break;
        const auto at = std::find(names.begin(), names.end(), key);
        if (at == names.end()) return reader.error_at(reader.key_offset(), "unknown member " + quoted_form(key));
        const auto index = static_cast<std::size_t>(at - names.begin());
        if (seen[index]) return reader.error_at(reader.key_offset(), "member " + quoted_form(key) + " given twice");
        seen[index] = true;
        if (Status status = read(index, reader); !status) return status;
    }
    // The reader already stands behind the closing brace here, hence the step back by one.
    for (std::size_t i = 0; i < Count; ++i)
        if (!seen[i]) return reader.error_at(reader.offset() - 1, "missing member " + quoted_form(names[i]));
    return {};
}

Status read_key(Reader& reader, PublicKey& key) {
    // Taken before the read, so that the errors below point at the value and not behind it.
    const std::size_t at = reader.offset();
    std::string text;
    if (Status status = reader.read_string(text); !status) return status;
    auto bytes = decode_hex(text);
    // Upper-case digits are refused so that a key has a single spelling. The length check also
    // bounds the copy below: 64 digits decode to 32 bytes.
    if (text.size() != 64 || !is_lower_hex(text) || !bytes) return reader.error_at(at, "not a key in hex");
    std::copy(bytes->begin(), bytes->end(), key.begin());
    if (!is_point_encoding(key)) return reader.error_at(at, "not a public key");
    return {};
}

Status read_signature(Reader& reader, Signature& signature) {
    const std::size_t at = reader.offset();
    std::string text;
    if (Status status = reader.read_string(text); !status) return status;
    auto bytes = decode_base64(text);
    // The exact size is required before the copy, which would otherwise overrun the signature or
    // leave part of it unset.
    if (!bytes || bytes->size() != signature.size()) return reader.error_at(at, "not a signature in base64");
    std::copy(bytes->begin(), bytes->end(), signature.begin());
    return {};
}

Status read_link(Reader& reader, KeyLink& link) {
    // The order matters: the switch below picks the field by the position in this list, with
    // from_sig and to_sig at 2 and 3.
    constexpr std::array<std::string_view, 4> names = {"from", "to", "from_sig", "to_sig"};
    return read_exact_object(reader, "a link", names, [&](std::size_t index, Reader& r) {
        switch (index) {
            case 0: return read_key(r, link.from);
            case 1: return read_key(r, link.to);
            case 2: return read_signature(r, link.from_signature);
            default: return read_signature(r, link.to_signature);
        }
    });
}

// Members may come in any order, so links can be parsed before the format number has been seen; an
// unknown format still fails the whole read.
Status read_statement(std::string_view bytes, KeyStatement& statement) {
    Reader reader(bytes);
    constexpr std::array<std::string_view, 2> names = {"format", "links"};
    Status status = read_exact_object(reader, "a key statement", names, [&](std::size_t index, Reader& r) -> Status {
        if (index == 0) {
            const std::size_t at = r.offset();
            std::uint32_t format = 0;
            if (Status read = r.read_u32(format); !read) return read;
            if (format != 1) return r.error_at(at, "unknown format " + std::to_string(format));
            return {};
        }
        return json::read_array(r, [&](Reader& element) -> Status {
            // Checked before the list grows, so it never holds more than max_key_links, and the
            // surplus link is refused unparsed.
            if (statement.links.size() == max_key_links)
                return element.error_at(element.offset(), "more than " + std::to_string(max_key_links) + " links");
            return read_link(element, statement.links.emplace_back());
        });
    });
    // Runs only after a good read, so that an earlier error is not replaced.
    if (status) status = reader.finish();
    return status;
}

// Counts from one for the reader of the message: index 0 is "link 1".
std::string link_text(std::size_t index) { return "link " + std::to_string(index + 1); }

}  // namespace

// The exact text that both keys of a link sign. It names both keys, so a signature made for one
// pair does not fit another; changing a single byte of it invalidates every existing statement.
std::string handover_message(const PublicKey& from, const PublicKey& to) {
    std::string message(handover_context);
    message += "from " + encode_hex(from) + "\nto " + encode_hex(to) + "\n";
    return message;
}

Result<KeyStatement> read_key_statement(std::string_view bytes) {
    if (bytes.size() > key_statement_size_limit) return fail("key statement: too large");
    KeyStatement statement;
    if (Status status = read_statement(bytes, statement); !status) return fail("key statement: " + status.error());
    if (statement.links.empty()) return fail("key statement: no links");
    // Starts with the first old key, which is no link's target yet. For A to B, B to A the set
    // holds A, then B, and link 2 fails on inserting A again; a link from a key to itself fails
    // the same way.
    std::set<PublicKey> keys{statement.links.front().from};
    for (std::size_t i = 0; i < statement.links.size(); ++i) {
        const KeyLink& link = statement.links[i];
        if (i > 0 && link.from != statement.links[i - 1].to)
            return fail("key statement: " + link_text(i) + " does not start where " + link_text(i - 1) + " ends");
        if (!keys.insert(link.to).second)
            return fail("key statement: " + link_text(i) + " hands trust back to a key of the chain");
    }
    return statement;
}

// Checks nothing itself: a statement without links or with a broken order is written as it stands,
// and read_key_statement refuses it afterwards.
std::string write_key_statement(const KeyStatement& statement) {
    json::Writer writer(json::Layout::pretty);
    writer.begin_object().key("format").u64(1).key("links").begin_array();
    for (const KeyLink& link : statement.links) {
        writer.begin_object()
            .key("from")
            .string(encode_hex(link.from))
            .key("to")
            .string(encode_hex(link.to))
            .key("from_sig")
            .string(encode_base64(link.from_signature))
            .key("to_sig")
            .string(encode_base64(link.to_signature))
            .end_object();
    }
    writer.end_array().end_object();
    return writer.take() + "\n";
}

Result<PublicKey> follow_key_chain(const KeyStatement& statement, const PublicKey& trusted) {
    // Every link is checked, not only those after `trusted`: a statement holds as a whole or not at all.
    for (std::size_t i = 0; i < statement.links.size(); ++i) {
        const KeyLink& link = statement.links[i];
        const std::string message = handover_message(link.from, link.to);
        // The old key's signature shows that it agreed to the handover, the new key's below that
        // its holder has the private half.
        if (!signature_holds({}, message, link.from_signature, link.from))
            return fail("key statement: " + link_text(i) + " is not signed by its old key");
        if (!signature_holds({}, message, link.to_signature, link.to))
            return fail("key statement: " + link_text(i) + " is not signed by its new key");
    }
    const bool named = std::any_of(statement.links.begin(), statement.links.end(),
                                   [&](const KeyLink& link) { return link.from == trusted || link.to == trusted; });
    // Also covers a statement without links, for which any_of is false, so back() is not reached
    // on an empty list.
    if (!named) return fail("key statement does not name the trusted key");
    // For A to B to C the answer is C whether A, B or C is trusted.
    return statement.links.back().to;
}

Result<TrustedManifest> verify_along_key_chain(std::string_view signed_message, std::string_view signature_text,
                                               const PublicKey& trusted,
                                               const std::function<std::optional<std::string>()>& statement) {
    auto manifest = verify_signed_manifest(signed_message, signature_text, trusted);
    // The empty statement tells the caller that the trusted key itself was enough.
    if (manifest) return TrustedManifest{std::move(manifest).value(), trusted, std::nullopt};
    // Only a signature that does not match may be one by a later key; every other failure stands.
    if (manifest.error() != mismatch || !statement) return fail(manifest.error());
    std::optional<std::string> bytes = statement();
    // Without a statement the first mismatch remains the answer.
    if (!bytes) return fail(manifest.error());
    auto read = read_key_statement(*bytes);
    if (!read) return fail(read.error());
    auto last = follow_key_chain(*read, trusted);
    if (!last) return fail(last.error());
    // The chain ends at the key already tried, so a second attempt could only fail again.
    if (*last == trusted) return fail(manifest.error());
    auto along = verify_signed_manifest(signed_message, signature_text, *last);
    if (!along) return fail(along.error());
    // Hands back the new key together with the raw statement bytes that led to it.
    return TrustedManifest{std::move(along).value(), *last, std::move(bytes)};
}

}  // namespace brelix::common
