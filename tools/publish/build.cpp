/*
 * Turns a game folder into a store that launchers fetch from, and renews or signs manifests
 * already there. A build lists the files, drafts a manifest with provisional digests and has it
 * checked, then hashes and stores the contents on several threads and fills in the real digests.
 * Results find their entries by index alone, so the order of the source list must match the order
 * of the manifest. The served manifest files change only after every object is stored, and
 * signature and compressed copy are made from the same text as the manifest.
 */
#include "build.hpp"

#include "compress.hpp"
#include "keys.hpp"
#include "store.hpp"

#include "platform/file.hpp"

#include <brelix/json.hpp>
#include <brelix/text.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace brelix::publish {
namespace {

namespace fs = std::filesystem;
using common::FileEntry;
using common::Manifest;

// A file found in one of the game's folders.
struct Found {
    // Relative to the listed folder, with "/" between parts. For the launcher it is just a label
    // that never reaches the manifest.
    std::string p;  // game path
    fs::path file;
    // Size at listing time, used for the draft manifest and the progress total; the figure from
    // hashing replaces it in the final manifest.
    std::uint64_t size = 0;
};

// Every regular file under `dir` (following linked folders), in byte order of their game paths.
Result<std::vector<Found>> list_files(const fs::path& dir) {
    std::error_code error;
    if (!fs::is_directory(dir, error)) return fail(dir.string() + ": not a folder");
    std::vector<Found> found;
    fs::recursive_directory_iterator it(dir, fs::directory_options::follow_directory_symlink, error);
    // An error ends the loop just as the last file does, so the check after the loop is what keeps
    // a half-read tree from passing as a complete one.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::directory_entry& entry = *it;
        // The iterator descends by itself. A folder adds no entry of its own, so an empty one
        // leaves no trace in the manifest.
        if (entry.is_directory(error)) continue;
        // A dangling link, socket or device stops the build instead of being left out silently.
        if (error || !entry.is_regular_file(error)) return fail(entry.path().string() + ": not a regular file");
        std::string p = entry.path().lexically_relative(dir).generic_string();
        // The manifest is UTF-8 JSON; a name in another encoding has no game path.
        if (!common::is_valid_utf8(p)) return fail(entry.path().string() + ": name is not UTF-8");
        const std::uint64_t size = entry.file_size(error);
        if (error) break;
        found.push_back({std::move(p), entry.path(), size});
    }
    if (error) return fail(dir.string() + ": " + error.message());
    // Directory order is unspecified; sorting makes the manifest independent of the file system.
    // The comparison is by byte, so "B.dat" comes before "a.dat".
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.p < b.p; });
    return found;
}

// Keeps the order of `found`, on which the index matching in build_store rests. Digest and size
// are provisional: build_store overwrites both once the file has been hashed.
std::vector<FileEntry> entries_of(const std::vector<Found>& found) {
    std::vector<FileEntry> entries;
    entries.reserve(found.size());
    for (const Found& file : found) entries.push_back({file.p, std::string(64, '0'), file.size, false});
    return entries;
}

// The text takes 20 characters and a terminator, which fits the buffer. gmtime_r fills a local
// struct rather than the shared one of gmtime.
std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The serial of the store's manifest file `name` (its current manifest, or its pre-load), when
// there is one.
Result<std::optional<std::uint64_t>> serial_of(const fs::path& store, std::string_view name) {
    const fs::path path = store / name;
    std::error_code error;
    // A missing file is a success with an empty optional; only a failed lookup sets `error`.
    // Callers must therefore test the result first and the optional second.
    if (!fs::exists(path, error)) {
        if (error) return fail(path.string() + ": " + error.message());
        return std::optional<std::uint64_t>();
    }
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(bytes.error());
    // A damaged manifest is a failure, not an absence; otherwise choose_serial would start again
    // at 1 over an existing store.
    auto manifest = common::read_manifest(*bytes);
    if (!manifest) return fail(path.string() + ": " + manifest.error());
    return std::optional<std::uint64_t>(manifest->serial);
}

// Picks a serial that never goes backwards. With the store at 7, no option gives 8; an explicit 7
// is accepted for a normal build, which then replaces that serial, but refused for a pre-load; 6
// is refused for both. An empty store starts at 1 unless told otherwise.
Result<std::uint64_t> choose_serial(const BuildOptions& options) {
    auto current = serial_of(options.store, "manifest.json");
    if (!current) return fail(current.error());
    if (!*current) {
        if (options.preload) return fail("a pre-load comes after a current build, and the store has none");
        return options.serial.value_or(1);
    }
    const std::uint64_t present = **current;
    if (options.serial) {
        // A pre-load is what launchers of the current build fetch next: only a later build can be one.
        if (options.preload && *options.serial <= present) {
            return fail("serial " + std::to_string(*options.serial) + " does not exceed the store's serial " +
                        std::to_string(present) + ": a pre-load must come after the current build");
        }
        if (*options.serial < present) {
            return fail("serial " + std::to_string(*options.serial) + " is below the store's serial " +
                        std::to_string(present));
        }
        return *options.serial;
    }
    // Adding one to the largest value would wrap to 0 and put the new build behind the current
    // one.
    if (present == UINT64_MAX) return fail("the store's serial cannot grow");
    return present + 1;
}

// Prints "files F/N, M/T MiB" over itself every quarter second until stopped.
class ProgressLine {
public:
    // The thread keeps a reference to `progress`, which must outlive this object; the two totals
    // are copied.
    ProgressLine(const Progress& progress, std::uint64_t files, std::uint64_t bytes)
        : thread_([this, &progress, files, bytes] {
              // The lock is held from the test of stop_ until wait_for releases it, so the
              // destructor cannot set the flag between the two and have its wake-up lost. A
              // spurious wake-up merely prints early.
              std::unique_lock lock(lock_);
              while (!stop_) {
                  print(progress, files, bytes);
                  wake_.wait_for(lock, std::chrono::milliseconds(250));
              }
              // One more print after the stop, so the line left on screen shows the final counts.
              print(progress, files, bytes);
              std::fputc('\n', stderr);
          }) {}
    // Returns only when the thread has printed its last line, so later messages start on a line of
    // their own.
    ~ProgressLine() {
        {
            std::lock_guard lock(lock_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    // With 3 of 10 files and 1572864 of 4194304 bytes done this prints "files 3/10, 1.5/4.0 MiB".
    // The leading "\r" moves back to the start of the line to overwrite the previous print.
    static void print(const Progress& progress, std::uint64_t files, std::uint64_t bytes) {
        constexpr double mib = 1024.0 * 1024.0;
        std::fprintf(stderr, "\rfiles %llu/%llu, %.1f/%.1f MiB ",
                     static_cast<unsigned long long>(progress.files.load()), static_cast<unsigned long long>(files),
                     static_cast<double>(progress.bytes.load()) / mib, static_cast<double>(bytes) / mib);
        std::fflush(stderr);
    }

    // Guards stop_; the progress counters are atomics and do not need it.
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    // Must stay the last member: members are constructed in order of declaration, and the thread
    // uses the three above as soon as it starts.
    std::thread thread_;
};

// An expiry beyond this is no expiry at all, and soon past the years the manifest's form can write.
constexpr std::int64_t max_expiry_seconds = std::int64_t{3650} * 86400;

// A pre-load that expired before its release would be released expired.
Status expiry_after_release(const Manifest& manifest) {
    // With no expiry or no release time there is nothing to compare, which covers normal builds.
    if (!manifest.expires || !manifest.release_at) return {};
    const auto expires = common::utc_time_seconds(*manifest.expires);
    const auto release = common::utc_time_seconds(*manifest.release_at);
    // Equal times are refused too, since the manifest would expire at the very moment of its
    // release.
    if (expires && release && *expires <= *release)
        return fail("the pre-load would expire at " + *manifest.expires + ", before its release at " +
                    *manifest.release_at + ": give a later expiry");
    return {};
}

// The manifest file's text, its compressed copy first and its signature (or none) last, as a
// server should see them change.
Status write_manifest_files(const fs::path& manifest_path, const std::string& text,
                            const std::optional<std::string>& signature) {
    const fs::path signature_path = signature_beside(manifest_path);
    // Without a signature the old one is removed before the manifest changes. A file that was not
    // there counts as removed, as in a store that was never signed.
    if (!signature) {
        if (auto removed = app::platform::remove_file(signature_path);
            !removed && removed.kind() != app::platform::ErrorKind::not_found) {
            // An old signature beside a new manifest would only ever fail; the operator signs anew.
            return fail(signature_path.string() + ": " + removed.error());
        }
    }
    // The compressed copy before the manifest: a server serving it never has one older than the file.
    auto compressed = gzip_compress(text);
    if (!compressed) return fail(compressed.error());
    // Appends to the whole name, giving "manifest.json.gz"; replace_extension would drop the
    // ".json".
    fs::path compressed_path = manifest_path;
    compressed_path += ".gz";
    if (auto placed = replace_served_file(compressed_path, *compressed); !placed) return fail(placed.error());
    if (auto placed = replace_served_file(manifest_path, text); !placed) return fail(placed.error());
    if (signature) {
        if (auto placed = replace_served_file(signature_path, *signature); !placed) return fail(placed.error());
    }
    return {};
}

}  // namespace

// A failure before the history copy leaves the manifest files as they were, though objects already
// stored stay in the store.
Result<BuildReport> build_store(const BuildOptions& options) {
    std::optional<PrivateKey> key;
    // Loaded first so that a bad key fails at once and not after hashing the whole game.
    if (options.key) {
        auto loaded = load_key(*options.key);
        if (!loaded) return fail(loaded.error());
        key = std::move(*loaded);
    }

    // Where each entry's content is read: common files first, then each language's, in manifest order.
    std::vector<Found> sources;
    Manifest manifest;
    manifest.format = 1;
    manifest.created = utc_stamp();
    auto common_files = list_files(options.game);
    if (!common_files) return fail(common_files.error());
    manifest.files = entries_of(*common_files);
    sources = std::move(*common_files);
    for (const LangFolder& folder : options.langs) {
        auto lang_files = list_files(folder.dir);
        if (!lang_files) return fail(lang_files.error());
        manifest.langs.push_back({folder.code, folder.name, entries_of(*lang_files)});
        // Must append in the same order as manifest.langs. With 3 common files and languages of 2
        // and 4 files, the indexes are 0-2, 3-4 and 5-8, and a launcher gets 9.
        sources.insert(sources.end(), lang_files->begin(), lang_files->end());
    }
    if (options.launcher) {
        std::error_code error;
        const std::uint64_t size = fs::file_size(*options.launcher, error);
        if (error) return fail(options.launcher->string() + ": " + error.message());
        manifest.launcher = common::Launcher{options.launcher_version, std::string(64, '0'), size};
        // The launcher must stay last: its result is later taken from the back of `contents`, and
        // `entries` has no element for it.
        sources.push_back({"launcher", *options.launcher, size});
    }

    std::vector<FileEntry*> entries;  // parallel to `sources`, launcher excluded
    // These pointers lead into the manifest's own vectors, so no file or language may be added
    // until the digests are filled in. The visiting order must be common files first, then
    // languages.
    common::for_each_entry(manifest, [&](FileEntry& entry) { entries.push_back(&entry); });
    for (const std::string& path : options.once) {
        bool named = false;
        for (FileEntry* entry : entries) {
            // No early exit: a path present both in the common files and in a language folder is
            // marked in each.
            if (entry->p == path) entry->once = named = true;
        }
        if (!named) return fail("--once " + path + ": no such game file");
    }

    auto serial = choose_serial(options);
    if (!serial) return fail(serial.error());
    manifest.serial = *serial;
    // A release time given for a normal build is not used.
    if (options.preload) manifest.release_at = options.release_at;
    manifest.expires = options.expires;
    if (auto order = expiry_after_release(manifest); !order) return fail(order.error());

    // The launcher's own rules, on the manifest as it will be but for the digests, before a byte is written.
    if (auto draft = common::read_manifest(common::write_manifest(manifest)); !draft) return fail(draft.error());

    std::error_code error;
    // Creates the store folder as well if needed; folders that already exist are no error.
    fs::create_directories(options.store / "history", error);
    if (error) return fail((options.store / "history").string() + ": " + error.message());

    Progress progress;
    std::uint64_t total_bytes = 0;
    for (const Found& source : sources) total_bytes += source.size;
    // Sized before the workers start. Each worker writes only its own element, so no lock is
    // needed.
    std::vector<Content> contents(sources.size());
    std::mutex claimed_lock;
    std::set<std::string> claimed;  // digests some worker already stores
    // Count distinct contents, not files: a duplicate adds to neither.
    std::atomic<std::size_t> written{0}, present{0};
    {
        // This scope ends the progress line, joining its thread before an error is returned or the
        // build goes on.
        std::optional<ProgressLine> line;
        if (options.show_progress) line.emplace(progress, sources.size(), total_bytes);
        auto stored = run_on_all_cores(sources.size(), [&](std::size_t i) -> Status {
            auto content = hash_file(sources[i].file, &progress);
            if (!content) return fail(content.error());
            contents[i] = *content;
            bool first = false;
            {
                std::lock_guard lock(claimed_lock);
                // True only for the first file with this digest. Two identical files are both
                // hashed, as each entry needs its digest, but one worker stores the object. The
                // lock covers just the insertion, so storing still runs in parallel.
                first = claimed.insert(content->h).second;
            }
            if (first) {
                auto put = put_object(options.store, sources[i].file, *content);
                if (!put) return fail(put.error());
                ++(*put == Stored::written ? written : present);
                if (auto indexed = put_chunk_index(options.store, *content); !indexed) return fail(indexed.error());
            }
            // Duplicates count here too, or the display would stop short of its total.
            ++progress.files;
            return {};
        });
        if (!stored) return fail(stored.error());
    }
    // Runs over `entries`, so the launcher's extra element at the end of `contents` is not
    // touched. The size is replaced along with the digest so that both describe the same reading
    // of the file.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i]->h = contents[i].h;
        entries[i]->s = contents[i].s;
    }
    if (manifest.launcher) {
        manifest.launcher->h = contents.back().h;
        manifest.launcher->s = contents.back().s;
    }

    // The history copy, the served file, its compressed copy and the signature all use this one
    // string. Writing the manifest out again for any of them could break the match.
    const std::string text = common::write_manifest(manifest);
    auto read_back = common::read_manifest(text);
    if (!read_back) return fail(read_back.error());
    if (*read_back != manifest) return fail("the written manifest does not read back as built");

    // Written before the served manifest, so a build that is being served has its history copy.
    // Building the same serial again replaces it.
    if (auto kept = replace_file(options.store / "history" / (std::to_string(manifest.serial) + ".json"), text);
        !kept) {
        return fail(kept.error());
    }
    // A pre-load is written under its own names: launchers keep installing the current build.
    const std::string manifest_name(options.preload ? common::preload_manifest_name : "manifest.json");
    const fs::path manifest_path = options.store / manifest_name;
    std::optional<std::string> signature;
    // Without a key `signature` stays empty, which makes write_manifest_files remove the previous
    // signature.
    if (key) {
        auto signed_text = sign_manifest(*key, text);
        if (!signed_text) return fail(signed_text.error());
        signature = std::move(*signed_text);
    }
    if (auto written = write_manifest_files(manifest_path, text, signature); !written) return fail(written.error());
    // The manifest is moved from here; the code below must read it through `report`.
    BuildReport report{std::move(manifest), written.load(), present.load(), std::nullopt};
    if (!options.preload) {
        // A pre-load that no longer comes after the current build would never be fetched.
        auto announced = serial_of(options.store, common::preload_manifest_name);
        // After publishing serial 8 a waiting pre-load of 8 is withdrawn and one of 9 stays. A
        // pre-load that cannot be read does not fail the build, whose manifest is already in
        // place.
        if (announced && *announced && **announced <= report.manifest.serial) {
            if (auto removed = remove_preload_pair(options.store); !removed) return fail(removed.error());
            report.withdrawn_preload = **announced;
        }
    }
    return report;
}

// Signs the bytes exactly as read, not a rewritten form, so the signature matches the file as it
// stands. The manifest and its compressed copy are left alone.
Status sign_manifest_file(const fs::path& manifest, const fs::path& key_file) {
    auto key = load_key(key_file);
    if (!key) return fail(key.error());
    auto bytes = read_whole_file(manifest);
    if (!bytes) return fail(bytes.error());
    // A signed manifest the launcher would refuse helps nobody: say why now.
    if (auto valid = common::read_manifest(*bytes); !valid) return fail(valid.error());
    auto signature = sign_manifest(*key, *bytes);
    if (!signature) return fail(signature.error());
    return replace_served_file(signature_beside(manifest), *signature);
}

// Changes the expiry and keeps the serial, the digests and the rest. Without a key file the
// manifest ends up unsigned, because the old signature no longer fits the new text.
Result<Manifest> resign_manifest_file(const fs::path& manifest, const std::optional<fs::path>& key_file,
                                      const std::string& expires) {
    std::optional<PrivateKey> key;
    if (key_file) {
        auto loaded = load_key(*key_file);
        if (!loaded) return fail(loaded.error());
        key = std::move(*loaded);
    }
    auto bytes = read_whole_file(manifest);
    if (!bytes) return fail(bytes.error());
    auto read = common::read_manifest(*bytes);
    if (!read) return fail(manifest.string() + ": " + read.error());
    Manifest resigned = std::move(read).value();
    resigned.expires = expires;
    if (auto order = expiry_after_release(resigned); !order) return fail(order.error());
    const std::string text = common::write_manifest(resigned);
    auto read_back = common::read_manifest(text);
    // Checked before the first write, so a manifest that does not survive the round trip leaves
    // the files untouched.
    if (!read_back || *read_back != resigned) return fail("the written manifest does not read back as built");
    std::optional<std::string> signature;
    if (key) {
        auto signed_text = sign_manifest(*key, text);
        if (!signed_text) return fail(signed_text.error());
        signature = std::move(*signed_text);
    }
    // The history keeps each serial's manifest as served, which gc and the update report read.
    const fs::path history = (manifest.has_parent_path() ? manifest.parent_path() : fs::path(".")) / "history" /
                             (std::to_string(resigned.serial) + ".json");
    std::error_code error;
    // Only an existing history copy is updated; none is created here.
    if (fs::exists(history, error)) {
        if (auto kept = replace_file(history, text); !kept) return fail(kept.error());
    }
    if (auto written = write_manifest_files(manifest, text, signature); !written) return fail(written.error());
    return resigned;
}

// At least one of the two pointers must be set, since `expires_in` is read whenever `expires_at`
// is null. The result is a full UTC time text in either case.
Result<std::string> expiry_from_options(const std::string* expires_in, const std::string* expires_at,
                                        std::int64_t now_seconds) {
    if (expires_in && expires_at) return fail("--expires-in and --expires-at do not go together");
    if (expires_at) {
        auto at = normal_release_time(*expires_at);
        if (!at)
            return fail("--expires-at " + *expires_at +
                        ": expected a UTC time as YYYY-MM-DDTHH:MM:SSZ, "
                        "YYYY-MM-DDTHH:MMZ or YYYY-MM-DD");
        // The conversion can be dereferenced unchecked: normal_release_time returns only texts
        // that utc_time_seconds accepts.
        if (*common::utc_time_seconds(*at) <= now_seconds)
            return fail("--expires-at " + *expires_at + ": that time has passed; launchers would refuse the manifest");
        return at;
    }
    const std::string& text = *expires_in;
    const std::string form = "--expires-in " + text + ": expected a duration such as 90m, 12h or 7d";
    // At least one digit and a unit, at most seven digits. The largest product, 9999999 * 86400,
    // is far within 64 bits, so the arithmetic below cannot overflow.
    if (text.size() < 2 || text.size() > 8) return fail(form);
    std::int64_t amount = 0;
    // Stops before the last character, which is the unit. "90m" gives 9, then 90, and with a unit
    // of 60 makes 5400 seconds.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return fail(form);
        amount = amount * 10 + (text[i] - '0');
    }
    std::int64_t unit = 0;
    switch (text.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return fail(form);
    }
    if (amount == 0) return fail("--expires-in " + text + ": the manifest would expire at once");
    // The limit itself is allowed: "3650d" passes and "3651d" is refused.
    if (amount * unit > max_expiry_seconds) return fail("--expires-in " + text + ": more than ten years");
    return common::utc_time_text(now_seconds + amount * unit);
}

// The pre-load pair and its compressed copy; the signature goes first, so that a launcher, which
// asks for the signature first, never finds one without its manifest.
Status remove_preload_pair(const fs::path& store) {
    // The middle name is spelled out and must match the ".gz" name that write_manifest_files
    // builds from the pre-load manifest's name.
    for (const std::string_view name :
         {common::preload_signature_name, std::string_view("preload.json.gz"), common::preload_manifest_name}) {
        const fs::path path = store / name;
        // Missing files are passed over, so an unsigned pre-load can be removed, and a removal
        // that failed halfway can be repeated.
        if (auto removed = app::platform::remove_file(path);
            !removed && removed.kind() != app::platform::ErrorKind::not_found)
            return fail(path.string() + ": " + removed.error());
    }
    return {};
}

// Looks at the file name alone: whatever is not the pre-load manifest gets "manifest.sig" in its
// own folder.
std::filesystem::path signature_beside(const std::filesystem::path& manifest) {
    const bool preload = manifest.filename() == common::preload_manifest_name;
    return manifest.parent_path() / (preload ? common::preload_signature_name : std::string_view("manifest.sig"));
}

Result<std::string> normal_release_time(std::string_view text) {
    std::string full(text);
    // At most one of the two completions applies: a date grows from 10 to 20 characters and so
    // skips the next test. "YYYY-MM-DDTHH:MMZ" has 17, and ":00" goes in at index 16, just before
    // the "Z".
    if (full.size() == 10) full += "T00:00:00Z";                          // a date alone: midnight UTC
    if (full.size() == 17 && full.back() == 'Z') full.insert(16, ":00");  // no seconds
    // The lengths above only guess the form; this decides. Ten arbitrary letters get a time
    // appended and then fail here.
    if (!common::utc_time_seconds(full))
        return fail("--release-at " + std::string(text) +
                    ": expected a UTC time as YYYY-MM-DDTHH:MM:SSZ, YYYY-MM-DDTHH:MMZ or YYYY-MM-DD");
    return full;
}

}  // namespace brelix::publish
