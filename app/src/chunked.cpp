#include "chunked.hpp"

#include "app.hpp"
#include "platform/platform.hpp"

#include <brelix/chunks.hpp>
#include <brelix/digest.hpp>
#include <brelix/text.hpp>

#include <algorithm>
#include <exception>
#include <span>

namespace brelix::app {

namespace fs = std::filesystem;
using common::ChunkHash;

namespace {

// Two missing chunks this close are fetched as one range, gap included: a request costs more than
// the few bytes fetched again.
constexpr std::uint64_t merge_gap = std::uint64_t{8} * 1024;
constexpr std::size_t hash_read_size = 1 << 20;
// A local file that shares no chunk with the new contents in its first 1/32 (and at least its
// first 16 MiB) is taken for entirely new contents: reading the rest would only delay the whole
// download that follows.
constexpr std::uint64_t give_up_scan_after = 16 << 20;
constexpr std::uint64_t give_up_scan_fraction = 32;

// [first, end) of the object, of which `missing` bytes were not on disk.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::uint64_t missing = 0;
};

}  // namespace

struct ChunkedDownload {
    ChunkedDownload(const HttpClient& http, const common::FileEntry& wanted, std::atomic<std::uint64_t>& done,
                    TransferTally& run_tally)
        : client(http), entry(wanted), progress(done), tally(run_tally) {}

    const HttpClient& client;
    common::FileEntry entry;
    AttemptBytes progress;
    TransferTally& tally;
    std::vector<fs::path> sources;  // installed files and the part file, cut into chunks to find matches
    fs::path assembly_path;
    bool assembly_existed = false;
    std::uint64_t reused = 0;

    bool fetching_index = true;
    std::string index_bytes;
    std::uint64_t index_limit = 0;
    std::vector<ByteRange> ranges;
    std::size_t next_range = 0;
    platform::File file;  // the assembly file, once the index is in

    // The transfer now running.
    CurlEasy easy;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string range_header;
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
            return fail("disk: cannot read " + d.assembly_path.string());
        d.digest.update(std::span(buffer.data(), size));
        d.hashed += size;
    }
    return {};
}

long judge_status(ChunkedDownload& d, long status) {
    d.head_judged = true;
    const long wanted = d.fetching_index ? 200 : 206;
    if (status != wanted) {
        d.failure = (d.fetching_index ? "no chunk index: " : "range refused: ") + status_error(status);
    }
    return status;
}

size_t on_head_line(char* data, size_t size, size_t count, void* user) {
    auto& d = *static_cast<ChunkedDownload*>(user);
    const size_t length = size * count;
    if (d.head_judged) return length;
    try {
        const long status = final_head_status(d.easy.get(), std::string_view(data, length));
        if (status == 0) return length;
        judge_status(d, status);
        // A refused request's body is not read: a server that ignores Range would send the whole object.
        return d.failure.empty() ? length : 0;
    } catch (const std::exception& e) {
        d.failure = e.what();
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& d = *static_cast<ChunkedDownload*>(user);
    const size_t length = size * count;
    try {
        if (!d.head_judged) {
            long status = 0;
            curl_easy_getinfo(d.easy.get(), CURLINFO_RESPONSE_CODE, &status);
            judge_status(d, status);
        }
        if (!d.failure.empty()) return CURL_WRITEFUNC_ERROR;
        if (d.fetching_index) {
            if (length > d.index_limit - d.index_bytes.size()) {
                d.failure = "chunk index: too large";
                return CURL_WRITEFUNC_ERROR;
            }
            d.index_bytes.append(data, length);
            return length;
        }
        if (length > d.range_end - d.write_at) {
            d.failure = "range longer than asked";
            return CURL_WRITEFUNC_ERROR;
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

Status start_next_range(ChunkedDownload& d) {
    const ByteRange& range = d.ranges[d.next_range++];
    d.write_at = range.first;
    d.range_end = range.end;
    d.uncounted = range.missing;
    return start_transfer(d, d.client.config.base_url + common::object_path(d.entry.h),
                          std::to_string(range.first) + "-" + std::to_string(range.end - 1));
}

// The chunks the index wants, by hash, for finding every place a local chunk belongs.
using Wanted = std::vector<std::pair<ChunkHash, std::uint32_t>>;

// Copies the chunks of one local file that the index wants into every place that wants them.
void reuse_from(ChunkedDownload& d, const fs::path& source, const common::ChunkIndex& index, const Wanted& wanted,
                std::vector<char>& filled, std::size_t& missing) {
    auto opened = platform::open_file(source);
    if (!opened) return;  // a source that went away is simply not used
    platform::File& file = *opened;
    common::Sha256 state;
    const std::string enough = "all chunks found";
    const std::uint64_t give_up_at = std::max<std::uint64_t>(give_up_scan_after, d.entry.s / give_up_scan_fraction);
    const auto read = [&](std::span<unsigned char> buffer) -> Result<std::size_t> {
        auto got = file.read_some(buffer);
        if (!got) return fail(got.error());
        return *got;
    };
    (void)common::for_each_chunk(read, [&](std::uint64_t offset, std::span<const unsigned char> bytes) -> Status {
        if (missing == 0) return fail(enough);
        if (d.reused == 0 && offset >= give_up_at) return fail(enough);
        const ChunkHash hash = common::chunk_hash(state, bytes);
        auto it = std::lower_bound(wanted.begin(), wanted.end(), std::pair<ChunkHash, std::uint32_t>{hash, 0});
        for (; it != wanted.end() && it->first == hash; ++it) {
            const common::ChunkRef& chunk = index.chunks[it->second];
            if (filled[it->second] || chunk.length != bytes.size()) continue;
            if (auto wrote = write_at(d.file, bytes.data(), bytes.size(), chunk.offset); !wrote) return wrote;
            filled[it->second] = 1;
            --missing;
            d.reused += chunk.length;
            d.progress.add(chunk.length);
        }
        return {};
    });
}

// After the index: reads it, opens the assembly file, fills it from every local source and plans
// the ranges still missing.
Status assemble(ChunkedDownload& d) {
    auto read = common::read_chunk_index(d.index_bytes, d.entry.s, d.entry.h);
    if (!read) return fail(read.error());
    const common::ChunkIndex index = std::move(read).value();
    d.index_bytes = std::string();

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
    std::size_t missing = index.chunks.size();
    if (d.assembly_existed) {
        // What an interrupted run wrote stays when it is what the index wants at that place.
        std::vector<unsigned char> buffer(common::chunk_max_size);
        common::Sha256 state;
        for (std::size_t i = 0; i < index.chunks.size(); ++i) {
            const common::ChunkRef& chunk = index.chunks[i];
            if (!read_at(d.file, buffer.data(), chunk.length, chunk.offset)) continue;
            if (common::chunk_hash(state, std::span(buffer.data(), chunk.length)) != chunk.hash) continue;
            filled[i] = 1;
            --missing;
            d.reused += chunk.length;
            d.progress.add(chunk.length);
        }
    }
    Wanted wanted;
    wanted.reserve(missing);
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        if (!filled[i]) wanted.push_back({index.chunks[i].hash, static_cast<std::uint32_t>(i)});
    }
    std::sort(wanted.begin(), wanted.end());
    for (const fs::path& source : d.sources) {
        if (missing > 0) reuse_from(d, source, index, wanted, filled, missing);
    }

    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        if (filled[i]) continue;
        const common::ChunkRef& chunk = index.chunks[i];
        if (!d.ranges.empty() && chunk.offset - d.ranges.back().end <= merge_gap) {
            d.ranges.back().end = chunk.offset + chunk.length;
        } else {
            d.ranges.push_back({chunk.offset, chunk.offset + chunk.length, 0});
        }
        d.ranges.back().missing += chunk.length;
    }
    return {};
}

ChunkedStep failed(ChunkedDownload& d, std::string text, bool discard_assembly) {
    (void)d.file.close();  // the attempt failed already
    if (discard_assembly) {
        std::error_code ignored;  // a leftover is judged chunk by chunk again by the next attempt
        fs::remove(d.assembly_path, ignored);
    }
    return {ChunkedStep::failed, {}, std::move(text)};
}

// All ranges are in: the file must be exactly the signed entry.
ChunkedStep check_assembled(ChunkedDownload& d) {
    if (auto hashed = hash_up_to(d, d.entry.s); !hashed) return failed(d, hashed.error(), false);
    if (auto closed = d.file.close(); !closed) return failed(d, "disk: " + closed.error(), false);
    if (d.digest.finish_hex() != d.entry.h) {
        return failed(d, d.entry.p + " failed its check after chunk reuse", true);
    }
    d.tally.reused += d.reused;
    d.progress.keep();
    return {ChunkedStep::finished, d.assembly_path, {}};
}

}  // namespace

fs::path assembly_file_path(const fs::path& folder, const std::string& h) { return folder / (h + ".chunked"); }

std::optional<fs::path> find_any_spelling(const fs::path& game_dir, std::string_view p) {
    fs::path at = game_dir;
    std::error_code error;
    for (std::size_t start = 0; start <= p.size();) {
        std::size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        const std::string_view part = p.substr(start, end - start);
        start = end + 1;
        if (fs::exists(fs::symlink_status(at / part, error))) {
            at /= part;
            continue;
        }
        const std::string lower = common::to_lower(part);
        std::optional<fs::path> found;
        for (fs::directory_iterator it(at, error), stop; !error && it != stop; it.increment(error)) {
            if (common::to_lower(it->path().filename().string()) == lower) {
                found = it->path();
                break;
            }
        }
        if (!found) return std::nullopt;
        at = *found;
    }
    if (!fs::is_regular_file(at, error)) return std::nullopt;
    return at;
}

std::optional<ChunkedAttempt> begin_chunked(const HttpClient& client, const fs::path& game_dir, const fs::path& folder,
                                            const std::vector<common::FileEntry>& entries,
                                            std::atomic<std::uint64_t>& done, TransferTally& tally) {
    const common::FileEntry& entry = entries.front();
    if (entry.s < common::chunk_index_threshold) return std::nullopt;
    ChunkedAttempt d(new ChunkedDownload(client, entry, done, tally));
    std::error_code error;
    const auto usable = [&](const fs::path& path) {
        return fs::is_regular_file(path, error) && fs::file_size(path, error) > 0;
    };
    for (const common::FileEntry& place : entries) {
        auto installed = find_any_spelling(game_dir, place.p);
        if (installed && usable(*installed) &&
            std::find(d->sources.begin(), d->sources.end(), *installed) == d->sources.end()) {
            d->sources.push_back(*installed);
        }
    }
    if (const fs::path part = part_file_path(folder, entry); usable(part)) d->sources.push_back(part);
    d->assembly_path = assembly_file_path(folder, entry.h);
    d->assembly_existed = usable(d->assembly_path);
    if (d->sources.empty() && !d->assembly_existed) return std::nullopt;

    d->index_limit = common::chunk_index_limit(entry.s);
    const std::string url =
        client.config.base_url + common::object_path(entry.h) + std::string(common::chunk_index_suffix);
    if (!start_transfer(*d, url, "")) return std::nullopt;
    return d;
}

CURL* chunked_handle(const ChunkedAttempt& download) { return download->easy.get(); }

std::uint64_t counted_bytes(const ChunkedAttempt& download) { return download->progress.counted(); }

ChunkedStep chunked_transfer_done(ChunkedAttempt& download, CURLcode transfer_result) {
    ChunkedDownload& d = *download;
    if (!d.failure.empty()) return failed(d, d.failure, false);
    if (transfer_result != CURLE_OK) return failed(d, network_error(transfer_result, d.error_buffer), false);
    if (!d.head_judged) {
        long status = 0;
        curl_easy_getinfo(d.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        judge_status(d, status);
        if (!d.failure.empty()) return failed(d, d.failure, false);
    }
    try {
        if (d.fetching_index) {
            d.fetching_index = false;
            if (auto assembled = assemble(d); !assembled) return failed(d, assembled.error(), false);
            // Nothing on disk to build on: one plain transfer beats ranges that add up to the whole.
            if (d.reused == 0) return failed(d, "no chunk of " + d.entry.p + " on disk", true);
        } else if (d.write_at != d.range_end) {
            return failed(d, "range cut short", false);
        }
        if (d.next_range == d.ranges.size()) return check_assembled(d);
        if (auto started = start_next_range(d); !started) return failed(d, started.error(), false);
    } catch (const std::exception& e) {
        return failed(d, e.what(), false);
    }
    return {ChunkedStep::next_transfer, {}, {}};
}

}  // namespace brelix::app
