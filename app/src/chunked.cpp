#include "chunked.hpp"

#include "app.hpp"
#include "files.hpp"
#include "platform/platform.hpp"

#include <brelix/chunk_plan.hpp>
#include <brelix/chunks.hpp>
#include <brelix/digest.hpp>
#include <brelix/text.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace brelix::app {

namespace fs = std::filesystem;

namespace {

using common::ByteRange;
constexpr std::uint64_t record_size = 12;
constexpr std::size_t hash_read_size = 1 << 20;

// A local file cut into chunks, with the groups of the index found in it.
struct LocalSource {
    fs::path path;
    std::vector<common::ChunkRef> chunks;
};

// The numbers of a "Content-Range: bytes FIRST-LAST/COMPLETE" header line; none for any other
// line, a malformed value or a number too large to hold.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t complete = 0;
};

// What the transfer now running fetches.
enum class Phase { index_head, index_table, index_records, chunks };

}  // namespace

struct ChunkedDownload {
    ChunkedDownload(const HttpClient& http, std::string server, const common::FileEntry& wanted,
                    std::atomic<std::uint64_t>& done, TransferTally& run_tally)
        : client(http), base_url(std::move(server)), entry(wanted), progress(done), tally(run_tally) {}

    const HttpClient& client;
    std::string base_url;               // the server this attempt asks
    SpeedLimit* speed_limit = nullptr;  // the run's, when it has one
    common::FileEntry entry;
    AttemptBytes progress;
    TransferTally& tally;
    std::vector<fs::path> sources;  // installed files and the part file, cut into chunks to find matches
    fs::path assembly_path;
    bool assembly_existed = false;
    std::uint64_t reused = 0;

    Phase phase = Phase::index_head;
    std::string index_bytes;  // the index's first bytes, its group table whole
    // Then all of it, sized to its length but written only where records are fetched: the pages
    // never written take no memory.
    std::unique_ptr<char[]> records;
    std::uint64_t index_limit = 0;
    bool index_whole = false;       // the server answered the first request with the whole index
    std::uint64_t index_total = 0;  // the index's length by the first range's Content-Range
    common::ChunkIndexHead head;
    std::vector<LocalSource> local;
    common::GroupFinder groups;     // where each group's records come from: fetched, or a local file's chunks
    std::vector<ByteRange> ranges;  // of the index while its records are fetched, then of the object
    std::size_t next_range = 0;
    platform::File file;       // the assembly file, once the index is in
    platform::RangeCopy copy;  // how local chunks go into it

    // The transfer now running.
    CurlEasy easy;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string range_header;
    std::uint64_t range_first = 0;              // the range asked for: [range_first, range_end)
    std::optional<ContentRange> content_range;  // of the answer's head
    bool head_judged = false;
    std::string failure;  // set inside a libcurl callback, which must not throw
    std::uint64_t write_at = 0;
    std::uint64_t range_end = 0;
    std::uint64_t uncounted = 0;  // missing bytes of this range not yet added to the progress

    // SHA-256 of the assembly file from its start up to `hashed`, kept in offset order as ranges arrive.
    common::Sha256 digest;
    std::uint64_t hashed = 0;
};

void ChunkedDownloadFree::operator()(ChunkedDownload* download) const noexcept { delete download; }

namespace {

Status write_at(platform::File& file, const unsigned char* data, std::size_t size, std::uint64_t offset) {
    if (auto wrote = file.write_all_at(std::span(data, size), offset); !wrote) return fail("disk: " + wrote.error());
    return {};
}

// Reads exactly `size` bytes at `offset`; false at the end of the file or on an error.
bool read_at(platform::File& file, unsigned char* data, std::size_t size, std::uint64_t offset) {
    auto got = file.read_exactly_at(std::span(data, size), offset);
    return got && *got;
}

// Carries the whole-file digest up to `offset` with what the assembly file holds there.
Status hash_up_to(ChunkedDownload& d, std::uint64_t offset) {
    std::vector<unsigned char> buffer(std::min<std::uint64_t>(hash_read_size, offset - d.hashed));
    while (d.hashed < offset) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), offset - d.hashed));
        if (!read_at(d.file, buffer.data(), size, d.hashed))
            return fail("disk: cannot read " + platform::path_text(d.assembly_path));
        d.digest.update(std::span(buffer.data(), size));
        d.hashed += size;
    }
    return {};
}

std::optional<ContentRange> content_range_of(std::string_view line) {
    constexpr std::string_view name = "content-range:";
    if (line.size() < name.size() || common::to_lower(line.substr(0, name.size())) != name) return std::nullopt;
    std::string_view value = line.substr(name.size());
    const auto skip_spaces = [&value] {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    };
    const auto number = [&value]() -> std::optional<std::uint64_t> {
        std::uint64_t result = 0;
        std::size_t digits = 0;
        for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
            const auto digit = static_cast<std::uint64_t>(value[digits] - '0');
            if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
            result = result * 10 + digit;
        }
        if (digits == 0) return std::nullopt;
        value.remove_prefix(digits);
        return result;
    };
    const auto take = [&value](char expected) {
        if (value.empty() || value.front() != expected) return false;
        value.remove_prefix(1);
        return true;
    };
    skip_spaces();
    if (value.size() < 6 || common::to_lower(value.substr(0, 6)) != "bytes ") return std::nullopt;
    value.remove_prefix(6);
    skip_spaces();
    const auto first = number();
    if (!first || !take('-')) return std::nullopt;
    const auto last = number();
    if (!last || !take('/')) return std::nullopt;
    const auto complete = number();
    if (!complete) return std::nullopt;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
        value.remove_suffix(1);
    if (!value.empty()) return std::nullopt;
    return ContentRange{*first, *last, *complete};
}

// A 206 is used only when it holds exactly the bytes asked for, of a whole of the expected length
// (the object's size, or the index's by its first answer): anything else would put the wrong
// bytes at the asked place, caught only by the whole file's check after every range.
bool answers_the_range(const ChunkedDownload& d) {
    const std::uint64_t complete = d.phase == Phase::chunks ? d.entry.s : d.index_total;
    return d.content_range && d.range_first < d.range_end && d.content_range->first == d.range_first &&
           d.content_range->last == d.range_end - 1 && d.content_range->complete == complete;
}

long judge_status(ChunkedDownload& d, long status) {
    d.head_judged = true;
    if (d.phase == Phase::index_head && status == 200) {
        // A server that ignores Range sends the whole index: as good, within its cap.
        d.index_whole = true;
        d.range_end = d.index_limit;
    } else if (status != 206) {
        d.failure = (d.phase == Phase::index_head ? "no chunk index: " : "range refused: ") + status_error(status);
    } else if (d.phase != Phase::index_head && !answers_the_range(d)) {
        d.failure = "range refused: the answer's Content-Range is not bytes " + std::to_string(d.range_first) + "-" +
                    std::to_string(d.range_end - 1);
    }
    return status;
}

// Notes the complete length from a "Content-Range: bytes a-b/total" line of the index's first
// answer: the whole index must be exactly as long as its header says, even when the records that
// would show a cut are never fetched. A length far too long for an index stays 0, which is refused.
void note_index_total(ChunkedDownload& d, const std::optional<ContentRange>& range) {
    if (range) d.index_total = range->complete <= d.index_limit ? range->complete : 0;
}

size_t on_head_line(char* data, size_t size, size_t count, void* user) {
    auto& d = *static_cast<ChunkedDownload*>(user);
    const size_t length = size * count;
    if (d.head_judged) return length;
    try {
        const std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {  // a new head
            if (d.phase == Phase::index_head) d.index_total = 0;
            d.content_range.reset();
        }
        if (auto range = content_range_of(line)) {
            d.content_range = range;
            if (d.phase == Phase::index_head) note_index_total(d, range);
        }
        const long status = final_head_status(d.easy.get(), line);
        if (status == 0) return length;
        judge_status(d, status);
        // A refused request's body is not read: a server that ignores Range would send the whole object.
        if (!d.failure.empty()) return 0;
        if (d.speed_limit != nullptr) d.speed_limit->admit(d.easy.get());
        return length;
    } catch (const std::exception& e) {
        d.failure = e.what();
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& d = *static_cast<ChunkedDownload*>(user);
    const size_t length = size * count;
    if (d.speed_limit != nullptr) d.speed_limit->take(d.easy.get(), length);
    try {
        if (!d.head_judged) {
            long status = 0;
            curl_easy_getinfo(d.easy.get(), CURLINFO_RESPONSE_CODE, &status);
            judge_status(d, status);
        }
        if (!d.failure.empty()) return CURL_WRITEFUNC_ERROR;
        if (length > d.range_end - d.write_at) {
            d.failure =
                d.phase == Phase::index_head && d.index_whole ? "chunk index: too large" : "range longer than asked";
            return CURL_WRITEFUNC_ERROR;
        }
        if (d.phase != Phase::chunks) {
            if (d.phase == Phase::index_head) {
                d.index_bytes.append(data, length);
            } else if (d.phase == Phase::index_table) {
                d.index_bytes.replace(d.write_at, length, data, length);
            } else {
                std::memcpy(d.records.get() + d.write_at, data, length);
            }
            d.write_at += length;
            return length;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        Status done = hash_up_to(d, d.write_at);
        if (done) done = write_at(d.file, bytes, length, d.write_at);
        if (!done) {
            d.failure = done.error();
            return CURL_WRITEFUNC_ERROR;
        }
        d.digest.update(std::span(bytes, length));
        d.write_at += length;
        d.hashed = d.write_at;
        const std::uint64_t counted = std::min<std::uint64_t>(length, d.uncounted);
        d.uncounted -= counted;
        d.progress.add(counted);
    } catch (const std::exception& e) {
        d.failure = e.what();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// Prepares the GET of the index (no range) or of the next range.
Status start_transfer(ChunkedDownload& d, const std::string& url, const std::string& range) {
    d.easy.reset();
    d.head_judged = false;
    d.content_range.reset();
    d.failure.clear();
    auto easy = new_request(d.client, url, d.error_buffer);
    if (!easy) return fail(easy.error());
    d.easy = std::move(easy).value();
    d.range_header = range;
    CURL* handle = d.easy.get();
    CURLcode code = CURLE_OK;
    if (!range.empty()) code = curl_easy_setopt(handle, CURLOPT_RANGE, d.range_header.c_str());
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_head_line);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_HEADERDATA, &d);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_WRITEDATA, &d);
    // One multiplexed connection carries every range rather than one connection each.
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    if (code != CURLE_OK) return fail(network_error(code, d.error_buffer));
    return {};
}

std::string index_url(const ChunkedDownload& d) {
    return d.base_url + common::object_path(d.entry.h) + std::string(common::chunk_index_suffix);
}

Status start_range(ChunkedDownload& d, const std::string& url, std::uint64_t first, std::uint64_t end) {
    d.write_at = first;
    d.range_first = first;
    d.range_end = end;
    return start_transfer(d, url, std::to_string(first) + "-" + std::to_string(end - 1));
}

// The next range of the index's records or of the object.
Status start_next_range(ChunkedDownload& d) {
    const ByteRange& range = d.ranges[d.next_range++];
    d.uncounted = range.missing;
    if (d.phase == Phase::index_records) return start_range(d, index_url(d), range.first, range.end);
    return start_range(d, d.base_url + common::object_path(d.entry.h), range.first, range.end);
}

// Cuts one local file into chunks and groups them as the publisher does, noting every group of
// the index's table it holds (same hash and count). A file that shares no group with the new
// contents in its first part is taken for entirely new contents: reading the rest would only delay
// the whole download that follows.
void scan_source(ChunkedDownload& d, const fs::path& path) {
    auto opened = platform::open_file(path);
    if (!opened) return;  // a source that went away is simply not used
    platform::File& file = *opened;
    const std::size_t source = d.local.size();
    common::LocalChunks cut;
    common::Sha256 state;
    const std::uint64_t give_up_at = common::scan_give_up_offset(d.entry.s);
    const auto read = [&](std::span<unsigned char> buffer) -> Result<std::size_t> {
        auto got = file.read_some(buffer);
        if (!got) return fail(got.error());
        return *got;
    };
    // The walk's helper threads hash the chunks while this one cuts: the other transfers wait
    // for the walk, so its time is the update's.
    const Status walked =
        common::for_each_chunk(read, common::chunk_hash_helpers(), [&](const common::ChunkRef& chunk) -> Status {
            if (d.groups.found == 0 && chunk.offset >= give_up_at) return fail("no group of the index");
            common::add_local_chunk(d.groups, source, cut, chunk, state);
            return {};
        });
    if (walked) common::end_local_file(d.groups, source, cut, state);
    d.local.push_back({path, std::move(cut.chunks)});
}

// Consecutive bytes to copy from a local file into the assembly file, gathered so that runs of
// chunks that follow each other on both sides cost one copy: where the file system shares blocks,
// a run's whole blocks are then shared instead of written.
struct CopyRun {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t length = 0;
};

Status flush_run(ChunkedDownload& d, platform::File& source, CopyRun& run) {
    if (run.length == 0) return {};
    const std::uint64_t length = std::exchange(run.length, 0);
    auto copied = platform::copy_range(source, run.from, d.file, run.to, length, d.copy);
    if (!copied) return fail("disk: " + copied.error());
    // A local file that shrank since it was cut gives nothing more: the chunks stay missing for the
    // whole file's check to catch, which only costs this attempt.
    return {};
}

// Adds one chunk to the run, or copies the run so far and starts a new one with it.
Status add_to_run(ChunkedDownload& d, platform::File& source, CopyRun& run, const common::ChunkRef& local,
                  const common::ChunkRef& chunk) {
    const bool follows = run.length > 0 && run.from + run.length == local.offset && run.to + run.length == chunk.offset;
    if (!follows) {
        if (auto flushed = flush_run(d, source, run); !flushed) return flushed;
        run = {local.offset, chunk.offset, 0};
    }
    run.length += chunk.length;
    d.reused += chunk.length;
    d.progress.add(chunk.length);
    return {};
}

// Copies the chunks of the held groups from the local files that hold them, in the new file's
// order. A held group's chunks are its local group's, one after the other on both sides, so they
// need no look-up by hash, and neighbouring held groups make one run.
Status reuse_held_groups(ChunkedDownload& d, const common::ChunkIndex& index, std::vector<char>& filled) {
    for (std::size_t source = 0; source < d.local.size(); ++source) {
        const LocalSource& local = d.local[source];
        std::optional<platform::File> file;
        CopyRun run;
        std::size_t first_chunk = 0;  // of group g, in the index
        for (std::size_t g = 0; g < d.head.groups.size(); first_chunk += d.head.groups[g++].count) {
            const common::HeldGroup& held = d.groups.held[g];
            if (!held.held || held.source != source) continue;
            if (!file) {
                auto opened = platform::open_file(local.path);
                if (!opened) break;  // a source that went away is simply not used
                file = std::move(opened).value();
            }
            for (std::size_t k = 0; k < d.head.groups[g].count; ++k) {
                if (filled[first_chunk + k]) continue;
                filled[first_chunk + k] = 1;
                const common::ChunkRef& chunk = index.chunks[first_chunk + k];
                if (auto added = add_to_run(d, *file, run, local.chunks[held.first + k], chunk); !added) return added;
            }
        }
        if (file) {
            if (auto flushed = flush_run(d, *file, run); !flushed) return flushed;
        }
    }
    return {};
}

// Copies the chunks of one local file that the rest of the index wants into every place that
// wants them.
Status reuse_from(ChunkedDownload& d, const LocalSource& source, const common::ChunkIndex& index,
                  common::WantedChunks& wanted) {
    auto opened = platform::open_file(source.path);
    if (!opened) return {};  // a source that went away is simply not used
    platform::File& file = *opened;
    CopyRun run;
    Status taken = common::take_local_chunks(wanted, index, source.chunks,
                                             [&](const common::ChunkRef& local, std::size_t i) -> Status {
                                                 return add_to_run(d, file, run, local, index.chunks[i]);
                                             });
    if (!taken) return taken;
    return flush_run(d, file, run);
}

// With the whole index: opens the assembly file, fills it from every local source and plans the
// ranges still missing.
Status assemble(ChunkedDownload& d, const common::ChunkIndex& index) {
    // Never through a link: the staging folder is the only place this file may be.
    auto opened = platform::open_file(d.assembly_path,
                                      {platform::Access::read_write, platform::Create::if_missing, false, false, 0644});
    if (!opened) return fail("disk: " + opened.error());
    d.file = std::move(opened).value();
    auto info = d.file.info();
    if (!info) return fail("disk: " + info.error());
    if (info->size != d.entry.s) {
        if (auto sized = d.file.resize(d.entry.s); !sized) return fail("disk: " + sized.error());
    }

    std::vector<char> filled(index.chunks.size(), 0);
    if (d.assembly_existed) {
        // What an interrupted run wrote stays when it is what the index wants at that place.
        std::vector<unsigned char> buffer(common::chunk_max_size);
        common::Sha256 state;
        for (std::size_t i = 0; i < index.chunks.size(); ++i) {
            const common::ChunkRef& chunk = index.chunks[i];
            if (!read_at(d.file, buffer.data(), chunk.length, chunk.offset)) continue;
            if (common::chunk_hash(state, std::span(buffer.data(), chunk.length)) != chunk.hash) continue;
            filled[i] = 1;
            d.reused += chunk.length;
            d.progress.add(chunk.length);
        }
    }
    if (auto reused = reuse_held_groups(d, index, filled); !reused) return reused;
    common::WantedChunks wanted = common::wanted_chunks(index, std::move(filled));
    for (const LocalSource& source : d.local) {
        if (wanted.missing == 0) break;
        if (auto reused = reuse_from(d, source, index, wanted); !reused) return reused;
    }
    d.local = {};

    d.ranges = common::chunk_ranges(index, wanted.filled);
    d.next_range = 0;
    return {};
}

// A failed attempt is followed at once by the whole download, so its assembly file will never be
// finished: it goes now, before that download needs the room.
ChunkedStep failed(ChunkedDownload& d, std::string text) {
    (void)d.file.close();                          // the attempt failed already
    (void)platform::remove_file(d.assembly_path);  // a leftover is judged chunk by chunk again later
    return {ChunkedStep::failed, {}, std::move(text)};
}

// All ranges are in: the file must be exactly the signed entry.
ChunkedStep check_assembled(ChunkedDownload& d) {
    if (auto hashed = hash_up_to(d, d.entry.s); !hashed) return failed(d, hashed.error());
    if (auto closed = d.file.close(); !closed) return failed(d, "disk: " + closed.error());
    if (d.digest.finish_hex() != d.entry.h) {
        return failed(d, d.entry.p + " failed its check after chunk reuse");
    }
    d.tally.reused += d.reused;
    d.tally.shared += d.copy.shared;
    d.progress.keep();
    return {ChunkedStep::finished, d.assembly_path, {}};
}

ChunkedStep started(ChunkedDownload& d, const Status& start) {
    if (!start) return failed(d, start.error());
    return {ChunkedStep::next_transfer, {}, {}};
}

// The next range of the object, or the check when none is left.
ChunkedStep next_chunks(ChunkedDownload& d) {
    if (d.next_range == d.ranges.size()) return check_assembled(d);
    return started(d, start_next_range(d));
}

// Every group's records are in (fetched, or cut from a local file): the whole index, then the
// assembly and the first range of the object.
ChunkedStep finish_index(ChunkedDownload& d) {
    // A held group's chunks are the local file's own, seen where they lie; only the fetched
    // groups' records are read into lists of their own.
    std::vector<std::vector<common::ChunkRef>> fetched(d.head.groups.size());
    std::vector<std::span<const common::ChunkRef>> groups(d.head.groups.size());
    const std::string_view records(d.records.get(), d.head.length);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const common::HeldGroup& held = d.groups.held[g];
        const std::uint64_t count = d.head.groups[g].count;
        if (held.held) {
            groups[g] = std::span(d.local[held.source].chunks).subspan(held.first, count);
            continue;
        }
        auto read = common::read_chunk_group(d.head, g, records.substr(d.head.records_at[g], record_size * count));
        if (!read) return failed(d, read.error());
        fetched[g] = std::move(read).value();
        groups[g] = fetched[g];
    }
    d.records.reset();
    auto joined = common::join_chunk_groups(d.head, std::span<const std::span<const common::ChunkRef>>(groups));
    fetched = {};
    if (!joined) return failed(d, joined.error());
    if (auto assembled = assemble(d, *joined); !assembled) return failed(d, assembled.error());
    // Nothing on disk to build on: one plain transfer beats ranges that add up to the whole.
    if (d.reused == 0) return failed(d, "no chunk of " + d.entry.p + " on disk");
    d.phase = Phase::chunks;
    return next_chunks(d);
}

// The index's first bytes are in (or all of it): the rest of its group table when the guess fell
// short; then the local files are cut and grouped (blocking), and the records of the groups held
// neither locally nor in the bytes already fetched are asked for.
ChunkedStep after_index_head(ChunkedDownload& d, std::uint64_t received) {
    const std::uint64_t head_length = common::chunk_index_head_length(d.index_bytes);
    if (!d.index_whole && received == d.range_end && head_length > received) {
        if (head_length > d.index_limit) return failed(d, "chunk index: too large");
        d.phase = Phase::index_table;
        d.index_bytes.resize(head_length);
        return started(d, start_range(d, index_url(d), received, head_length));
    }
    auto head = common::read_chunk_index_head(d.index_bytes, d.entry.s, d.entry.h);
    if (!head) return failed(d, head.error());
    d.head = std::move(head).value();
    // A whole body (a 200, or a 206 that stopped short of the guess at the index's end) must be
    // exactly the index; a prefix must not run past it.
    const bool whole = d.index_whole || received < d.range_end;
    if (whole ? received != d.head.length : received > d.head.length || d.index_total != d.head.length) {
        return failed(d, "chunk index: length does not match its counts");
    }

    d.groups = common::group_finder(d.head);
    for (const fs::path& source : d.sources) scan_source(d, source);
    if (d.groups.found == 0 && !d.assembly_existed) return failed(d, "no chunk of " + d.entry.p + " on disk");

    d.records = std::make_unique_for_overwrite<char[]>(d.head.length);
    std::memcpy(d.records.get(), d.index_bytes.data(), received);
    d.index_bytes = std::string();
    d.ranges = common::record_ranges(d.head, d.groups.held, received);
    d.next_range = 0;
    if (d.ranges.empty()) return finish_index(d);
    d.phase = Phase::index_records;
    return started(d, start_next_range(d));
}

}  // namespace

fs::path assembly_file_path(const fs::path& folder, const std::string& h) { return folder / (h + ".chunked"); }

std::optional<ChunkedAttempt> begin_chunked(const HttpClient& client, const fs::path& game_dir, const fs::path& folder,
                                            const std::vector<common::FileEntry>& entries,
                                            std::atomic<std::uint64_t>& done, TransferTally& tally,
                                            std::string_view base_url) {
    const common::FileEntry& entry = entries.front();
    if (entry.s < common::chunk_index_threshold) return std::nullopt;
    ChunkedAttempt d(new ChunkedDownload(client, std::string(base_url.empty() ? client.config.base_url : base_url),
                                         entry, done, tally));
    const auto usable = [](const fs::path& path) {
        auto info = platform::file_info(path);
        return info && info->type == platform::FileType::regular && info->size > 0;
    };
    for (const common::FileEntry& place : entries) {
        auto installed = find_any_spelling(game_dir, place.p);
        if (installed && usable(*installed) &&
            std::find(d->sources.begin(), d->sources.end(), *installed) == d->sources.end()) {
            d->sources.push_back(*installed);
        }
    }
    d->assembly_path = assembly_file_path(folder, entry.h);
    d->assembly_existed = usable(d->assembly_path);
    // A part file left by an earlier whole download is resumed, not rebuilt beside it: a new
    // assembly would take the object's whole size again while the part file still holds its start.
    const fs::path part = part_file_path(folder, entry);
    if (usable(part)) {
        if (!d->assembly_existed) return std::nullopt;
        d->sources.push_back(part);
    }
    if (d->sources.empty() && !d->assembly_existed) return std::nullopt;

    d->index_limit = common::chunk_index_limit(entry.s);
    // The header and group table in one request; a server that ignores Range sends all of it.
    if (!start_range(*d, index_url(*d), 0, common::chunk_index_head_guess(entry.s))) return std::nullopt;
    return d;
}

CURL* chunked_handle(const ChunkedAttempt& download) { return download->easy.get(); }

void hold_to(ChunkedAttempt& download, SpeedLimit* limit) { download->speed_limit = limit; }

std::uint64_t counted_bytes(const ChunkedAttempt& download) { return download->progress.counted(); }

ChunkedStep chunked_transfer_done(ChunkedAttempt& download, CURLcode transfer_result) {
    ChunkedDownload& d = *download;
    if (!d.failure.empty()) return failed(d, d.failure);
    if (transfer_result != CURLE_OK) return failed(d, network_error(transfer_result, d.error_buffer));
    if (!d.head_judged) {
        long status = 0;
        curl_easy_getinfo(d.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        judge_status(d, status);
        if (!d.failure.empty()) return failed(d, d.failure);
    }
    try {
        switch (d.phase) {
            case Phase::index_head: return after_index_head(d, d.index_bytes.size());
            case Phase::index_table:
                if (d.write_at != d.range_end) return failed(d, "range cut short");
                return after_index_head(d, d.range_end);
            case Phase::index_records:
                if (d.write_at != d.range_end) return failed(d, "range cut short");
                if (d.next_range < d.ranges.size()) return started(d, start_next_range(d));
                return finish_index(d);
            case Phase::chunks:
                if (d.write_at != d.range_end) return failed(d, "range cut short");
                return next_chunks(d);
        }
    } catch (const std::exception& e) {
        return failed(d, e.what());
    }
    return {ChunkedStep::next_transfer, {}, {}};
}

}  // namespace brelix::app
