// Chunk reuse against real servers: an installed old build, a new build whose large files changed
// a little, and the update fetching only the changed chunks as byte ranges (nginx's access log
// shows what crossed the wire). Every way the chunk index or the server can let it down ends with
// the object fetched whole and installed all the same.

#include "app.hpp"
#include "commands.hpp"
#include "platform/file.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_manifest.hpp"

#include <brelix/chunks.hpp>
#include <brelix/digest.hpp>
#include <brelix/encoding.hpp>
#include <brelix/manifest.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <sys/mount.h>

namespace {

using namespace brelix::app;
using brelix::common::ChunkIndex;
using brelix::common::FileEntry;
using brelix::common::Lang;
using brelix::common::Manifest;
using brelix::test::FaultServer;
using brelix::test::file_text;
using brelix::test::NginxServer;
using brelix::test::pseudo_random_bytes;
using brelix::test::TempDir;
using brelix::test::write_file;
namespace fs = std::filesystem;
namespace common = brelix::common;

constexpr std::uint64_t max_chunk = common::chunk_max_size;

struct Build {
    Manifest manifest;
    std::map<std::string, std::string> objects;  // digest -> content

    explicit Build(std::uint64_t serial) {
        manifest.format = 1;
        manifest.serial = serial;
        manifest.langs = {Lang{"en", "English", {}}};
    }
    void add(const std::string& p, const std::string& bytes) {
        FileEntry entry{p, brelix::test::sha256_hex(bytes), bytes.size(), false};
        objects[entry.h] = bytes;
        manifest.files.push_back(entry);
    }
};

// The index the publisher writes for `bytes`.
std::string index_bytes(const fs::path& object, const std::string& bytes) {
    common::Sha256 state;
    state.update(bytes);
    auto index = brelix::app::platform::index_file(object, state.finish());
    if (!index) throw std::runtime_error(index.error());
    return common::write_chunk_index(*index);
}

// `bytes` with `length` bytes overwritten at each of `offsets`.
std::string changed_at(std::string bytes, const std::vector<std::size_t>& offsets, std::size_t length, unsigned seed) {
    for (std::size_t at : offsets) bytes.replace(at, length, pseudo_random_bytes(length, seed++));
    return bytes;
}

struct ByteRange {
    std::uint64_t first = 0, last = 0;
};

// What the log says was asked of one object: its ranges, whole GETs and index GETs.
struct Asked {
    std::vector<ByteRange> ranges;
    int whole = 0;
    int index = 0;
    std::vector<ByteRange> index_ranges;
    int index_whole = 0;
    std::uint64_t range_bytes() const {
        std::uint64_t sum = 0;
        for (const auto& range : ranges) sum += range.last - range.first + 1;
        return sum;
    }
    // The bytes of the index that came back, for an index of `size` bytes.
    std::uint64_t index_bytes(std::uint64_t size) const {
        std::uint64_t sum = index_whole * size;
        for (const auto& range : index_ranges) sum += std::min(range.last + 1, size) - range.first;
        return sum;
    }
};

// One request of nginx's access log: target, status and Range header.
struct LoggedRequest {
    std::string target;
    int status = 0;
    std::string range;
};

std::optional<LoggedRequest> parse_request(const std::string& line) {
    const auto get = line.find("\"GET /");
    const auto request_end = get == std::string::npos ? get : line.find('"', get + 1);
    const auto range_start = request_end == std::string::npos ? request_end : line.find('"', request_end + 1);
    const auto range_end = range_start == std::string::npos ? range_start : line.find('"', range_start + 1);
    if (range_end == std::string::npos) return std::nullopt;
    const auto target_end = line.find(' ', get + 6);
    return LoggedRequest{line.substr(get + 6, target_end - get - 6), std::atoi(line.c_str() + request_end + 2),
                         line.substr(range_start + 1, range_end - range_start - 1)};
}

// "bytes=FIRST-LAST" as numbers.
std::optional<ByteRange> closed_range(const std::string& range) {
    unsigned long long first = 0, last = 0;
    char end = 0;
    if (std::sscanf(range.c_str(), "bytes=%llu-%llu%c", &first, &last, &end) != 2) return std::nullopt;
    return ByteRange{first, last};
}

Asked asked_of(const std::vector<std::string>& log, const std::string& h) {
    Asked asked;
    const std::string object = common::object_path(h);
    for (const std::string& text : log) {
        const auto request = parse_request(text);
        if (!request) continue;
        if (request->target == object + ".chunks") {
            ++asked.index;
            if (auto range = closed_range(request->range)) {
                asked.index_ranges.push_back(*range);
            } else {
                ++asked.index_whole;
            }
        }
        if (request->target != object) continue;
        if (auto range = closed_range(request->range)) {
            asked.ranges.push_back(*range);
        } else {
            ++asked.whole;
        }
    }
    return asked;
}

class ChunkedUpdate : public ::testing::Test {
protected:
    TempDir store;
    TempDir launcher;
    NginxServer nginx{store.path()};

    fs::path game() const { return launcher.path() / "Game"; }

    // Objects and, from the threshold up, their indexes, as brelix-publish lays them out.
    void publish(const Build& build) {
        for (const auto& [digest, bytes] : build.objects) {
            const fs::path object = store.path() / common::object_path(digest);
            write_file(object, bytes);
            if (bytes.size() >= common::chunk_index_threshold) {
                write_file(fs::path(object.string() + ".chunks"), index_bytes(object, bytes));
            }
        }
    }
    fs::path index_path(const std::string& bytes) const {
        return store.path() / (common::object_path(brelix::test::sha256_hex(bytes)) + ".chunks");
    }
    void keep(const Build& build) {
        const std::string bytes = common::write_manifest(build.manifest);
        write_file(launcher.path() / "manifest.json", bytes);
        write_file(launcher.path() / "manifest.sig", brelix::test::sign_with_test_key(bytes));
    }
    std::shared_ptr<App> start(const std::string& base_url = "", const std::string& ca_pem = "") {
        return brelix::test::start_or_fail(brelix::test::start_config(
            launcher.path() / "brelix-launcher", base_url.empty() ? nginx.base_url() : base_url,
            ca_pem.empty() ? nginx.ca_pem() : ca_pem, brelix::test::test_manifest_key_hex()));
    }
    std::string update(const std::shared_ptr<App>& app, brelix::test::Recorded* recorded = nullptr) {
        return brelix::test::run_command(app, "update", "{}", recorded).body;
    }
    // Installs `old_build`, then keeps `new_build` for the update under test; answers the number
    // of log lines before it.
    std::size_t install_then_keep(const Build& old_build, const Build& new_build) {
        publish(old_build);
        keep(old_build);
        EXPECT_EQ(update(start()), "null");
        publish(new_build);
        keep(new_build);
        return nginx.access_log().size();
    }
    // Installs `old_bytes` at Data/big.pak from nginx, then keeps the build with `new_bytes` there,
    // which `server` serves: its index as published (whole, whatever the range asked), the object
    // as `object_reply` says (its body set here). Answers the object's path on the server.
    std::string install_then_serve(FaultServer& server, const std::string& old_bytes, const std::string& new_bytes,
                                   brelix::test::Reply object_reply) {
        Build old_build(1), new_build(2);
        old_build.add("Data/big.pak", old_bytes);
        new_build.add("Data/big.pak", new_bytes);
        publish(old_build);
        keep(old_build);
        EXPECT_EQ(update(start()), "null");
        const std::string object = "/" + common::object_path(brelix::test::sha256_hex(new_bytes));
        publish(new_build);
        server.on(object + ".chunks",
                  brelix::test::Reply{.body = file_text(index_path(new_bytes)), .honour_range = false});
        object_reply.body = new_bytes;
        server.on(object, std::move(object_reply));
        keep(new_build);
        return object;
    }
    std::vector<std::string> log_since(std::size_t lines) const {
        auto log = nginx.access_log();
        return {log.begin() + static_cast<std::ptrdiff_t>(std::min(lines, log.size())), log.end()};
    }
};

// Scattered changes and an insertion cost ranges near the changes only; new contents at an old
// path and a new path are fetched whole; reused bytes count as progress and as reused.
TEST_F(ChunkedUpdate, FetchesOnlyTheChangedChunks) {
    const std::string scattered_old = pseudo_random_bytes(8 << 20, 1);
    const std::vector<std::size_t> sites = {100'000, 1'500'000, 2'900'000, 4'300'000, 5'700'000, 8'000'000};
    const std::size_t site_length = 30'000;
    const std::string scattered_new = changed_at(scattered_old, sites, site_length, 100);
    const std::string inserted_old = pseudo_random_bytes(6 << 20, 2);
    const std::size_t insert_at = 300'000, insert_length = 200'000;
    const std::string inserted_new =
        inserted_old.substr(0, insert_at) + pseudo_random_bytes(insert_length, 3) + inserted_old.substr(insert_at);
    const std::string replaced_old = pseudo_random_bytes(3 << 20, 4), replaced_new = pseudo_random_bytes(3 << 20, 5);
    const std::string added = pseudo_random_bytes(2 << 20, 6);

    Build old_build(1);
    old_build.add("Brelix.exe", "game 1");
    old_build.add("Data/scattered.pak", scattered_old);
    old_build.add("Data/Stream.pak", inserted_old);
    old_build.add("Data/replaced.pak", replaced_old);
    Build new_build(2);
    new_build.add("Brelix.exe", "game 2");
    new_build.add("Data/scattered.pak", scattered_new);
    new_build.add("data/stream.PAK", inserted_new);  // the installed file is found in its old spelling
    new_build.add("Data/replaced.pak", replaced_new);
    new_build.add("Data/added.pak", added);
    const std::size_t before = install_then_keep(old_build, new_build);

    auto app = start();
    brelix::test::Recorded recorded;
    const std::vector<Progress>& events = recorded.events;
    ASSERT_EQ(update(app, &recorded), "null");
    EXPECT_TRUE(file_text(game() / "Data/scattered.pak") == scattered_new);
    EXPECT_TRUE(file_text(game() / "data/stream.PAK") == inserted_new);
    EXPECT_TRUE(file_text(game() / "Data/replaced.pak") == replaced_new);
    EXPECT_TRUE(file_text(game() / "Data/added.pak") == added);
    EXPECT_EQ(file_text(game() / "Brelix.exe"), "game 2");
    EXPECT_FALSE(fs::exists(game() / ".brelix-tmp"));

    const auto log = log_since(before);
    const Asked scattered = asked_of(log, brelix::test::sha256_hex(scattered_new));
    // The header and group table, then the records of the groups around the changes only.
    const std::uint64_t scattered_index = fs::file_size(index_path(scattered_new));
    EXPECT_GE(scattered.index, 2);
    EXPECT_LE(scattered.index, 1 + static_cast<int>(sites.size()));
    EXPECT_EQ(scattered.index_whole, 0);
    EXPECT_LT(scattered.index_bytes(scattered_index), scattered_index / 2);
    EXPECT_EQ(scattered.whole, 0);
    // Each range lies around a change (the chunks it touches reach at most one chunk beyond it).
    for (const ByteRange& range : scattered.ranges) {
        bool near_a_change = false;
        for (std::size_t site : sites) {
            near_a_change =
                near_a_change || (range.first + max_chunk >= site && range.last < site + site_length + max_chunk);
        }
        EXPECT_TRUE(near_a_change) << range.first << "-" << range.last;
    }
    EXPECT_GE(scattered.range_bytes(), sites.size() * site_length);
    EXPECT_LE(scattered.range_bytes(), sites.size() * (site_length + 2 * max_chunk));

    const Asked inserted = asked_of(log, brelix::test::sha256_hex(inserted_new));
    EXPECT_GE(inserted.index, 1);
    EXPECT_LE(inserted.index, 3);
    EXPECT_EQ(inserted.whole, 0);
    EXPECT_GE(inserted.range_bytes(), insert_length);
    EXPECT_LE(inserted.range_bytes(), insert_length + 2 * max_chunk);
    for (const ByteRange& range : inserted.ranges) {
        EXPECT_GE(range.first + max_chunk, insert_at);
        EXPECT_LT(range.last, insert_at + insert_length + max_chunk);
    }

    // Nothing of the old contents is in the new: the index's head is read (no group of it is on
    // disk), then the object fetched whole.
    const Asked replaced = asked_of(log, brelix::test::sha256_hex(replaced_new));
    EXPECT_EQ(replaced.index, 1);
    EXPECT_LE(replaced.index_bytes(fs::file_size(index_path(replaced_new))),
              common::chunk_index_head_guess(replaced_new.size()));
    EXPECT_EQ(replaced.whole, 1);
    EXPECT_TRUE(replaced.ranges.empty());
    // No local source: no index asked for.
    const Asked fresh = asked_of(log, brelix::test::sha256_hex(added));
    EXPECT_EQ(fresh.index, 0);
    EXPECT_EQ(fresh.whole, 1);

    const std::uint64_t reused_at_least =
        scattered_new.size() - scattered.range_bytes() + inserted_old.size() - inserted.range_bytes();
    EXPECT_GE(app->last_update.reused, reused_at_least);
    EXPECT_LE(app->last_update.reused, scattered_new.size() + inserted_new.size());
    const std::uint64_t indexes = scattered.index_bytes(scattered_index) +
                                  inserted.index_bytes(fs::file_size(index_path(inserted_new))) +
                                  replaced.index_bytes(fs::file_size(index_path(replaced_new)));
    EXPECT_EQ(app->last_update.fetched, scattered.range_bytes() + inserted.range_bytes() + indexes +
                                            replaced_new.size() + added.size() + std::string("game 2").size());

    std::uint64_t total = 0;
    for (const auto& entry : new_build.manifest.files) total += entry.s;
    ASSERT_FALSE(events.empty());
    for (const auto& event : events) {
        if (event.phase == "download") {
            EXPECT_LE(event.done, total);
        }
    }
    EXPECT_EQ(events.back(), (Progress{"done", total, total, 5, 5, "", app->last_update.fetched.load(),
                                       app->last_update.reused.load()}));
}

// An index that is missing, cut short, does not tile its object, puts chunks in the wrong places,
// or has a group table that lies: the object is fetched whole and installed.
TEST_F(ChunkedUpdate, AnUnusableIndexFallsBackToTheWholeObject) {
    const std::string old_bytes = pseudo_random_bytes(3 << 20, 11);
    const std::string new_bytes = changed_at(old_bytes, {1'000'000, 2'000'000}, 20'000, 12);
    const std::string h = brelix::test::sha256_hex(new_bytes);
    const auto rewritten = [&](const std::function<void(ChunkIndex&)>& change) {
        const fs::path object = store.path() / "scratch";
        write_file(object, new_bytes);
        auto index = common::read_chunk_index(index_bytes(object, new_bytes), new_bytes.size(), h);
        EXPECT_TRUE(index);
        change(*index);
        return common::write_chunk_index(*index);
    };
    const struct {
        const char* name;
        std::function<void(const fs::path&)> spoil;  // given the index's path
    } cases[] = {
        {"missing", [](const fs::path& index) { fs::remove(index); }},
        {"cut short", [](const fs::path& index) { fs::resize_file(index, fs::file_size(index) - 5); }},
        {"a length that breaks the tiling",
         [&](const fs::path& index) { write_file(index, rewritten([](ChunkIndex& i) { i.chunks[3].length += 1; })); }},
        // Two unchanged chunks swapped: both are found on disk, each is written where the other
        // belongs, and only the whole-file check can tell.
        {"chunks that lie about their place",
         [&](const fs::path& index) {
             write_file(index, rewritten([](ChunkIndex& i) { std::swap(i.chunks[0], i.chunks[1]); }));
         }},
        // The group table names an unchanged group by another hash: its records are fetched and
        // do not hash to it.
        {"a group hash that is not its records'",
         [&](const fs::path& index) {
             std::string bytes = file_text(index);
             bytes[common::chunk_index_header_size + 4] ^= 1;
             write_file(index, bytes);
         }},
        // Two neighbouring unchanged groups swapped in the table: both are held on disk, so their
        // records are never fetched, and they are assembled in the wrong order; only the
        // whole-file check can tell.
        {"groups that lie about their place",
         [&](const fs::path& index) {
             std::string bytes = file_text(index);
             auto read = common::read_chunk_index(bytes, new_bytes.size(), h);
             ASSERT_TRUE(read);
             const auto groups = common::group_chunks(read->chunks);
             std::size_t g = 0, first_chunk = 0;
             for (;; first_chunk += groups[g++].count) {
                 ASSERT_LT(g + 2, groups.size()) << "no two unchanged groups side by side";
                 const auto& end = read->chunks[first_chunk + groups[g].count + groups[g + 1].count - 1];
                 const std::uint64_t first = read->chunks[first_chunk].offset, last = end.offset + end.length;
                 const bool unchanged =
                     last < 1'000'000 || (first > 1'020'000 && last < 2'000'000) || first > 2'020'000;
                 if (unchanged && groups[g].hash != groups[g + 1].hash) break;
             }
             const std::size_t row = common::chunk_index_header_size + 12 * g;
             const std::string first = bytes.substr(row, 12), second = bytes.substr(row + 12, 12);
             bytes.replace(row, 12, second);
             bytes.replace(row + 12, 12, first);
             write_file(index, bytes);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(launcher.path());
        fs::remove_all(store.path());
        fs::create_directories(launcher.path());
        Build old_build(1), new_build(2);
        old_build.add("Data/big.pak", old_bytes);
        new_build.add("Data/big.pak", new_bytes);
        publish(old_build);
        keep(old_build);
        ASSERT_EQ(update(start()), "null");
        publish(new_build);
        c.spoil(index_path(new_bytes));
        keep(new_build);
        const std::size_t before = nginx.access_log().size();

        auto app = start();
        brelix::test::Recorded recorded;
        const std::vector<Progress>& events = recorded.events;
        ASSERT_EQ(update(app, &recorded), "null");
        EXPECT_TRUE(file_text(game() / "Data/big.pak") == new_bytes);
        const Asked asked = asked_of(log_since(before), h);
        EXPECT_GE(asked.index, 1);
        EXPECT_EQ(asked.whole, 1);
        EXPECT_EQ(app->last_update.reused, 0u);
        EXPECT_EQ(events.back(), (Progress{"done", new_bytes.size(), new_bytes.size(), 1, 1, "",
                                           app->last_update.fetched.load(), app->last_update.reused.load()}));
        for (const auto& event : events) EXPECT_LE(event.done, new_bytes.size());
    }
}

// Contents whose every chunk ends a group (runs of one byte value, cut at the maximum, whose hash
// ends a group): a group table far longer than the first request guesses, so one more range
// fetches the rest of it before the records.
TEST_F(ChunkedUpdate, AGroupTableLongerThanTheGuessTakesOneMoreRange) {
    std::optional<char> fill;
    for (int value = 0; value < 256 && !fill; ++value) {
        const std::string run(max_chunk * 2, static_cast<char>(value));
        const auto bytes = std::span(reinterpret_cast<const unsigned char*>(run.data()), run.size());
        common::Sha256 state;
        if (common::cut_point(bytes) == max_chunk &&
            common::ends_group(common::chunk_hash(state, bytes.first(max_chunk)))) {
            fill = static_cast<char>(value);
        }
    }
    ASSERT_TRUE(fill) << "no byte value whose run ends a group";
    const std::size_t size = 2 << 20;
    std::string old_bytes(size, *fill), new_bytes(size, *fill);
    old_bytes.replace(1'000'000, 20'000, pseudo_random_bytes(20'000, 31));
    new_bytes.replace(500'000, 20'000, pseudo_random_bytes(20'000, 32));
    Build old_build(1), new_build(2);
    old_build.add("Data/big.pak", old_bytes);
    new_build.add("Data/big.pak", new_bytes);
    const std::size_t before = install_then_keep(old_build, new_build);
    const std::string index = file_text(index_path(new_bytes));
    const std::uint64_t guess = common::chunk_index_head_guess(size);
    ASSERT_GT(common::chunk_index_head_length(index), guess);

    auto app = start();
    ASSERT_EQ(update(app), "null");
    EXPECT_TRUE(file_text(game() / "Data/big.pak") == new_bytes);
    const Asked asked = asked_of(log_since(before), brelix::test::sha256_hex(new_bytes));
    EXPECT_EQ(asked.whole, 0);
    ASSERT_GE(asked.index_ranges.size(), 2u);
    EXPECT_EQ(asked.index_ranges[0].first, 0u);
    EXPECT_EQ(asked.index_ranges[1].first, guess);
    EXPECT_EQ(asked.index_ranges[1].last + 1, common::chunk_index_head_length(index));
    EXPECT_LT(asked.index_bytes(index.size()), index.size());
    EXPECT_LE(asked.range_bytes(), 20'000 + 2 * max_chunk);
    EXPECT_GE(app->last_update.reused, size - asked.range_bytes());
}

// A server that answers a range with the whole object: the answer is cut off at its head and the
// object is fetched whole.
TEST_F(ChunkedUpdate, AServerThatIgnoresRangesGetsAWholeRequest) {
    const std::string old_bytes = pseudo_random_bytes(2 << 20, 21);
    const std::string new_bytes = changed_at(old_bytes, {1'000'000}, 10'000, 22);
    FaultServer server;
    const std::string object =
        install_then_serve(server, old_bytes, new_bytes, brelix::test::Reply{.honour_range = false});
    auto app = start(server.base_url(), server.ca_pem());
    ASSERT_EQ(update(app), "null");
    EXPECT_TRUE(file_text(game() / "Data/big.pak") == new_bytes);

    std::vector<std::string> asked;
    for (const auto& request : server.requests()) asked.push_back(request.target + " " + request.header("range"));
    ASSERT_GE(asked.size(), 3u);
    // The index's head was asked for as a range and came whole: used all the same.
    EXPECT_THAT(asked[0], ::testing::StartsWith(object + ".chunks bytes=0-"));
    EXPECT_THAT(asked[1], ::testing::StartsWith(object + " bytes="));
    EXPECT_EQ(asked.back(), object + " ");
    EXPECT_EQ(app->last_update.reused, 0u);
    // The refused range's body was not read: little more than the index and one whole object.
    EXPECT_LT(app->last_update.fetched, new_bytes.size() + fs::file_size(index_path(new_bytes)) + 256 * 1024);
}

}  // namespace

namespace {

// A range answered with other bytes than asked for, its Content-Range saying so: the attempt ends
// at that answer and the object is fetched whole, instead of the wrong bytes going in at the asked
// place and every further range being fetched for a file that cannot pass its check.
TEST_F(ChunkedUpdate, ARangeAnsweredWithOtherBytesEndsTheAttempt) {
    const std::string old_bytes = pseudo_random_bytes(2 << 20, 41);
    const std::string new_bytes = changed_at(old_bytes, {300'000, 1'200'000}, 10'000, 42);
    FaultServer server;
    const std::string object = install_then_serve(server, old_bytes, new_bytes, brelix::test::Reply{.range_shift = 1});
    auto app = start(server.base_url(), server.ca_pem());
    ASSERT_EQ(update(app), "null");
    EXPECT_TRUE(file_text(game() / "Data/big.pak") == new_bytes);

    std::vector<std::string> ranges;
    int whole = 0;
    for (const auto& request : server.requests()) {
        if (request.target != object) continue;
        if (request.header("range").empty()) {
            ++whole;
        } else {
            EXPECT_EQ(whole, 0) << "a range asked for after the whole download";
            ranges.push_back(request.header("range"));
        }
    }
    EXPECT_EQ(ranges.size(), 1u) << "the attempt went on after a shifted range";
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(app->last_update.reused, 0u);
}

// The launcher folder on a small disk, or why it cannot be made here. Unmounted at the end.
class SmallDisk {
public:
    SmallDisk(const fs::path& folder, std::uint64_t bytes) : folder_(folder) {
        fs::create_directories(folder_);
        const std::string size = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            why_not_ = std::string("cannot mount a small tmpfs here (needs root): ") + std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (why_not_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    const std::string& why_not() const { return why_not_; }

private:
    fs::path folder_;
    std::string why_not_;
};

// Chunk reuse against a server that ignores Range, on a disk with room for the new file once
// beside the old one: the failed attempt's assembly (nearly the whole file, from the old one's
// chunks) goes before the whole download needs its room, and the update finishes.
TEST_F(ChunkedUpdate, AFailedAttemptLeavesRoomForTheWholeDownload) {
    const std::size_t size = 8 << 20;
    const std::string old_bytes = pseudo_random_bytes(size, 51);
    const std::string new_bytes = changed_at(old_bytes, {4'000'000}, 20'000, 52);
    SmallDisk disk(launcher.path(), 2 * size + (1 << 20));  // the old file, the new one, and a little
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    FaultServer server;
    install_then_serve(server, old_bytes, new_bytes, brelix::test::Reply{.honour_range = false});
    auto app = start(server.base_url(), server.ca_pem());
    EXPECT_EQ(update(app), "null");
    EXPECT_TRUE(file_text(game() / "Data/big.pak") == new_bytes);
    EXPECT_FALSE(fs::exists(game() / ".brelix-tmp"));
}

}  // namespace

namespace {

// The launcher folder on a file system that shares blocks: the reused chunks' whole blocks are
// shared with the old file instead of written, and the new file is right. Then an index that puts
// two reused chunks in each other's place: the file assembled from shared blocks fails the whole
// file's check like a copied one, and the object is fetched whole.
TEST_F(ChunkedUpdate, SharedBlocksAreCheckedLikeCopiedBytes) {
    brelix::test::SharingDisk disk(launcher.path());
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    const std::string old_bytes = pseudo_random_bytes(8 << 20, 61);
    const std::string new_bytes = changed_at(old_bytes, {1'000'000, 5'000'000}, 20'000, 62);
    Build old_build(1), new_build(2);
    old_build.add("Data/big.pak", old_bytes);
    new_build.add("Data/big.pak", new_bytes);
    install_then_keep(old_build, new_build);
    auto app = start();
    ASSERT_EQ(update(app), "null");
    EXPECT_TRUE(file_text(game() / "Data/big.pak") == new_bytes);
    EXPECT_GT(app->last_update.shared, (8u << 20) / 2);
    EXPECT_LE(app->last_update.shared, app->last_update.reused);

    const std::string lying_bytes = changed_at(new_bytes, {3'000'000}, 20'000, 63);
    const std::string h = brelix::test::sha256_hex(lying_bytes);
    Build lying_build(3);
    lying_build.add("Data/big.pak", lying_bytes);
    publish(lying_build);
    auto index = common::read_chunk_index(file_text(index_path(lying_bytes)), lying_bytes.size(), h);
    ASSERT_TRUE(index);
    std::swap(index->chunks[0], index->chunks[1]);
    write_file(index_path(lying_bytes), common::write_chunk_index(*index));
    keep(lying_build);
    const std::size_t before = nginx.access_log().size();
    app = start();
    ASSERT_EQ(update(app), "null");
    EXPECT_TRUE(file_text(game() / "Data/big.pak") == lying_bytes);
    const Asked asked = asked_of(log_since(before), h);
    EXPECT_EQ(asked.whole, 1);
    EXPECT_EQ(app->last_update.reused, 0u);
}

}  // namespace
