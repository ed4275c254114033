// Key statements: reading them strictly, following a chain from the trusted key, and taking a
// manifest signed by the chain's last key. Keys are made and links signed by the publisher's own code.

#include "test_manifest.hpp"

#include "publish/keys.hpp"

#include <brelix/encoding.hpp>
#include <brelix/key_chain.hpp>
#include <brelix/manifest.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using brelix::common::KeyLink;
using brelix::common::KeyStatement;
using brelix::common::PublicKey;
using brelix::common::read_key_statement;
using brelix::common::write_key_statement;
using brelix::publish::PrivateKey;
using brelix::publish::public_key_of;
using brelix::test::key_chain;
using brelix::test::make_keys;
namespace common = brelix::common;
namespace publish = brelix::publish;

// One step of a chain: `from` hands trust to `to`, and the link carries a signature by each of
// them. value() is taken unchecked, since the keys here are freshly made.
KeyLink link(const PrivateKey& from, const PrivateKey& to) { return publish::handover_link(from, to).value(); }

// What a launcher trusting `trusted` makes of `statement` as it travels: written, read, followed.
std::string verdict(const KeyStatement& statement, const PrivateKey& trusted) {
    // Going through the written form means a refusal can come from the reader or from following
    // the chain. Both come back as plain text, so one comparison covers either.
    auto read = read_key_statement(write_key_statement(statement));
    if (!read) return read.error();
    auto last = common::follow_key_chain(*read, public_key_of(trusted));
    if (!last) return last.error();
    return "trust passes to " + common::encode_hex(*last);
}

// Must keep the same wording as the success answer of verdict, as the tests compare the two as
// strings.
std::string passes_to(const PrivateKey& key) { return "trust passes to " + common::encode_hex(public_key_of(key)); }

TEST(KeyChain, ChainsThatHoldHandTrustToTheLastKeyFromAnyKeyOfThem) {
    const auto keys = make_keys(3);  // A -> B -> C
    const KeyStatement statement = key_chain(keys);
    EXPECT_EQ(read_key_statement(write_key_statement(statement)).value(), statement);
    // The launcher may trust A, B or C and gets C each time. One that trusts C already is at the
    // end of the chain and keeps its key.
    for (const auto& trusted : keys) EXPECT_EQ(verdict(statement, trusted), passes_to(keys[2]));
}

TEST(KeyChain, ChainsThatDoNotHoldAreRefusedWithTheirText) {
    const auto keys = make_keys(4);  // A B C D
    // std::tie holds references, so a to d are the elements of `keys` themselves and not copies of
    // the private keys.
    const auto& [a, b, c, d] = std::tie(keys[0], keys[1], keys[2], keys[3]);
    KeyLink only_new = link(a, b);  // B signed, and so did C in A's place
    only_new.from_signature = link(c, b).from_signature;
    KeyLink only_old = link(a, b);
    // This is C's signature from the link A to C, put where B's belongs; the signature by A stays
    // good.
    only_old.to_signature = link(a, c).to_signature;
    KeyLink flipped = link(b, c);
    // One changed bit is enough. The signature keeps its length, so it still reads as a signature
    // and is refused only when it is checked.
    flipped.to_signature[17] ^= 0x01;
    const auto outsider = publish::make_key().value();

    struct Case {
        const char* name;
        KeyStatement statement;
        std::string text;
    };
    // Each chain is followed by a launcher trusting A, and the link number in the text counts from
    // 1. Where link 2 or 3 is at fault, the links before it hold, so the text shows that the check
    // got that far. The loop is made of rightly signed links and is still refused. The last chain
    // holds in itself, but A is nowhere in it.
    const Case cases[] = {
        {"signed only by the new key", {{only_new, link(b, c)}}, "key statement: link 1 is not signed by its old key"},
        {"signed only by the old key", {{link(c, a), only_old}}, "key statement: link 2 is not signed by its new key"},
        {"a bad signature", {{link(a, b), flipped}}, "key statement: link 2 is not signed by its new key"},
        {"a gap", {{link(a, b), link(c, d)}}, "key statement: link 2 does not start where link 1 ends"},
        {"a loop",
         {{link(a, b), link(b, c), link(c, a)}},
         "key statement: link 3 hands trust back to a key of the chain"},
        {"a key handed to itself", {{link(a, a)}}, "key statement: link 1 hands trust back to a key of the chain"},
        {"a chain that leaves the trusted key out",
         {{link(b, c), link(c, d)}},
         "key statement does not name the trusted key"},
    };
    for (const Case& c : cases) EXPECT_EQ(verdict(c.statement, a), c.text) << c.name;
    // An empty statement is refused as such, whichever key is trusted.
    EXPECT_EQ(verdict(key_chain({}), outsider), "key statement: no links");

    // The longest chain a launcher follows, and one link more.
    const auto many = make_keys(common::max_key_links + 2);
    // With the limit at 16 there are 18 keys and so 17 links. Dropping the last link leaves 16,
    // from many[0] to many[16], which is why trust ends at many[max_key_links] and not at the last
    // key made.
    KeyStatement longest = key_chain(many);
    longest.links.pop_back();
    EXPECT_EQ(longest.links.size(), common::max_key_links);
    EXPECT_EQ(verdict(longest, many.front()), passes_to(many[common::max_key_links]));
    EXPECT_THAT(verdict(key_chain(many), many.front()), ::testing::StartsWith("key statement: more than 16 links at "));
}

TEST(KeyChain, StatementsOfAnyOtherFormAreRefused) {
    const auto keys = make_keys(2);
    const std::string good = write_key_statement(key_chain(keys));
    ASSERT_TRUE(read_key_statement(good));
    const std::string from = common::encode_hex(public_key_of(keys[0]));
    // Changes the first occurrence only. `what` must be in the good statement: otherwise find
    // gives npos and replace throws, so a change in the written form shows up here and does not
    // pass as an unchanged text.
    const auto replaced = [&](std::string_view what, std::string_view with) {
        std::string text = good;
        text.replace(text.find(what), what.size(), with);
        return text;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;  // the start of the refusal
    };
    std::string upper = from;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Each case spoils one thing in a statement that reads well, or replaces the whole text. The
    // key that is no curve point has 2 + 60 + 2 = 64 hex digits, the right length, so only the
    // check of the key itself can refuse it. The signature cut short loses just its "==" padding.
    // The oversized text is all spaces, and its size is named before its form.
    const Case cases[] = {
        {"an unknown member", replaced("\"format\": 1", "\"format\": 1, \"note\": 0"),
         "key statement: unknown member \"note\" at line 2"},
        {"a member given twice", replaced("\"format\": 1", "\"format\": 1, \"format\": 1"),
         "key statement: member \"format\" given twice at line 2"},
        {"a link without its old key's signature", replaced("\"from_sig\"", "\"by_old\""),
         "key statement: unknown member \"by_old\""},
        {"another format", replaced("\"format\": 1", "\"format\": 2"), "key statement: unknown format 2 at line 2"},
        {"a key in upper case", replaced(from, upper), "key statement: not a key in hex at line 5"},
        {"a key that is no curve point", replaced(from, "ff" + std::string(60, 'f') + "7f"),
         "key statement: not a public key at line 5"},
        {"a signature cut short", replaced("==\"", "\""), "key statement: not a signature in base64"},
        {"the positional form", "[1, []]", "key statement: invalid type: sequence, expected a key statement at line 1"},
        {"text after it", good + "{}", "key statement: trailing characters"},
        {"no links", R"({"format": 1, "links": []})", "key statement: no links"},
        {"too large", std::string(common::key_statement_size_limit + 1, ' '), "key statement: too large"},
    };
    for (const Case& c : cases) {
        // Only the reader runs here, so these refusals come before any signature of a link is
        // checked against a key.
        auto read = read_key_statement(c.bytes);
        ASSERT_FALSE(read) << c.name;
        EXPECT_THAT(read.error(), ::testing::StartsWith(c.text)) << c.name;
    }
}

// Holds a chain A to B to C and a small manifest, and lets each test choose who signs and whom the
// launcher trusts. The members are filled in the order they are declared, so `keys` must stay
// above `statement`, which is built from it. gtest makes a new fixture for each test, so `asked`
// starts at zero every time.
class VerifyAlongKeyChain : public ::testing::Test {
protected:
    std::vector<PrivateKey> keys = make_keys(3);  // A -> B -> C
    std::string statement = write_key_statement(key_chain(keys));
    std::string manifest_bytes = [] {
        common::Manifest manifest;
        manifest.format = 1;
        manifest.serial = 9;
        manifest.langs = {common::Lang{"en", "English", {}}};
        return common::write_manifest(manifest);
    }();
    int asked = 0;  // how often the statement was asked for

    brelix::Result<common::TrustedManifest> verify(const PrivateKey& signer, const PrivateKey& trusted,
                                                   bool statement_there = true) {
        // The signer gets the bare manifest bytes, while the check below gets them with
        // signing_context in front.
        const std::string signature = publish::sign_manifest(signer, manifest_bytes).value();
        return common::verify_along_key_chain(std::string(common::signing_context) + manifest_bytes, signature,
                                              public_key_of(trusted), [&]() -> std::optional<std::string> {
                                                  // Counted before the answer is chosen, so asking for
                                                  // a statement that is not there counts too.
                                                  ++asked;
                                                  if (!statement_there) return std::nullopt;
                                                  return statement;
                                              });
    }
};

TEST_F(VerifyAlongKeyChain, AManifestByTheLastKeyIsTakenAlongTheChain) {
    auto taken = verify(keys[2], keys[0]);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->manifest.serial, 9u);
    // The answer names C, the key that signed, and not the trusted A, and brings the text of the
    // statement that led there.
    EXPECT_EQ(taken->key, public_key_of(keys[2]));
    EXPECT_EQ(taken->statement, statement);
    EXPECT_EQ(asked, 1);
}

TEST_F(VerifyAlongKeyChain, TheStatementIsAskedForOnlyWhenTheSignatureDoesNotMatch) {
    auto direct = verify(keys[0], keys[0]);
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(direct->key, public_key_of(keys[0]));
    EXPECT_FALSE(direct->statement);
    EXPECT_EQ(asked, 0);
    // "AAAA" is sound base64 but only three bytes. A signature of the wrong length is an error of
    // its own, not a mismatch, so no statement is asked for.
    EXPECT_EQ(common::verify_along_key_chain(std::string(common::signing_context) + manifest_bytes, "AAAA",
                                             public_key_of(keys[0]),
                                             [&] {
                                                 ++asked;
                                                 return std::optional<std::string>(statement);
                                             })
                  .error(),
              "bad signature length");
    EXPECT_EQ(asked, 0);
}

// All four cases give the plain mismatch text. B is in the chain, but a signature counts only from
// the trusted key itself or from the chain's last key. For a launcher trusting C the chain ends
// where it already stands, so A's signature gains nothing from it.
TEST_F(VerifyAlongKeyChain, OnlyTheLastKeySignsAndAMissingStatementLeavesTheMismatch) {
    const std::string mismatch = "manifest signature does not match";
    EXPECT_EQ(verify(keys[1], keys[0]).error(), mismatch);         // a key the chain has passed over
    EXPECT_EQ(verify(keys[2], keys[0], false).error(), mismatch);  // no statement on the server
    EXPECT_EQ(verify(keys[0], keys[2]).error(), mismatch);         // never back to an older key
    const auto outsider = publish::make_key().value();
    EXPECT_EQ(verify(outsider, keys[0]).error(), mismatch);
}

}  // namespace
