// The parts of the platform layer written on top of its system calls alone (File, open_file,
// create_temporary, replace_file, remove_file, make_folder, list_folder, spawn): one copy for
// every system.
#include "platform/file.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace brelix::app::platform {

namespace {

constexpr std::size_t hash_read_size = 1 << 20;

}  // namespace

OsResult<bool> copy_range_plainly(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset,
                                  std::uint64_t length, RangeCopy& copy) {
    if (copy.buffer.empty()) copy.buffer.resize(hash_read_size);
    while (length > 0) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length, copy.buffer.size()));
        const std::span piece(copy.buffer.data(), size);
        auto got = from.read_exactly_at(piece, from_offset);
        if (!got) return got.failure();
        if (!*got) return false;
        if (auto put = to.write_all_at(piece, to_offset); !put) return put.failure();
        from_offset += size;
        to_offset += size;
        length -= size;
        copy.plain_copied += size;
    }
    return true;
}

Result<std::string> read_file(const std::filesystem::path& path, std::string prefix) {
    auto opened = open_file(path);
    if (!opened) return fail(opened.error());
    File& file = *opened;
    auto info = file.info();
    if (!info) return fail(info.error());
    if (info->type == FileType::folder) return fail(error_text(EISDIR));
    // Read straight into the answer behind the prefix, sized up front with a byte to spare for
    // the read that sees the end: a large state file is read in one go and never copied. A file
    // that grew meanwhile (or one the system sizes as 0) makes room as it goes.
    std::string bytes = std::move(prefix);
    std::size_t filled = bytes.size();
    bytes.resize(filled + static_cast<std::size_t>(info->size) + 1);
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() * 2 + 65536);
        auto got = file.read_some({reinterpret_cast<unsigned char*>(bytes.data()) + filled, bytes.size() - filled});
        if (!got) return fail(got.error());
        if (*got == 0) {
            bytes.resize(filled);
            return bytes;
        }
        filled += *got;
    }
}

bool file_holds(const std::filesystem::path& path, std::string_view bytes) {
    OpenMode mode;
    mode.never_block = true;  // a FIFO in its place must not hang the look
    auto opened = open_file(path, mode);
    if (!opened) return false;
    auto info = opened->info();
    if (!info || info->type != FileType::regular || info->size != bytes.size()) return false;
    std::vector<unsigned char> buffer(65536);
    std::size_t compared = 0;
    for (;;) {
        auto got = opened->read_some(buffer);
        if (!got) return false;
        if (*got == 0) return compared == bytes.size();
        if (*got > bytes.size() - compared ||
            std::memcmp(buffer.data(), bytes.data() + compared, *got) != 0)  // it grew, or differs here
            return false;
        compared += *got;
    }
}

OsStatus commit_temporary(Temporary& temporary, const std::filesystem::path& path, Durability durability) {
    OsStatus done = durability == Durability::for_others ? temporary.file.sync() : OsStatus();
    if (OsStatus closed = temporary.file.close(); done && !closed) done = std::move(closed);
    if (done) done = replace_file(temporary.path, path);
    if (!done) (void)remove_file(temporary.path);
    return done;
}

OsStatus write_file_atomically(const std::filesystem::path& path, std::string_view bytes, TemporaryName name,
                               Durability durability) {
    auto made = create_temporary(path, name);
    if (!made) return made.failure();
    if (auto written = made->file.write_all(bytes); !written) {
        made->file = File{};  // closed first: Windows removes no open file at once
        (void)remove_file(made->path);
        return written;
    }
    return commit_temporary(*made, path, durability);
}

OsResult<std::uint64_t> hash_into(File& file, common::Sha256& state,
                                  const std::function<void(std::uint64_t bytes)>& on_read) {
    // Not zero-filled: clearing 1 MiB for every small file costs more than hashing it.
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(hash_read_size);
    std::uint64_t total = 0;
    for (;;) {
        auto got = file.read_some(std::span(buffer.get(), hash_read_size));
        if (!got) return got.failure();
        if (*got == 0) return total;
        state.update(std::span(buffer.get(), *got));
        total += *got;
        if (on_read) on_read(*got);
    }
}

Result<std::string> file_digest(const std::filesystem::path& path) {
    auto file = open_file(path);
    if (!file) return fail(file.error());
    common::Sha256 state;
    if (auto hashed = hash_into(*file, state); !hashed) {
        // Reading a folder fails with "Invalid function" on Windows: the same text as read_file's.
        if (auto info = file->info(); info && info->type == FileType::folder) return fail(error_text(EISDIR));
        return fail(hashed.error());
    }
    return state.finish_hex();
}

Result<common::ChunkIndex> index_file(const std::filesystem::path& path, const common::Sha256Digest& digest) {
    auto file = open_file(path);
    if (!file) return fail(file.error());
    return common::index_chunks(
        [&](std::span<unsigned char> buffer) -> Result<std::size_t> {
            auto got = file->read_some(buffer);
            if (!got) return fail(got.error());
            return *got;
        },
        digest);
}

OsStatus make_folders(const std::filesystem::path& path) {
    auto made = make_folder(path);
    if (made) return {};
    if (made.kind() == ErrorKind::not_found && path.has_relative_path() && path.parent_path() != path) {
        if (auto above = make_folders(path.parent_path()); !above) return above;
        made = make_folder(path);
        if (made) return {};
    }
    if (made.kind() != ErrorKind::exists) return made;
    // Another run (or the other spelling of the path) may have made it a moment ago: a folder is fine.
    auto info = file_info(path);
    if (info && info->type == FileType::folder) return {};
    return made;
}

OsStatus remove_tree(const std::filesystem::path& path) {
    auto info = link_info(path);
    if (!info) return info.kind() == ErrorKind::not_found ? OsStatus{} : OsStatus{info.failure()};
    if (info->type == FileType::folder) {
        auto entries = list_folder(path);
        if (!entries) return entries.failure();
        for (const FolderEntry& entry : *entries)
            if (auto removed = remove_tree(path / utf8_path(entry.name)); !removed) return removed;
    }
    if (auto removed = remove_path(path); !removed && removed.kind() != ErrorKind::not_found) return removed;
    return {};
}

Status spawn(const std::filesystem::path& program, const std::filesystem::path& working_dir) {
    return spawn(Launch{program, {}, working_dir, {}, false, {}});
}

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::filesystem::path& working_dir) {
    return spawn_and_wait(Launch{program, {}, working_dir, {}, false, {}});
}

}  // namespace brelix::app::platform
