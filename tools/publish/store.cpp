/*
 * Reads, writes and checks the files of a store whose objects are named by their SHA-256 digest.
 * Replacements and objects are written to a temporary file first and take their final name only
 * once complete; write_new_file instead creates its path directly and refuses one that exists.
 * put_object has to come before put_chunk_index, which cuts the stored object to make its index.
 * The check functions work out digest and index again and compare, writing nothing.
 * run_on_all_cores spreads such work over threads.
 */
#include "store.hpp"

#include <brelix/chunks.hpp>
#include <brelix/digest.hpp>
#include <brelix/encoding.hpp>
#include <brelix/manifest.hpp>

#include "platform/file.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace brelix::publish {
namespace {

namespace fs = std::filesystem;
namespace platform = app::platform;
constexpr std::size_t read_size = 1 << 20;

// Answers a bare Error, which converts to whichever Result or Status the caller returns.
Error os_failure(const fs::path& path, const std::string& text) { return fail(path.string() + ": " + text); }

// Streams an open file through SHA-256, adding what it reads to `progress`. Fails with the
// system's text alone.
Result<Content> hash_stream(platform::File& file, Progress* progress) {
    common::Sha256 state;
    auto read = platform::hash_into(file, state, [progress](std::uint64_t bytes) {
        if (progress) progress->bytes += bytes;
    });
    if (!read) return fail(read.error());
    return Content{state.finish_hex(), *read};
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return os_failure(path, bytes.error());
    return std::move(bytes).value();
}

// Exclusive creation makes an existing file a failure, so nothing is overwritten and the removal
// further down can only hit the file made here.
Status write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    auto opened = platform::open_file(path, {platform::Access::write, platform::Create::exclusive, true, false, mode});
    if (!opened) return os_failure(path, opened.error());
    platform::File& file = *opened;
    // The umask may only narrow the mode; make it exactly what was asked. Synced like every file
    // the publisher writes for others (Durability::for_others in platform/file.hpp).
    platform::OsStatus done = file.set_permissions(mode);
    // Each step runs only if the one before succeeded, so `done` keeps the first error. close is
    // checked as well, since a write error may surface only there.
    if (done) done = file.write_all(bytes);
    if (done) done = file.sync();
    if (done) done = file.close();
    // A partial file left behind would make the next attempt fail at the exclusive creation.
    if (!done) {
        (void)platform::remove_file(path);
        return os_failure(path, done.error());
    }
    return {};
}

// Leaves the modification time as the write sets it; replace_served_file is for files whose time
// must move forward.
Status replace_file(const fs::path& path, std::string_view bytes) {
    // Unique temporary names: the workers write objects' indexes side by side.
    auto written =
        platform::write_file_atomically(path, bytes, platform::TemporaryName::unique, platform::Durability::for_others);
    if (!written) return os_failure(path, written.error());
    return {};
}

Status replace_served_file(const fs::path& path, std::string_view bytes) {
    std::error_code error;
    // Failing to read the time, as on a first publish with no file yet, only switches off the time
    // step below.
    const auto previous = fs::last_write_time(path, error);
    const bool had_previous = !error;
    auto made = platform::create_temporary(path, platform::TemporaryName::unique);
    if (!made) return os_failure(path, made.error());
    if (auto written = made->file.write_all(bytes); !written) {
        made->file = platform::File{};
        (void)platform::remove_file(made->path);
        return os_failure(path, written.error());
    }
    if (had_previous) {
        using std::chrono::floor;
        using std::chrono::seconds;
        // The time is set before the commit, so the new file does not appear under its served name
        // with a time that is too early.
        const auto written_at = fs::last_write_time(made->path, error);
        // Compared in whole seconds: a previous file at 10.2 s and a new one at 10.9 s both floor
        // to 10, so the new one is set to 11. This also covers a clock set back: previous 50, new
        // 20 gives 51.
        if (!error && floor<seconds>(written_at) <= floor<seconds>(previous))
            fs::last_write_time(made->path, floor<seconds>(previous) + seconds(1), error);
        // A time that cannot be set costs only a revalidation that may miss this publish for a second.
    }
    if (auto committed = platform::commit_temporary(*made, path, platform::Durability::for_others); !committed)
        return os_failure(path, committed.error());
    return {};
}

Result<Content> hash_file(const fs::path& path, Progress* progress) {
    auto file = platform::open_file(path);
    if (!file) return os_failure(path, file.error());
    auto content = hash_stream(*file, progress);
    if (!content) return fail(path.string() + ": " + content.error());
    return content;
}

Result<Stored> put_object(const fs::path& store, const fs::path& source, const Content& content) {
    const fs::path object = store / common::object_path(content.h);
    if (auto info = platform::file_info(object);
        info && info->type == platform::FileType::regular && info->size == content.s) {
        // Size alone does not prove the content, so the object is hashed again. One that is
        // damaged or unreadable falls through and is written anew.
        auto present = hash_file(object);
        if (present && present->h == content.h) return Stored::present;
    }

    std::error_code error;
    fs::create_directories(object.parent_path(), error);
    if (error) return fail(object.parent_path().string() + ": " + error.message());

    auto input = platform::open_file(source);
    if (!input) return os_failure(source, input.error());
    auto output = platform::create_temporary(object, platform::TemporaryName::unique);
    if (!output) return os_failure(object, output.error());

    // The copy is hashed again as it goes: a source changed since it was hashed must not be
    // published under the old digest.
    std::vector<unsigned char> buffer(read_size);
    common::Sha256 state;
    std::uint64_t copied = 0;
    for (;;) {
        auto got = input->read_some(buffer);
        if (got && *got == 0) break;
        // A failed read skips the write, and the answer below tests the read first, so the message
        // names the source rather than the object.
        const auto put = got ? output->file.write_all(std::span(buffer.data(), *got)) : platform::OsStatus();
        if (!got || !put) {
            (void)platform::remove_file(output->path);
            return !got ? os_failure(source, got.error()) : os_failure(object, put.error());
        }
        state.update(std::span(buffer.data(), *got));
        copied += *got;
    }
    // Tested before the commit, so mismatched bytes never get the object's name and only the
    // temporary has to go.
    if (copied != content.s || state.finish_hex() != content.h) {
        (void)platform::remove_file(output->path);
        return fail(source.string() + ": changed while it was published");
    }
    if (auto committed = platform::commit_temporary(*output, object, platform::Durability::for_others); !committed)
        return os_failure(object, committed.error());
    return Stored::written;
}

// Size and digest come from the same open file, so they describe one file even if the path is
// replaced meanwhile. Testing the size first spares hashing an object that was cut short.
Status check_object(const fs::path& store, const Content& content) {
    const std::string name = common::object_path(content.h);
    auto file = platform::open_file(store / name);
    if (!file) return fail(name + ": " + file.error());
    auto info = file->info();
    if (!info) return fail(name + ": " + info.error());
    if (info->type != platform::FileType::regular) return fail(name + ": not a file");
    if (info->size != content.s) {
        return fail(name + ": " + std::to_string(info->size) + " bytes, expected " + std::to_string(content.s));
    }
    auto found = hash_stream(*file, nullptr);
    if (!found) return fail(name + ": " + found.error());
    if (found->h != content.h) return fail(name + ": digest does not match");
    return {};
}

Result<common::ChunkIndex> cut_stored_object(const fs::path& object, std::string_view h) {
    auto raw = common::decode_hex(h);
    // 64 hex digits give the 32 bytes of a digest; the length must be tested before the copy, as
    // more would run past the fixed array.
    if (!raw || raw->size() != 32) return fail(object.string() + ": not a digest");
    common::Sha256Digest digest{};
    std::copy(raw->begin(), raw->end(), digest.begin());
    auto index = platform::index_file(object, digest);
    if (!index) return fail(object.string() + ": " + index.error());
    return index;
}

namespace {

fs::path chunk_index_path(const fs::path& store, const Content& content) {
    return store / (common::object_path(content.h) + std::string(common::chunk_index_suffix));
}

// The index the publisher writes for the object in the store.
Result<std::string> expected_chunk_index(const fs::path& store, const Content& content) {
    // Shared by put_chunk_index and check_chunk_index. The latter compares whole files, so the
    // same object has to give the same bytes each time.
    auto index = cut_stored_object(store / common::object_path(content.h), content.h);
    if (!index) return fail(index.error());
    return common::write_chunk_index(*index);
}

}  // namespace

// False means nothing was written: the object is below the threshold, or its index is already
// good.
Result<bool> put_chunk_index(const fs::path& store, const Content& content) {
    if (content.s < common::chunk_index_threshold) return false;
    const fs::path path = chunk_index_path(store, content);
    // Written once: an index already there that reads as this object's stays as it is.
    if (auto info = platform::file_info(path);
        info && info->type == platform::FileType::regular && info->size <= common::chunk_index_limit(content.s)) {
        // The size limit tested above keeps an oversized file from being read into memory. An
        // index that cannot be read or does not fit this size and digest is replaced.
        auto present = read_whole_file(path);
        if (present && common::read_chunk_index(*present, content.s, content.h)) return false;
    }
    auto bytes = expected_chunk_index(store, content);
    if (!bytes) return fail(bytes.error());
    if (auto written = replace_file(path, *bytes); !written) return fail(written.error());
    return true;
}

// Cuts the object again for the comparison, so a check costs a read of the whole object, not just
// of its index.
Status check_chunk_index(const fs::path& store, const Content& content) {
    const fs::path path = chunk_index_path(store, content);
    const std::string name = common::object_path(content.h) + std::string(common::chunk_index_suffix);
    auto file = platform::open_file(path);
    if (!file && file.kind() == platform::ErrorKind::not_found) return {};  // optional: launchers fetch it whole
    if (!file) return fail(name + ": " + file.error());
    auto present = read_whole_file(path);
    if (!present) return fail(name + ": " + present.error());
    auto expected = expected_chunk_index(store, content);
    if (!expected) return fail(expected.error());
    if (*present != *expected) return fail(name + ": does not match its object");
    return {};
}

// Runs the task for 0 to count - 1 and answers the failure with the lowest index, whatever the
// timing: if 3 and 7 both fail, 3's text is answered even when 7 fails first.
Status run_on_all_cores(std::size_t count, const std::function<Status(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    // count stands for no failure, since it lies above every valid index.
    std::size_t failed_index = count;
    std::string failure;
    auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            {
                std::lock_guard lock(failure_lock);
                // Indexes are handed out in rising order, so a worker past the failure can stop
                // for good, while lower ones already taken still run and may replace it.
                if (i > failed_index) return;
            }
            Status status = [&]() -> Status {
                // An exception that left a thread's function would end the whole program. The lock
                // is not held here, so tasks run side by side.
                try {
                    return task(i);
                } catch (const std::exception& exception) {
                    return fail(exception.what());
                }
            }();
            if (!status) {
                std::lock_guard lock(failure_lock);
                if (i < failed_index) {
                    failed_index = i;
                    failure = status.error();
                }
            }
        }
    };
    // hardware_concurrency may answer 0, hence the 1. With 8 cores and 3 tasks, two threads start
    // and the caller is the third; with no tasks none start and the caller's own worker returns at
    // once.
    const std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), count);
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    // Destroying the jthreads joins them, so the failure can then be read without the lock.
    pool.clear();
    if (failed_index < count) return fail(failure);
    return {};
}

}  // namespace brelix::publish
