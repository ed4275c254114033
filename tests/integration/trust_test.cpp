// Expiry and key rotation as a launcher meets them: check, update, play and the pre-load against
// nginx serving a store, with manifests signed by keys made for each test by the publisher's code.

#include "app.hpp"
#include "commands.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_manifest.hpp"

#include "publish/build.hpp"
#include "publish/keys.hpp"
#include "publish/store.hpp"

#include <brelix/encoding.hpp>
#include <brelix/json.hpp>
#include <brelix/key_chain.hpp>
#include <brelix/manifest.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace common = brelix::common;
namespace json = brelix::common::json;
namespace publish = brelix::publish;
using brelix::app::App;
using brelix::app::Outcome;
using brelix::test::file_text;
using brelix::test::key_chain;
using brelix::test::make_keys;
using brelix::test::NginxServer;
using brelix::test::TempDir;
using brelix::test::write_file;
using publish::PrivateKey;

// A stand-in for the game that notes each start.
const std::string game_exe = "#!/bin/sh\necho started >> \"$PWD/../started.log\"\n";

// Tests compare this with the launcher's answer character by character, so `at` must be the very
// string put in the manifest, not a time computed again a second later.
std::string expired_text(const std::string& at) {
    return "the patch server's manifest expired at " + at + "; try again later";
}

// A negative count gives a moment in the past: -expiry_tolerance_seconds - 60 lies one minute
// beyond the tolerance, and -expiry_tolerance_seconds + 60 one minute inside it.
std::string time_from_now(std::int64_t seconds) { return common::utc_time_text(common::now_seconds() + seconds); }

// Each test gets its own store, launcher folder, server and keys. The usual order is build() to
// put objects in the store, publish_signed() to serve the manifest, start() for a launcher, then
// check(), update and play through run().
class Trust : public ::testing::Test {
protected:
    TempDir store;
    TempDir launcher;
    // Declared after `store` because it is built from the store's path; members are destroyed in
    // reverse order, so the server also goes before the folder it serves.
    NginxServer nginx{store.path()};
    std::vector<PrivateKey> keys = make_keys(3);  // A, B, C

    // The public half of the key in hex, the form in which start() takes a compiled-in key and
    // launcher.json records one.
    static std::string hex(const PrivateKey& key) { return common::encode_hex(publish::public_key_of(key)); }

    // Build `serial` of the game: the stand-in and one data file that names the serial, their
    // objects put in the store.
    common::Manifest build(std::uint64_t serial, std::optional<std::string> expires = std::nullopt) {
        // All fields come from the arguments or are fixed, `created` included, so two calls with
        // the same serial and expiry give equal manifests. The resigning test relies on that when
        // it compares the kept manifest with a newly built one.
        common::Manifest manifest;
        manifest.format = 1;
        manifest.serial = serial;
        manifest.created = "2027-01-02T00:00:00Z";
        manifest.expires = std::move(expires);
        const std::string data = "data of build " + std::to_string(serial);
        // Brelix.exe has the same bytes in every build and only Data/x.pak changes with the
        // serial, so going from build 1 to build 2 fetches exactly one file.
        for (const auto& [p, bytes] :
             {std::pair<std::string, std::string>{"Brelix.exe", game_exe}, {"Data/x.pak", data}}) {
            const std::string h = brelix::test::sha256_hex(bytes);
            // Objects go to the fixture's store even when the manifest is later published in
            // another folder.
            write_file(store.path() / common::object_path(h), bytes);
            manifest.files.push_back({p, h, bytes.size(), false});
        }
        manifest.langs = {common::Lang{"en", "English", {}}};
        return manifest;
    }

    // Serves `manifest` under `name` (manifest.json or preload.json) signed by `signer`, as build does.
    void publish_signed(const common::Manifest& manifest, const PrivateKey& signer,
                        const std::string& name = "manifest.json", const fs::path& folder = {}) {
        // The signature covers these exact bytes, so the manifest is turned into text once and
        // that one string is both served and signed.
        const std::string text = common::write_manifest(manifest);
        const fs::path path = (folder.empty() ? store.path() : folder) / name;
        // A failed ASSERT here returns from this helper only; the calling test is marked as failed
        // but carries on.
        ASSERT_TRUE(publish::replace_served_file(path, text));
        ASSERT_TRUE(publish::replace_served_file(publish::signature_beside(path),
                                                 publish::sign_manifest(signer, text).value()));
    }

    // The statement stays served until a later call replaces it or a test removes the file, so it
    // also applies to manifests published afterwards.
    void publish_statement(const common::KeyStatement& statement) {
        ASSERT_TRUE(publish::replace_served_file(store.path() / common::key_statement_name,
                                                 common::write_key_statement(statement)));
    }

    // An empty `folder` means the fixture's launcher folder and an empty `base_url` its nginx.
    // Starting twice on the same folder acts as a restart, since the second launcher finds what
    // the first one kept there.
    std::shared_ptr<App> start(const std::string& compiled_key_hex, const fs::path& folder = {},
                               std::string base_url = {}) {
        return brelix::test::start_or_fail(brelix::test::start_config(
            (folder.empty() ? launcher.path() : folder) / "brelix-launcher",
            base_url.empty() ? nginx.base_url() : base_url, nginx.ca_pem(), compiled_key_hex));
    }

    static Outcome run(const std::shared_ptr<App>& app, std::string_view name, std::string_view args = "{}") {
        return brelix::test::run_command(app, name, args);
    }
    static Outcome check(const std::shared_ptr<App>& app) { return run(app, "check", R"({"repair":false})"); }

    // A member of a check's answer, or null when absent.
    static std::string member(const Outcome& outcome, const std::string& name) {
        // A body that is not JSON, such as a plain error text, also gives "(absent)". A value
        // found is written out again as JSON, so the number 1 compares as 1 while a string keeps
        // its quotes and needs quoted() on the expected side.
        auto value = json::parse(outcome.body);
        if (!value || !value->find(name)) return "(absent)";
        return json::Writer().value(*value->find(name)).take();
    }
    static std::string quoted(const std::string& text) { return json::Writer().string(text).take(); }

    // Installs build 1 signed by `signer` with a launcher that has `compiled` compiled in.
    std::shared_ptr<App> installed(const PrivateKey& signer, const std::string& compiled) {
        // The checks below are EXPECT because ASSERT needs a function that returns void. The
        // manifest of build 1 stays served afterwards, until the test publishes another.
        publish_signed(build(1), signer);
        auto app = start(compiled);
        EXPECT_EQ(member(check(app), "serial"), "1");
        EXPECT_EQ(run(app, "update").body, "null");
        return app;
    }

    std::string started() const {
        // The game script writes its log from a process of its own, so the file is polled for: 100
        // tries 50 ms apart, about 5 seconds at most. Each start appends a line, so a result of
        // one line also shows that no second start was logged by then.
        for (int i = 0; i < 100; ++i) {
            if (fs::exists(launcher.path() / "started.log")) return file_text(launcher.path() / "started.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "(never started)";
    }
};

TEST_F(Trust, AnExpiredManifestIsRefusedAndTheInstalledGamePlaysOn) {
    auto app = installed(keys[0], hex(keys[0]));
    const std::string kept = file_text(launcher.path() / "manifest.json");

    // Build 2 carries a day's expiry: taken. Then the server keeps offering a build past its expiry.
    publish_signed(build(2, time_from_now(86400)), keys[0]);
    EXPECT_EQ(member(check(app), "serial"), "2");
    const std::string taken = file_text(launcher.path() / "manifest.json");
    EXPECT_NE(taken, kept);
    // One minute past the tolerance. The manifest carries serial 3, higher than the kept 2, so the
    // serial gives no ground for refusing it.
    const std::string expired_at = time_from_now(-common::expiry_tolerance_seconds - 60);
    publish_signed(build(3, expired_at), keys[0]);
    const Outcome refused = check(app);
    // With a manifest already kept, a refused one does not make the check fail: it still answers
    // with JSON, marked offline and carrying the reason.
    EXPECT_EQ(member(refused, "offline"), "true");
    EXPECT_EQ(member(refused, "offline_reason"), quoted(expired_text(expired_at)));
    EXPECT_EQ(file_text(launcher.path() / "manifest.json"), taken) << "the expired manifest was kept";
    // What starts here is build 1, since build 2 was checked but never updated to.
    EXPECT_EQ(run(app, "play").body, "null");
    EXPECT_EQ(started(), "started\n");

    // A launcher without the game gets the text itself, and keeps nothing.
    TempDir fresh;
    // With no kept manifest to fall back on, the check's whole body is the error text, so it is
    // compared directly and not through member().
    auto newcomer = start(hex(keys[0]), fresh.path());
    EXPECT_EQ(check(newcomer).body, expired_text(expired_at));
    EXPECT_FALSE(fs::exists(fresh.path() / "manifest.json"));
    EXPECT_EQ(run(newcomer, "update").body, "check first");

    // Within the tolerance a clock a little ahead still takes it.
    publish_signed(build(3, time_from_now(-common::expiry_tolerance_seconds + 60)), keys[0]);
    // Already expired by the clock, but 60 seconds inside the tolerance. The same running launcher
    // takes it, so the earlier refusal leaves no lasting mark.
    EXPECT_EQ(member(check(newcomer), "serial"), "3");
}

TEST_F(Trust, AKeptManifestThatExpiredIsNotUpdatedFromAndPlayStillStarts) {
    // The pair a check took a day ago, fresh then, expired now; the server is out of reach.
    const std::string expired_at = time_from_now(-2 * common::expiry_tolerance_seconds);
    const std::string text = common::write_manifest(build(1, expired_at));
    // The pair is written by hand because a check would refuse a manifest that is already this
    // old. The signature is made over the same text, so only the expiry stands against it.
    write_file(launcher.path() / "manifest.json", text);
    write_file(launcher.path() / "manifest.sig", publish::sign_manifest(keys[0], text).value());
    // Only the executable is in place, which leaves Data/x.pak for an update to fetch; the absence
    // of the Data folder further down then shows that the update wrote nothing.
    write_file(launcher.path() / "Game" / "Brelix.exe", game_exe);
    auto app = start(hex(keys[0]), {}, "https://127.0.0.1:9/");
    // An expired pair is still loaded at start, since the expiry stops updating but not playing.
    ASSERT_NE(brelix::app::kept_manifest(*app), nullptr);
    EXPECT_EQ(member(check(app), "offline"), "true");
    EXPECT_EQ(run(app, "update").body, expired_text(expired_at));
    EXPECT_FALSE(fs::exists(launcher.path() / "Game" / "Data"));
    EXPECT_EQ(run(app, "play").body, "null");
    EXPECT_EQ(started(), "started\n");
}

TEST_F(Trust, AMirrorThatServesAnExpiredPairIsPassedOverForTheNext) {
    // Both servers use the same test PKI, so the single CA given to the launcher covers the two of
    // them. The fixture's own nginx takes no part in this test.
    const auto pki = brelix::test::committed_test_pki();
    TempDir stale_store;
    NginxServer stale{stale_store.path(), {.pki = pki}};
    NginxServer current{store.path(), {.pki = pki}};
    // Both servers offer serial 2, so the serial cannot show which pair was taken; the expiry
    // compared at the end does.
    publish_signed(build(2, time_from_now(-2 * common::expiry_tolerance_seconds)), keys[0], "manifest.json",
                   stale_store.path());
    const std::string fresh_until = time_from_now(86400);
    publish_signed(build(2, fresh_until), keys[0]);
    auto config =
        brelix::test::start_config(launcher.path() / "brelix-launcher", stale.base_url(), pki.ca_pem, hex(keys[0]));
    config.http.mirrors = {current.base_url()};
    auto app = brelix::test::start_or_fail(config);
    EXPECT_EQ(member(check(app), "serial"), "2");
    ASSERT_NE(brelix::app::kept_manifest(*app), nullptr);
    EXPECT_EQ(brelix::app::kept_manifest(*app)->expires, fresh_until);
}

TEST_F(Trust, AResignedManifestIsTakenWithTheSameSerialAndALaterExpiry) {
    auto app = installed(keys[0], hex(keys[0]));
    const std::string soon = time_from_now(600);
    publish_signed(build(2, soon), keys[0]);
    EXPECT_EQ(member(check(app), "serial"), "2");
    EXPECT_EQ(run(app, "update").body, "null");
    const std::string later = time_from_now(7 * 86400);
    const fs::path key_file = launcher.path() / "key.pem";
    ASSERT_TRUE(publish::make_key_file(key_file));
    // Signed by another key than the launcher trusts: refused, nothing else changed.
    ASSERT_TRUE(publish::resign_manifest_file(store.path() / "manifest.json", key_file, later));
    EXPECT_EQ(member(check(app), "offline_reason"), quoted("manifest signature does not match"));
    // Without a key file the call hands back the manifest with its new expiry, and the test signs
    // it with A, which it holds in memory and not in a file.
    auto resigned = publish::resign_manifest_file(store.path() / "manifest.json", std::nullopt, later);
    ASSERT_TRUE(resigned) << resigned.error();
    publish_signed(*resigned, keys[0]);
    const Outcome taken = check(app);
    EXPECT_EQ(member(taken, "serial"), "2");
    // Serial and files are those already installed, so only the manifest is renewed and there is
    // nothing to fetch.
    EXPECT_EQ(member(taken, "get_files"), "0");
    auto kept = brelix::app::kept_manifest(*app);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->expires, later);
    common::Manifest expected = build(2, later);
    EXPECT_EQ(*kept, expected) << "something beside the expiry changed";
}

TEST_F(Trust, ABuildSignedAlongAChainIsInstalledAndTrustThenStartsFromItsLastKey) {
    auto app = installed(keys[0], hex(keys[0]));
    publish_statement(key_chain(keys));  // A -> B -> C
    publish_signed(build(2), keys[2]);
    // The launcher has only A compiled in, so it can accept this build by C only by following the
    // statement. The one file to get is Data/x.pak.
    EXPECT_EQ(member(check(app), "get_files"), "1");
    EXPECT_EQ(run(app, "update").body, "null");
    EXPECT_EQ(file_text(launcher.path() / "Game" / "Data" / "x.pak"), "data of build 2");
    // The entry holds the last key of the chain beside the compiled-in key it started from.
    EXPECT_THAT(file_text(launcher.path() / "launcher.json"),
                ::testing::HasSubstr(R"("manifest_key": {)"
                                     "\n    \"key\": \"" +
                                     hex(keys[2]) + "\",\n    \"root\": \"" + hex(keys[0]) + "\""));

    // A restart verifies the kept pair with C; the server no longer needs the statement, and a
    // manifest by A, which the chain retired, is refused.
    app.reset();
    // The address is one where the test runs no server, so the kept manifest can only come from
    // the launcher folder.
    auto restarted = start(hex(keys[0]), {}, "https://127.0.0.1:9/");
    ASSERT_NE(brelix::app::kept_manifest(*restarted), nullptr);
    EXPECT_EQ(brelix::app::kept_manifest(*restarted)->serial, 2u);
    restarted.reset();
    fs::remove(store.path() / common::key_statement_name);
    auto again = start(hex(keys[0]));
    publish_signed(build(3), keys[2]);
    EXPECT_EQ(member(check(again), "serial"), "3");
    // A is still the compiled-in key here, yet it is refused: the key recorded from the chain
    // takes its place.
    publish_signed(build(4), keys[0]);
    EXPECT_EQ(member(check(again), "offline_reason"), quoted("manifest signature does not match"));

    // A launcher build with C compiled in (a self-update that ships the new key) trusts its own
    // key, and launcher.json drops the one the chain gave.
    again.reset();
    publish_signed(build(4), keys[2]);
    auto shipped = start(hex(keys[2]));
    EXPECT_EQ(member(check(shipped), "serial"), "4");
    EXPECT_THAT(file_text(launcher.path() / "launcher.json"), ::testing::Not(::testing::HasSubstr("manifest_key")));
}

TEST_F(Trust, ChainsThatDoNotHoldInstallNothingAndKeepNothing) {
    // These names refer to the elements of `keys` without copying them, so the signer pointers in
    // the table below stay valid for the whole test.
    const auto& [a, b, c] = std::tie(keys[0], keys[1], keys[2]);
    const auto d = publish::make_key().value();
    const auto link = [](const PrivateKey& from, const PrivateKey& to) {
        return publish::handover_link(from, to).value();
    };
    // A link needs two signatures, one by the old key and one by the new. Here the old key's is
    // swapped for one made by C, so link A to B is left with only B's valid signature; `only_old`
    // does the reverse with a signature by A where C's belongs.
    common::KeyLink only_new = link(a, b);
    only_new.from_signature = link(c, b).from_signature;
    common::KeyLink only_old = link(b, c);
    only_old.to_signature = link(b, a).to_signature;
    common::KeyLink corrupted = link(a, b);
    // Flips a single bit of the first byte, which is enough to spoil the signature.
    corrupted.from_signature[0] ^= 0x80;
    // A chain of n keys has n - 1 links, so these keys give one link more than the cap: with a cap
    // of 16, 18 keys make 17 links.
    const auto long_keys = make_keys(common::max_key_links + 2);

    struct Case {
        const char* name;
        common::KeyStatement statement;
        const PrivateKey* signer;  // of build 2
        std::string text;
    };
    // In every case but the last the build is signed by the key the chain would end in, so only
    // the broken statement can cause the refusal. The last turns this round: a sound chain, but a
    // build signed by a key in its middle. Links are counted from 1 in the texts.
    const std::vector<Case> cases = {
        {"link signed only by the new key",
         {{only_new, link(b, c)}},
         &c,
         "key statement: link 1 is not signed by its old key"},
        {"link signed only by the old key",
         {{link(a, b), only_old}},
         &c,
         "key statement: link 2 is not signed by its new key"},
        {"a gap", {{link(a, b), link(c, d)}}, &d, "key statement: link 2 does not start where link 1 ends"},
        {"a loop",
         {{link(a, b), link(b, c), link(c, b)}},
         &b,
         "key statement: link 3 hands trust back to a key of the chain"},
        {"a bad signature", {{corrupted}}, &b, "key statement: link 1 is not signed by its old key"},
        {"a build by a key the chain passed over", key_chain(keys), &b, "manifest signature does not match"},
    };
    const auto expect_nothing_kept = [](const fs::path& folder, const std::string& name) {
        EXPECT_FALSE(fs::exists(folder / "manifest.json")) << name;
        EXPECT_FALSE(fs::exists(folder / common::key_statement_name)) << name;
        EXPECT_FALSE(fs::exists(folder / "Game" / "Brelix.exe")) << name;
        // launcher.json may or may not have been written by now; if it was, it must not name a key
        // gained from the chain.
        if (fs::exists(folder / "launcher.json")) {
            EXPECT_THAT(file_text(folder / "launcher.json"), ::testing::Not(::testing::HasSubstr("manifest_key")))
                << name;
        }
    };
    for (const Case& t : cases) {
        publish_statement(t.statement);
        publish_signed(build(2), *t.signer);
        // A new folder for each case, so nothing that one case kept can influence the next.
        TempDir fresh;
        auto app = start(hex(a), fresh.path());
        EXPECT_EQ(check(app).body, t.text) << t.name;
        EXPECT_EQ(run(app, "update").body, "check first") << t.name;
        expect_nothing_kept(fresh.path(), t.name);
    }

    // The longest chain a launcher follows, and one link more.
    TempDir longest_folder;
    // The first max_key_links + 1 keys make exactly max_key_links links, and the signer at index
    // max_key_links is the last of them.
    publish_statement(key_chain(long_keys, common::max_key_links + 1));
    publish_signed(build(2), long_keys[common::max_key_links]);
    EXPECT_EQ(member(check(start(hex(long_keys[0]), longest_folder.path())), "serial"), "2");
    TempDir too_long_folder;
    publish_statement(key_chain(long_keys));
    publish_signed(build(2), long_keys.back());
    // Only the beginning is compared, because the message goes on after "at".
    EXPECT_THAT(check(start(hex(long_keys[0]), too_long_folder.path())).body,
                ::testing::StartsWith("key statement: more than 16 links at "));
    expect_nothing_kept(too_long_folder.path(), "more than the cap");
}

TEST_F(Trust, APreloadFollowsTheChainAndOneThatExpiredIsIgnored) {
    auto app = installed(keys[0], hex(keys[0]));
    // Only A to B. The served manifest.json is still build 1 signed by A, so it is the pre-load,
    // signed by B, that needs the statement.
    publish_statement(key_chain(keys, 2));
    common::Manifest announced = build(2, time_from_now(86400));
    announced.release_at = time_from_now(3600);
    publish_signed(announced, keys[1], "preload.json");
    const Outcome found = check(app);
    EXPECT_EQ(member(found, "preload_ignored"), "(absent)");
    EXPECT_THAT(member(found, "preload"), ::testing::HasSubstr(R"("serial":2)"));
    // The statement is kept beside the pre-load because the launcher's compiled-in key is A:
    // without it, the next start could not tie B's signature to a key it trusts.
    EXPECT_TRUE(fs::exists(launcher.path() / "preload" / common::key_statement_name));
    // Read back along the kept statement at the next start.
    app.reset();
    auto restarted = start(hex(keys[0]));
    ASSERT_NE(restarted->preload.get(), nullptr);

    const std::string expired_at = time_from_now(-2 * common::expiry_tolerance_seconds);
    announced.serial = 3;
    // Release three tolerances ago and expiry two ago keep the dates in order, so the expiry is
    // what rules this pre-load out.
    announced.release_at = time_from_now(-3 * common::expiry_tolerance_seconds);
    announced.expires = expired_at;
    publish_signed(announced, keys[1], "preload.json");
    const Outcome ignored = check(restarted);
    EXPECT_EQ(member(ignored, "preload_ignored"), quoted("pre-load ignored: " + expired_text(expired_at)));
    EXPECT_EQ(member(ignored, "preload"), "(absent)");
    // The pre-load of build 2 kept earlier is gone as well, not just the expired one left unsaved.
    EXPECT_FALSE(fs::exists(launcher.path() / "preload" / "preload.json"));
}

}  // namespace
