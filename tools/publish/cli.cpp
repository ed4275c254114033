// brelix-publish: makes signing keys, builds a store from a game folder, signs, verifies and
// removes what no recent build needs.
// Errors go to standard error, one line each, and end the run with exit status 1.

#include "cli.hpp"

#include "build.hpp"
#include "gc.hpp"
#include "keys.hpp"
#include "release.hpp"
#include "report.hpp"
#include "rotate.hpp"
#include "store.hpp"
#include "verify.hpp"

#include "platform/platform.hpp"

#include <brelix/encoding.hpp>

#include <chrono>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace brelix;
using namespace brelix::publish;

// The list of commands here and the chain of comparisons in run_command_line are separate: a
// command added to one must be added to the other, or it either stays unlisted or answers "unknown
// command".
constexpr std::string_view tool_help =
    "usage: brelix-publish COMMAND [ARGS]\n"
    "\n"
    "Publishes game builds for the Brelix launcher: a store of plain files that any web server serves.\n"
    "\n"
    "commands:\n"
    "  keygen KEYFILE    make a signing key; prints its public key for BRELIX_MANIFEST_KEY\n"
    "  pubkey KEYFILE    print the public key of a signing key\n"
    "  build             put a game folder into a store and write its manifest\n"
    "  sign              sign a manifest.json with a key kept elsewhere\n"
    "  resign            write the current manifest again with a new expiry, and sign it\n"
    "  rotate            hand trust from the signing key to a new one (keys.json)\n"
    "  release           make the build announced with 'build --preload' the current one\n"
    "  verify            check a store or a manifest as the launcher does\n"
    "  gc                remove objects and history that no recent build needs\n"
    "\n"
    "Run 'brelix-publish COMMAND --help' for a command's options.\n";

// The 64 characters are the 32 bytes of an Ed25519 public key at two hexadecimal digits a byte.
// run_keygen prints nothing else to standard output, so a script can capture the value directly.
constexpr std::string_view keygen_help =
    "usage: brelix-publish keygen KEYFILE\n"
    "\n"
    "Writes a new Ed25519 signing key to KEYFILE (PKCS#8 PEM, mode 0600; never over an existing\n"
    "file) and prints its public key as 64 hexadecimal characters, the value of BRELIX_MANIFEST_KEY.\n"
    "A key made with 'openssl genpkey -algorithm ed25519' serves as well.\n";

constexpr std::string_view pubkey_help =
    "usage: brelix-publish pubkey KEYFILE\n"
    "\n"
    "Prints the public key of the signing key in KEYFILE as 64 hexadecimal characters.\n";

// The options named here must agree with the lists that run_build hands to parse_arguments. An
// option that is described here but missing there is refused as unknown, and that refusal sends
// the user back to this text.
constexpr std::string_view build_help =
    "usage: brelix-publish build --game DIR --store DIR [--lang CODE=NAME=DIR]... [--once PATH]...\n"
    "                            [--serial N] [--launcher EXE --launcher-version TEXT]\n"
    "                            (--key KEYFILE | --unsigned) [--no-report]\n"
    "                            [--preload --release-at TIME]\n"
    "                            [--expires-in DURATION | --expires-at TIME]\n"
    "\n"
    "Puts every file under --game (the common files) and under each --lang folder into the store:\n"
    "each distinct content once as STORE/o/xx/<digest> (with its chunk index o/xx/<digest>.chunks\n"
    "from 1 MiB up), then STORE/history/<serial>.json, then STORE/manifest.json and\n"
    "STORE/manifest.sig last. Upload the objects and indexes before the manifest pair.\n"
    "\n"
    "  --game DIR                  the files every language installs\n"
    "  --store DIR                 the store folder; made when missing\n"
    "  --lang CODE=NAME=DIR        a language, in the order offered: its code (2-8 of a-z and _),\n"
    "                              its display name and the folder of its own files; DIR/Data/en.pak\n"
    "                              becomes the game path Data/en.pak\n"
    "  --once PATH                 fetch the game path PATH only while it is missing (player settings)\n"
    "  --serial N                  the manifest's serial; default one above the store's, never below\n"
    "  --launcher EXE              publish EXE as the current launcher build ...\n"
    "  --launcher-version TEXT     ... with this version text (1-20 bytes)\n"
    "  --key KEYFILE               sign with this key\n"
    "  --unsigned                  leave the manifest unsigned (and remove an old manifest.sig);\n"
    "                              sign it later with 'brelix-publish sign'\n"
    "  --no-report                 skip the update report (below)\n"
    "  --preload                   announce the build ahead of its release: write preload.json and\n"
    "                              preload.sig in place of the manifest pair, which stays as it is;\n"
    "                              launchers of the current build fetch it in the background, and\n"
    "                              'brelix-publish release' makes it current. Its serial must exceed\n"
    "                              the current one's; a pre-load already there is replaced\n"
    "  --release-at TIME           with --preload: when it is to be released, in UTC\n"
    "                              (2027-02-01T18:00:00Z, 2027-02-01T18:00Z or 2027-02-01); launchers\n"
    "                              show it, and 'release --if-due' waits for it\n"
    "  --expires-in DURATION       launchers refuse to update from the manifest once this has passed\n"
    "                              (90m, 12h, 7d; up to ten years), so that a server that keeps\n"
    "                              offering it cannot hold players on it; renew it with 'resign'\n"
    "  --expires-at TIME           the same at a UTC time (the forms of --release-at); a pre-load's\n"
    "                              expiry must come after its release\n"
    "\n"
    "A build published as current withdraws a pre-load whose serial it reaches.\n"
    "\n"
    "A game the launcher would refuse (a bad path, two paths differing only in letter case, a bad\n"
    "language code) is refused with the launcher's own text before anything is written.\n"
    "\n"
    "When the store holds an earlier build (the newest history/<serial>.json below the new serial),\n"
    "build then reports what updating from it costs a player of its default language: the files\n"
    "changed and removed, the bytes to fetch with chunk reuse and without it, and the bytes written\n"
    "to disk; and warns of each file with a chunk index of which more than half must be fetched\n"
    "although its previous version is installed. It reads the chunk indexes of the changed files,\n"
    "not the files. A report that cannot be made is named on standard error; the build stands.\n";

constexpr std::string_view sign_help =
    "usage: brelix-publish sign --key KEYFILE MANIFEST\n"
    "\n"
    "Signs MANIFEST (a manifest.json, or the preload.json of 'build --preload') and writes\n"
    "manifest.sig (preload.sig) beside it, so that the key can stay on a machine that never serves\n"
    "the store. A manifest the launcher would refuse is not signed.\n";

constexpr std::string_view resign_help =
    "usage: brelix-publish resign (--key KEYFILE | --unsigned) (--expires-in DURATION | --expires-at TIME)\n"
    "                             MANIFEST\n"
    "\n"
    "Writes MANIFEST (a store's manifest.json or preload.json) again with a new expiry and nothing else\n"
    "changed (the same serial, files and launcher), then its .gz copy, its history file and its\n"
    "signature, as build does; for a scheduler that renews the expiry before launchers refuse the\n"
    "manifest. Upload the .gz copy, the manifest and the signature, in that order.\n"
    "\n"
    "  --key KEYFILE          sign with this key\n"
    "  --unsigned             remove the old signature; sign later with 'brelix-publish sign'\n"
    "  --expires-in DURATION  the new expiry from now (90m, 12h, 7d)\n"
    "  --expires-at TIME      the new expiry as a UTC time (2027-02-01T18:00Z)\n";

// The upload order matters because a launcher looks for keys.json once its own key fails to verify
// a manifest. If the newly signed manifest is up first, a launcher meeting it has no link yet that
// leads to the new key.
constexpr std::string_view rotate_help =
    "usage: brelix-publish rotate --old KEYFILE --new KEYFILE --store DIR\n"
    "\n"
    "Hands trust from the key that signs now (--old) to a new one (--new, made with keygen): adds a\n"
    "link signed by both keys to STORE/keys.json (made when missing). A launcher that meets a manifest\n"
    "its key does not verify fetches keys.json, follows the chain from its key link by link, and\n"
    "takes the manifest when the chain's last key signed it; it then trusts that key from on.\n"
    "Upload keys.json before the first manifest signed with the new key, keep it on the server, and\n"
    "build the next launcher with the new key (BRELIX_MANIFEST_KEY).\n"
    "\n"
    "The chain in keys.json must hold and end at the --old key; the new key must be new to it; a\n"
    "chain holds at most 16 links.\n";

// The exit status is 0 both after a release and when --if-due finds it too early, so a scheduler
// that needs to tell them apart must read the output: "not yet: ..." or "released serial ...".
constexpr std::string_view release_help =
    "usage: brelix-publish release --store DIR --pubkey HEX [--if-due]\n"
    "\n"
    "Makes the build announced with 'build --preload' the current one: checks preload.json and\n"
    "preload.sig as the launcher does and that the pre-load's serial still exceeds the current\n"
    "one's, writes manifest.json.gz, manifest.json and manifest.sig from them, then removes the\n"
    "pre-load pair. Upload in the same order: the three manifest files, then remove preload.sig,\n"
    "preload.json.gz and preload.json from the server.\n"
    "\n"
    "  --store DIR    the store folder\n"
    "  --pubkey HEX   the public key launchers carry (64 hexadecimal characters)\n"
    "  --if-due       release only once the pre-load's release time has come; before it, say when\n"
    "                 and change nothing (for a scheduler that runs it every few minutes)\n";

constexpr std::string_view verify_help =
    "usage: brelix-publish verify --pubkey HEX (STORE | MANIFEST) [--objects]\n"
    "\n"
    "Checks manifest.json and manifest.sig in STORE (or MANIFEST and the signature beside it)\n"
    "exactly as the launcher does with the public key HEX (the key launchers were built with, or\n"
    "any later key of the chain), and prints 'ok: serial N, F common files, L languages' or the\n"
    "launcher's error text. A manifest signed by a later key holds when keys.json beside it hands\n"
    "trust from HEX to that key; keys.json, when there is one, must hold as a whole and name HEX. An\n"
    "expired manifest fails. A pre-load in STORE (preload.json, preload.sig) is checked the same way,\n"
    "and its serial must exceed the current one's.\n"
    "\n"
    "  --objects    also check that every object the manifest names, the launcher build included,\n"
    "               is in the store with the right size and digest, and that each chunk index\n"
    "               beside them matches its object; names the first that is not\n"
    "\n"
    "Exit status 0 only when everything holds.\n";

constexpr std::string_view gc_help =
    "usage: brelix-publish gc --store DIR --keep N [--dry-run]\n"
    "\n"
    "Removes the objects (launcher builds included, each with its chunk index) named by none of\n"
    "the N newest manifests in\n"
    "STORE/history/, and the history files beyond those N. The current manifest.json and its\n"
    "history file are always kept whole. Prints each file removed and the bytes freed.\n"
    "\n"
    "  --store DIR    the store folder\n"
    "  --keep N       how many of the newest builds stay downloadable (1 or more). Be generous:\n"
    "                 a launcher that checked against an older manifest, or a cache that still\n"
    "                 serves one, fetches that build's objects\n"
    "  --dry-run      print what would be removed and remove nothing\n"
    "\n"
    "Run it on the store you publish from, never while a build writes to it, and mirror the\n"
    "removals to the server after the new manifest pair is up.\n";

// Returns the exit status, so that a command can report and end in one statement: return
// failed(...). The text is a view that need not end in a zero byte, so its length is passed as the
// precision, which printf wants as an int.
int failed(std::string_view text) {
    std::fprintf(stderr, "brelix-publish: %.*s\n", static_cast<int>(text.size()), text.data());
    return 1;
}

// Help that was asked for goes to standard output with status 0, unlike the usage text that
// run_command_line writes to standard error when no command is given.
int print_help(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

// A command's arguments: options with their values (repeatable ones keep every value in order),
// flags, and the plain arguments.
struct Arguments {
    // Keyed by the full name with its dashes, such as "--store". A name gets its list at its first
    // value and a failed parse returns no Arguments, so a list found here holds at least one
    // value.
    std::map<std::string, std::vector<std::string>> values;
    // A flag is entered only when given, and then as true, so the commands test contains() and do
    // not read the value.
    std::map<std::string, bool> flags;
    // In the order given. Each command checks the count itself: build, rotate, release and gc take
    // none, and the other commands take exactly one.
    std::vector<std::string> plain;
    // Looked at by each command right after a successful parse and before its own checks, so
    // "build --help" works without --game and --store.
    bool help = false;

    // Answers null when the option was not given, which is how the commands tell an absent option
    // from an empty value ("--key=" gives an empty string). The pointer leads into this object's
    // map and is good only while the Arguments lives. For a repeatable option it would answer the
    // last value; run_build reads those lists from the map instead.
    [[nodiscard]] const std::string* one(const std::string& name) const {
        auto found = values.find(name);
        return found == values.end() ? nullptr : &found->second.back();
    }
};

// Reads "--name VALUE", "--name=VALUE", flags and plain arguments; `valued`, `repeatable` (valued
// options that may come more than once) and `flags` list what the command knows. Fails with a
// text naming the argument at fault.
Result<Arguments> parse_arguments(std::string_view command, std::span<char*> args,
                                  std::initializer_list<std::string_view> valued,
                                  std::initializer_list<std::string_view> flags,
                                  std::initializer_list<std::string_view> repeatable = {}) {
    // A linear search is enough for lists of this size. The names are compared whole, so a
    // shortened option such as "--pub" does not match "--pubkey".
    auto knows = [](std::initializer_list<std::string_view> names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    Arguments parsed;
    // The index is also moved inside the loop, when an option takes the following argument as its
    // value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Parsing goes on after this, so a mistake elsewhere on the line is still reported in
        // place of the help: "gc --help --bogus" fails with the unknown option.
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        // An argument with a single dash counts as plain, so "gc -n" is refused by run_gc as an
        // unexpected argument rather than here as an unknown option. "--" alone passes this test
        // and ends as an unknown option.
        if (arg.size() < 2 || !arg.starts_with("--")) {
            parsed.plain.push_back(arg);
            continue;
        }
        std::string name = arg, value;
        bool has_value = false;
        // Cuts at the first '=' only, since a value may hold more of them:
        // "--lang=en=English=packs/en" gives the name "--lang" and the value
        // "en=English=packs/en".
        if (auto equals = arg.find('='); equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            has_value = true;
        }
        if (knows(valued, name) || knows(repeatable, name)) {
            // Without '=' the next argument is taken as it stands, even when it begins with
            // dashes: in "--key --unsigned" the key file is named "--unsigned" and no flag is set.
            // The option fails here only when it is the last argument.
            if (!has_value) {
                if (i + 1 == args.size()) return fail(name + " needs a value");
                value = args[++i];
            }
            // Creates the list when the name is new, so an empty list means first use. A second
            // value is refused for an option that is not repeatable, instead of one silently
            // replacing the other: "--key a --key b" fails with "--key given twice".
            auto& list = parsed.values[name];
            if (!list.empty() && !knows(repeatable, name)) return fail(name + " given twice");
            list.push_back(value);
        } else if (knows(flags, name) && !has_value) {
            // A flag written with a value, such as "--dry-run=no", does not come here: it falls
            // through to the unknown option text, so it cannot be mistaken for the flag being set.
            parsed.flags[name] = true;
        } else {
            // Names the argument as typed, including any "=value", and the command whose help
            // lists what is accepted.
            return fail("unknown option " + arg + " for " + std::string(command) + " (see brelix-publish " +
                        std::string(command) + " --help)");
        }
    }
    return parsed;
}

// Reads the whole text as a decimal number or fails; the serial is never cut short or wrapped
// around.
Result<std::uint64_t> parse_serial(const std::string& text) {
    std::uint64_t value = 0;
    // from_chars stops at the first character that does not fit and reports where, so the end has
    // to be compared as well: "12x" reads 12 but stops before the x. "-1" and " 5" fail at the
    // first character, and 18446744073709551616, one above the largest value, comes back as out of
    // range.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return fail("--serial " + text + ": not a whole number from 0 to 18446744073709551615");
    }
    return value;
}

// The path goes to make_key_file, which answers the new key; the public half is derived from that
// same key, so the printed value belongs to the file just made. A failure prints nothing on
// standard output.
int run_keygen(std::span<char*> args) {
    auto parsed = parse_arguments("keygen", args, {}, {});
    if (!parsed) return failed(parsed.error());
    if (parsed->help) return print_help(keygen_help);
    if (parsed->plain.size() != 1) return failed("keygen needs one KEYFILE (see brelix-publish keygen --help)");
    auto key = make_key_file(parsed->plain[0]);
    if (!key) return failed(key.error());
    std::printf("%s\n", common::encode_hex(public_key_of(*key)).c_str());
    return 0;
}

// Differs from run_keygen in loading an existing key rather than making one; the output has the
// same form, so the value for BRELIX_MANIFEST_KEY can be printed again at any time from the key
// file.
int run_pubkey(std::span<char*> args) {
    auto parsed = parse_arguments("pubkey", args, {}, {});
    if (!parsed) return failed(parsed.error());
    if (parsed->help) return print_help(pubkey_help);
    if (parsed->plain.size() != 1) return failed("pubkey needs one KEYFILE (see brelix-publish pubkey --help)");
    auto key = load_key(parsed->plain[0]);
    if (!key) return failed(key.error());
    std::printf("%s\n", common::encode_hex(public_key_of(*key)).c_str());
    return 0;
}

// Turns the options into BuildOptions, runs build_store, then prints what was built and what to do
// next. The option checks and conversions come before build_store, so a mistake found here ends
// the run before the store is touched. After build_store succeeds the status is 0, whatever the
// update report finds.
int run_build(std::span<char*> args) {
    auto parsed = parse_arguments("build", args,
                                  {"--game", "--store", "--serial", "--launcher", "--launcher-version", "--key",
                                   "--release-at", "--expires-in", "--expires-at"},
                                  {"--unsigned", "--no-report", "--preload"}, {"--lang", "--once"});
    if (!parsed) return failed(parsed.error());
    if (parsed->help) return print_help(build_help);
    const Arguments& a = *parsed;
    if (!a.plain.empty()) return failed("unexpected argument " + a.plain[0] + " for build");
    if (!a.one("--game") || !a.one("--store")) return failed("build needs --game DIR and --store DIR");
    // Both sides are equal when both options are given or neither is, and both cases are refused.
    // Leaving the manifest unsigned therefore has to be asked for, and a forgotten --key does not
    // do it by accident.
    if ((a.one("--key") != nullptr) == a.flags.contains("--unsigned")) {
        return failed("build needs either --key KEYFILE or --unsigned");
    }
    // Here the sides differ when just one of the two is given. The code below relies on this when
    // it reads --launcher-version without testing for null.
    if ((a.one("--launcher") != nullptr) != (a.one("--launcher-version") != nullptr)) {
        return failed("--launcher and --launcher-version go together");
    }
    // With this check --release-at alone tells whether the build is a pre-load, and the block
    // below sets options.preload from it.
    if (a.flags.contains("--preload") != (a.one("--release-at") != nullptr)) {
        return failed("--preload and --release-at TIME go together");
    }

    BuildOptions options;
    // A duration is counted from the moment the command starts, before the files are read, so the
    // time a long build takes comes out of it.
    if (a.one("--expires-in") || a.one("--expires-at")) {
        auto expires = expiry_from_options(a.one("--expires-in"), a.one("--expires-at"), common::now_seconds());
        if (!expires) return failed(expires.error());
        options.expires = *expires;
    }
    options.game = *a.one("--game");
    options.store = *a.one("--store");
    if (auto langs = a.values.find("--lang"); langs != a.values.end()) {
        for (const std::string& spec : langs->second) {
            // For "en=English=packs/en" the first '=' is at 2 and the second at 10: the code is
            // characters 0 to 1, the name the 10 - 2 - 1 = 7 characters from 3, and the folder
            // everything from 11. The folder may hold further '=' signs; the code and the name
            // cannot.
            const auto first = spec.find('=');
            // When the first '=' is missing, its npos is passed on as the second, so one test
            // below covers both gaps. Searching from first + 1 would otherwise wrap around to 0.
            const auto second = first == std::string::npos ? first : spec.find('=', first + 1);
            if (second == std::string::npos) return failed("--lang " + spec + ": expected CODE=NAME=DIR");
            options.langs.push_back(
                {spec.substr(0, first), spec.substr(first + 1, second - first - 1), spec.substr(second + 1)});
        }
    }
    if (auto once = a.values.find("--once"); once != a.values.end()) options.once = once->second;
    // Without --serial the option stays empty and build_store picks the number. An explicit
    // "--serial 0" is a set value and is passed on as 0.
    if (const std::string* serial = a.one("--serial")) {
        auto value = parse_serial(*serial);
        if (!value) return failed(value.error());
        options.serial = *value;
    }
    if (const std::string* launcher = a.one("--launcher")) {
        options.launcher = *launcher;
        options.launcher_version = *a.one("--launcher-version");
    }
    if (const std::string* key = a.one("--key")) options.key = *key;
    // The stored time is the normalised form, so "2027-02-01" goes on as "2027-02-01T00:00:00Z".
    if (const std::string* time = a.one("--release-at")) {
        auto release_at = normal_release_time(*time);
        if (!release_at) return failed(release_at.error());
        options.preload = true;
        options.release_at = *release_at;
    }
    // The progress line goes to standard error, so that stream is the one tested. When it is
    // redirected to a file or a log, the progress line is left out and error texts stay readable
    // there.
    options.show_progress = app::platform::error_output_is_terminal();

    // From here on the texts use the manifest in the report rather than the options, because the
    // serial may have been chosen during the build.
    auto report = build_store(options);
    if (!report) return failed(report.error());
    const common::Manifest& manifest = report->manifest;
    // The serial is cast because std::uint64_t is unsigned long on some platforms and unsigned
    // long long on others, while %llu needs the latter. The same cast is used wherever a serial or
    // a byte count is printed below.
    std::printf("%sserial %llu: %zu common files, %zu languages%s; %zu objects written, %zu already present\n",
                options.preload ? "pre-load " : "", static_cast<unsigned long long>(manifest.serial),
                manifest.files.size(), manifest.langs.size(), manifest.launcher ? ", a launcher build" : "",
                report->objects_written, report->objects_present);
    if (manifest.expires)
        std::printf("expires at %s: renew it before then with 'brelix-publish resign'\n", manifest.expires->c_str());
    // The order given to the operator puts the signature last and the objects first: a launcher
    // that sees the signed pre-load can then find both its manifest and the contents it names.
    if (options.preload)
        std::printf(
            "release at %s: upload the objects, then preload.json.gz, preload.json and preload.sig; "
            "'brelix-publish release' makes it current\n",
            manifest.release_at->c_str());
    if (report->withdrawn_preload)
        std::printf("withdrew the pre-load of serial %llu, which no longer comes after the current build\n",
                    static_cast<unsigned long long>(*report->withdrawn_preload));
    if (!a.flags.contains("--no-report")) {
        // The build is published whatever the report finds: a failure here only goes unreported.
        auto cost = update_cost(options.store, manifest);
        // Three outcomes: an error is named on standard error, an empty answer means there is
        // nothing to compare with and prints nothing, and otherwise the lines are printed. None of
        // them changes the exit status, so a script does not take a published build for a failed
        // one.
        if (!cost) {
            std::fprintf(stderr, "brelix-publish: no update report: %s\n", cost.error().c_str());
        } else if (*cost) {
            for (const std::string& line : report_lines(**cost, manifest.langs.size() > 1))
                std::printf("%s\n", line.c_str());
        }
    }
    // The path printed is the file this run wrote, preload.json or manifest.json, so the command
    // can be copied once KEYFILE is filled in.
    if (!options.key)
        std::printf("unsigned: sign it with 'brelix-publish sign --key KEYFILE %s'\n",
                    (options.store / (options.preload ? common::preload_manifest_name : "manifest.json")).c_str());
    return 0;
}

int run_sign(std::span<char*> args) {
    auto parsed = parse_arguments("sign", args, {"--key"}, {});
    if (!parsed) return failed(parsed.error());
    if (parsed->help) return print_help(sign_help);
    if (!parsed->one("--key") || parsed->plain.size() != 1) {
        return failed("sign needs --key KEYFILE and one MANIFEST (see brelix-publish sign --help)");
    }
    if (auto signed_file = sign_manifest_file(parsed->plain[0], *parsed->one("--key")); !signed_file) {
        return failed(signed_file.error());
    }
    return 0;
}

int run_resign(std::span<char*> args) {
    auto parsed = parse_arguments("resign", args, {"--key", "--expires-in", "--expires-at"}, {"--unsigned"});
    if (!parsed) return failed(parsed.error());
    if (parsed->help) return print_help(resign_help);
    const Arguments& a = *parsed;
    if (a.plain.size() != 1) return failed("resign needs one MANIFEST (see brelix-publish resign --help)");
    if ((a.one("--key") != nullptr) == a.flags.contains("--unsigned"))
        return failed("resign needs either --key KEYFILE or --unsigned");
    if (!a.one("--expires-in") && !a.one("--expires-at"))
        return failed("resign needs --expires-in DURATION or --expires-at TIME");
    auto expires = expiry_from_options(a.one("--expires-in"), a.one("--expires-at"), common::now_seconds());
    if (!expires) return failed(expires.error());
    // Stays empty with --unsigned, which makes resign_manifest_file remove the old signature: it
    // was made over the earlier text and would not verify the new one.
    std::optional<fs::path> key;
    if (const std::string* file = a.one("--key")) key = *file;
    const fs::path manifest = a.plain[0];
    auto resigned = resign_manifest_file(manifest, key, *expires);
    if (!resigned) return failed(resigned.error());
    const std::string name = manifest.filename().string();
    // The expiry can be read without a test because resign_manifest_file answers the manifest it
    // wrote with the expiry passed in. With --unsigned the signature named here does not exist
    // until the command printed next has been run.
    std::printf("serial %llu expires at %s: upload %s.gz, %s and %s\n",
                static_cast<unsigned long long>(resigned->serial), resigned->expires->c_str(), name.c_str(),
                name.c_str(), signature_beside(manifest).filename().c_str());
    if (!key) std::printf("unsigned: sign it with 'brelix-publish sign --key KEYFILE %s'\n", manifest.c_str());
    return 0;
}

// rotate_key gets the store, the old key file and the new one, in that order. It answers the whole
// statement with the added link, so the list is not empty and its ends can be read below.
int run_rotate(std::span<char*> args) {
    auto parsed = parse_arguments("rotate", args, {"--old", "--new", "--store"}, {});
    if (!parsed) return failed(parsed.error());
    if (parsed->help) return print_help(rotate_help);
    const Arguments& a = *parsed;
    if (!a.plain.empty()) return failed("unexpected argument " + a.plain[0] + " for rotate");
    if (!a.one("--old") || !a.one("--new") || !a.one("--store"))
        return failed("rotate needs --old KEYFILE, --new KEYFILE and --store DIR");
    auto statement = rotate_key(*a.one("--store"), *a.one("--old"), *a.one("--new"));
    if (!statement) return failed(statement.error());
    const auto& links = statement->links;
    // Shows the whole chain and not just the new link: after rotations from A to B and from B to C
    // it says 2 links, with trust passing from A to C.
    std::printf("%s: %zu link%s, trust passes from %s to %s\n",
                (fs::path(*a.one("--store")) / common::key_statement_name).c_str(), links.size(),
                links.size() == 1 ? "" : "s", common::encode_hex(links.front().from).c_str(),
                common::encode_hex(links.back().to).c_str());
    std::printf("upload keys.json, then sign with the new key; build the next launcher with it\n");
    return 0;
}

// Checks in this order: the key statement, the manifest pair, with --objects the objects, then a
// pre-load when the argument is a store folder. The first failure ends the run with status 1, so
// an "ok" line for the manifest may already be printed when the pre-load fails; scripts should go
// by the exit status.
int run_verify(std::span<char*> args) {
    auto parsed = parse_arguments("verify", args, {"--pubkey"}, {"--objects"});
    if (!parsed) return failed(parsed.error());
    if (parsed->help) return print_help(verify_help);
    if (!parsed->one("--pubkey") || parsed->plain.size() != 1) {
        return failed("verify needs --pubkey HEX and one STORE or MANIFEST (see brelix-publish verify --help)");
    }
    // The hexadecimal text is decoded before any file is opened, so a mistyped key is reported as
    // such and not as a signature that does not match.
    auto key = common::decode_manifest_key(*parsed->one("--pubkey"));
    if (!key) return failed("--pubkey: " + key.error());

    // Assumes a store folder at first and corrects both paths below when the argument is not a
    // directory. For "out/preload.json" the manifest becomes that file and the store becomes
    // "out"; a bare "manifest.json" has no parent path, so the store becomes ".".
    fs::path target = parsed->plain[0], store = target, manifest = target / "manifest.json";
    std::error_code error;
    // With an error code the test answers false instead of throwing, so a path that does not exist
    // is treated as a manifest file and fails when that file is read.
    if (!fs::is_directory(target, error)) {
        manifest = target;
        store = target.has_parent_path() ? target.parent_path() : fs::path(".");
    }
    // A statement reaches launchers whenever a manifest fails their key: it must hold whatever signed this one.
    auto statement = statement_beside(manifest, *key);
    // Failure and absence are different answers: a statement that does not hold ends the run,
    // while a missing keys.json gives an empty optional, which is tested again before its line is
    // printed.
    if (!statement) return failed(statement.error());
    // Answers both the manifest and the key that verified it, which may be a later key of the
    // chain; the comparison with the given key below depends on that.
    auto trusted = verify_pair(manifest, *key);
    if (!trusted) return failed(trusted.error());
    const common::Manifest* verified = &trusted->manifest;
    if (parsed->flags.contains("--objects")) {
        if (auto objects = verify_objects(store, *verified); !objects) return failed(objects.error());
    }
    // When there is no expiry both last arguments are empty strings and the line ends after the
    // languages. The temporary string made by value_or lives until the call has returned, so its
    // pointer is good for the printing.
    std::printf("ok: serial %llu, %zu common files, %zu languages%s%s\n",
                static_cast<unsigned long long>(verified->serial), verified->files.size(), verified->langs.size(),
                verified->expires ? ", expires at " : "", verified->expires.value_or("").c_str());
    if (*statement) {
        std::printf("ok: %s: %zu link%s from %s to %s; the manifest is signed by %s\n",
                    std::string(common::key_statement_name).c_str(), (*statement)->links.size(),
                    (*statement)->links.size() == 1 ? "" : "s",
                    common::encode_hex((*statement)->links.front().from).c_str(),
                    common::encode_hex((*statement)->links.back().to).c_str(),
                    trusted->key == *key ? "the key given" : "the chain's last key");
    }
    // A pre-load beside the manifest reaches launchers as surely as the manifest does.
    const fs::path preload = store / common::preload_manifest_name;
    // Skipped when a single manifest file was named, since the request was then about that file
    // alone. In a store a pre-load is optional, and its absence ends the check with success.
    if (!fs::is_directory(target, error) || !fs::exists(preload, error)) return 0;
    // Goes through the same check as the manifest, so the pre-load may also be signed by a later
    // key of the chain. Its errors get the path in front, as the same texts could otherwise be
    // taken for the current manifest's.
    auto announced_pair = verify_pair(preload, *key);
    if (!announced_pair) return failed(preload.string() + ": " + announced_pair.error());
    const common::Manifest* announced = &announced_pair->manifest;
    // Equal serials fail too: with 7 as the current serial a pre-load of 7 is refused and one of 8
    // passes.
    if (announced->serial <= verified->serial)
        return failed(preload.string() + ": serial " + std::to_string(announced->serial) +
                      " does not exceed the current serial " + std::to_string(verified->serial) +
                      "; launchers ignore it");
    if (parsed->flags.contains("--objects")) {
        if (auto objects = verify_objects(store, *announced); !objects)
            return failed(preload.string() + ": " + objects.error());
    }
    std::printf("ok: pre-load serial %llu, release at %s\n", static_cast<unsigned long long>(announced->serial),
                announced->release_at.value_or("(none)").c_str());
    return 0;
}

// Takes the public key, not the signing key: the pre-load was signed when it was announced, and
// its signature is carried over to manifest.sig. The command can therefore run on a machine that
// does not hold the signing key.
int run_release(std::span<char*> args) {
    auto parsed = parse_arguments("release", args, {"--store", "--pubkey"}, {"--if-due"});
    if (!parsed) return failed(parsed.error());
    if (parsed->help) return print_help(release_help);
    const Arguments& a = *parsed;
    if (!a.plain.empty()) return failed("unexpected argument " + a.plain[0] + " for release");
    if (!a.one("--store") || !a.one("--pubkey")) return failed("release needs --store DIR and --pubkey HEX");
    auto key = common::decode_manifest_key(*a.one("--pubkey"));
    if (!key) return failed("--pubkey: " + key.error());
    const fs::path store = *a.one("--store");
    // Without the flag the release time is not looked at here, so an operator can release early.
    if (a.flags.contains("--if-due")) {
        // Read without the signature: only the time is looked at here; release checks the pair.
        auto text = read_whole_file(store / common::preload_manifest_name);
        // A read error is turned into the same result type as a parse error, so one variable
        // covers both. Neither is reported here: the run goes on to release_preload, which checks
        // the pair and gives the error.
        auto announced = text ? common::read_manifest(*text) : Result<common::Manifest>(fail(text.error()));
        // Empty when the manifest could not be read, carries no release time, or carries one that
        // does not convert; in these cases there is nothing to wait for and the release is tried.
        const auto due = announced && announced->release_at ? common::utc_time_seconds(*announced->release_at)
                                                            : std::optional<std::int64_t>();
        // Whole seconds, with the fraction dropped: half a second before the release time still
        // counts as the second before it, and the release waits.
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // At the exact second the release goes ahead, since only an earlier time returns here.
        // Status 0 keeps a scheduler from treating each early run as a failure.
        if (announced && due && now < *due) {
            std::printf("not yet: release at %s\n", announced->release_at->c_str());
            return 0;
        }
    }
    // The order of the upload in the text printed below matters: the new manifest pair is up
    // before the pre-load goes, and the pre-load's signature is removed before the manifest it
    // belongs to.
    auto released = release_preload(store, *key);
    if (!released) return failed(released.error());
    std::printf(
        "released serial %llu: upload manifest.json.gz, manifest.json and manifest.sig, then remove "
        "preload.sig, preload.json.gz and preload.json from the server\n",
        static_cast<unsigned long long>(released->serial));
    return 0;
}

// Works in two steps: plan_gc decides what goes and what stays, then the loop removes it file by
// file. A dry run goes through the same plan and the same loop without the removal, so both list
// the same files for an unchanged store.
int run_gc(std::span<char*> args) {
    auto parsed = parse_arguments("gc", args, {"--store", "--keep"}, {"--dry-run"});
    if (!parsed) return failed(parsed.error());
    if (parsed->help) return print_help(gc_help);
    const Arguments& a = *parsed;
    if (!a.plain.empty()) return failed("unexpected argument " + a.plain[0] + " for gc");
    if (!a.one("--store") || !a.one("--keep")) return failed("gc needs --store DIR and --keep N");
    std::size_t keep = 0;
    const std::string& keep_text = *a.one("--keep");
    // The same strict reading as in parse_serial, but 0 is refused as well, although it parses,
    // because at least one build must be kept.
    const auto [end, error] = std::from_chars(keep_text.data(), keep_text.data() + keep_text.size(), keep);
    if (keep_text.empty() || error != std::errc() || end != keep_text.data() + keep_text.size() || keep == 0) {
        return failed("--keep " + keep_text + ": not a whole number from 1");
    }
    const fs::path store = *a.one("--store");
    const bool dry_run = a.flags.contains("--dry-run");

    auto plan = plan_gc(store, keep);
    if (!plan) return failed(plan.error());
    std::uint64_t freed = 0;
    // Objects go first, then history files. A removal that fails ends the run at once: the files
    // before it are gone and already listed, and the summary is not printed.
    for (const auto* list : {&plan->objects, &plan->history}) {
        for (const StoreFile& file : *list) {
            if (!dry_run) {
                // Comes before the count and the printed line, so "removed" is said of a file only
                // after its removal succeeded.
                if (auto removed = remove_store_file(store, file); !removed) return failed(removed.error());
            }
            // Counted in a dry run too, where the sum is what a real run would free.
            freed += file.bytes;
            std::printf("%s %s (%llu bytes)\n", dry_run ? "would remove" : "removed", file.path.c_str(),
                        static_cast<unsigned long long>(file.bytes));
        }
    }
    std::string kept;
    // The separator is put before each serial but the first, so 4, 5 and 6 become "4, 5, 6" with
    // nothing to trim at the end.
    for (std::uint64_t serial : plan->kept_serials) kept += (kept.empty() ? "" : ", ") + std::to_string(serial);
    // A run that removes one object and two history files of 300 bytes in all prints "removed 1
    // object and 2 history files, 300 bytes freed; kept serials 4, 5"; a dry run begins with
    // "would remove" and leaves out "freed".
    std::printf("%s %zu object%s and %zu history file%s, %llu bytes%s; kept serials %s\n",
                dry_run ? "would remove" : "removed", plan->objects.size(), plan->objects.size() == 1 ? "" : "s",
                plan->history.size(), plan->history.size() == 1 ? "" : "s", static_cast<unsigned long long>(freed),
                dry_run ? "" : " freed", kept.empty() ? "none" : kept.c_str());
    return 0;
}

}  // namespace

namespace brelix::publish {

// Expects the arguments without the program's name: args[0] is the command and the rest goes to
// that command's function, whose result is the exit status. The command comes first, so an option
// placed before it is taken for an unknown command.
int run_command_line(std::span<char*> args) {
    if (args.empty()) {
        std::fwrite(tool_help.data(), 1, tool_help.size(), stderr);
        return 1;
    }
    const std::string_view command = args[0];
    const auto rest = args.subspan(1);
    // The commands report expected failures through Result, but library calls can still throw,
    // such as a failed allocation or a filesystem error. Catching here turns these into the same
    // one-line error and status 1 instead of ending the process abruptly.
    try {
        if (command == "--help" || command == "-h" || command == "help") return print_help(tool_help);
        if (command == "keygen") return run_keygen(rest);
        if (command == "pubkey") return run_pubkey(rest);
        if (command == "build") return run_build(rest);
        if (command == "sign") return run_sign(rest);
        if (command == "resign") return run_resign(rest);
        if (command == "rotate") return run_rotate(rest);
        if (command == "verify") return run_verify(rest);
        if (command == "release") return run_release(rest);
        if (command == "gc") return run_gc(rest);
    } catch (const std::exception& exception) {
        return failed(exception.what());
    }
    // Reached only when no comparison matched, because each match returns from inside the try
    // block.
    return failed("unknown command " + std::string(command) + " (see brelix-publish --help)");
}

}  // namespace brelix::publish
