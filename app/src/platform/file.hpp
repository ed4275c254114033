#pragma once
// The file layer: one owner of an open file, and the few ways the launcher and the publisher read,
// write, replace and hash files. POSIX today (posix_file.cpp); like the rest of the platform layer
// a Windows port replaces the unit and keeps this header.
//
// Outside the platform layer the code names no OS call and no errno: it opens, reads and writes
// through File, renames and removes through the functions here, and classifies a failure by its
// ErrorKind. Folders under the game folder are made, listed and removed here too: a game folder
// deep in the player's profile takes paths past the limit Windows' plain path calls keep to.
// std::filesystem stays for path arithmetic and the launcher's own short paths.

#include <brelix/chunks.hpp>
#include <brelix/digest.hpp>
#include <brelix/result.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brelix::app::platform {

// What a caller may need to tell apart about a failed call; everything else is `other`.
enum class ErrorKind {
    other,
    not_found,      // no such file or folder
    access_denied,  // refused, or held or protected by another program (a running game)
    no_space,       // the file system or the quota is full
    exists,         // an exclusive create found something there
    not_empty,      // a folder that still holds something
};

// A path from the launcher's UTF-8 text, and the UTF-8 text of a path (with forward slashes, as
// the manifest writes them, from generic_path_text). A plain std::string would be read in the
// local code page on Windows, and a name outside it would be lost.
inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
inline std::string generic_path_text(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// The system's own text for a kind ("No such file or directory" for not_found), for a failure the
// code finds itself; `other` gives the system's text for an unknown error.
std::string kind_text(ErrorKind kind);

// A failed call: its kind and the system's own text ("No such file or directory").
struct OsError {
    ErrorKind kind = ErrorKind::other;
    std::string text;
};

// A value or an OsError. error() answers the text, so `fail(result.error())` passes it on as the
// rest of the code does; kind() answers what the caller may act on.
template <class T>
class [[nodiscard]] OsResult {
public:
    OsResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    OsResult(OsError error) : state_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(state_); }
    [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    [[nodiscard]] const std::string& error() const { return std::get<1>(state_).text; }
    [[nodiscard]] ErrorKind kind() const { return std::get<1>(state_).kind; }
    [[nodiscard]] const OsError& failure() const { return std::get<1>(state_); }

private:
    std::variant<T, OsError> state_;
};

template <>
class [[nodiscard]] OsResult<void> {
public:
    OsResult() = default;
    OsResult(OsError error) : failed_(true), error_(std::move(error)) {}

    [[nodiscard]] bool has_value() const { return !failed_; }
    explicit operator bool() const { return !failed_; }
    [[nodiscard]] const std::string& error() const { return error_.text; }
    [[nodiscard]] ErrorKind kind() const { return error_.kind; }
    [[nodiscard]] const OsError& failure() const { return error_; }

private:
    bool failed_ = false;
    OsError error_;
};

using OsStatus = OsResult<void>;

// Nanoseconds since 1970.
__extension__ typedef unsigned __int128 FileTime;

enum class FileType { regular, folder, link, other };

// What the file system says of a file.
struct FileInfo {
    FileType type = FileType::other;
    std::uint64_t size = 0;
    std::uint64_t allocated = 0;  // bytes of disk the file takes: less than `size` where it has holes
    std::uint64_t links = 1;      // names the file has
    FileTime modified = 0;        // 0 when before 1970
    std::uint64_t device = 0;
    std::uint64_t inode = 0;  // with `device`, tells two names of one file
};

// The owner of one open file: closes it when destroyed. Move-only, so no copy ever closes twice.
// Reads and writes retry after signals. A moved-from or default File owns nothing.
class File {
public:
    File() = default;
    File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Takes over an open descriptor; for the platform layer's own units.
    static File adopt(int descriptor) { return File(descriptor); }
    // The descriptor, still owned by this File; for the platform layer's own units.
    [[nodiscard]] int descriptor() const { return descriptor_; }
    [[nodiscard]] bool is_open() const { return descriptor_ >= 0; }

    // Reads up to buffer.size() bytes at the current position; 0 at the end of the file.
    OsResult<std::size_t> read_some(std::span<unsigned char> buffer);
    // Reads exactly buffer.size() bytes at `offset`; false when the file ends first.
    OsResult<bool> read_exactly_at(std::span<unsigned char> buffer, std::uint64_t offset);
    // Writes every byte at the current position (or at the end, for a file opened to append).
    OsStatus write_all(std::span<const unsigned char> bytes);
    OsStatus write_all(std::string_view bytes);
    // Writes every byte at `offset`.
    OsStatus write_all_at(std::span<const unsigned char> bytes, std::uint64_t offset);

    [[nodiscard]] OsResult<FileInfo> info() const;
    // Cuts or extends the file to `size` bytes.
    OsStatus resize(std::uint64_t size);
    // Sets the permission bits exactly, whatever the umask took away at creation.
    OsStatus set_permissions(unsigned mode);
    // Puts the file's data on the disk before it answers.
    OsStatus sync();
    // Closes now and reports the failure that a close after writing may bring (the data may not
    // have reached the disk); the File owns nothing afterwards.
    OsStatus close();

private:
    explicit File(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

enum class Access { read, write, read_write, append };
enum class Create {
    never,       // the file must exist
    if_missing,  // opened as it is, or made empty
    truncate,    // made or emptied
    exclusive,   // made; fails with ErrorKind::exists when something is there
};

// How to open a file. Every file is opened close-on-exec, so no program the launcher starts
// inherits it.
struct OpenMode {
    Access access = Access::read;
    Create create = Create::never;
    bool follow_link = true;   // false: a link at the path itself is refused
    bool never_block = false;  // true: a FIFO or device at the path does not hang the open
    unsigned permissions = 0644;
};

OsResult<File> open_file(const std::filesystem::path& path, const OpenMode& mode = {});

// What the file at `path` is, following a link (file_info) or describing the link itself (link_info).
OsResult<FileInfo> file_info(const std::filesystem::path& path);
OsResult<FileInfo> link_info(const std::filesystem::path& path);

// A folder held open to look names up below it: a walk over many files in few folders then
// spares the system resolving every full path again. Opening needs no permission to list the
// folder, only to pass through the folders on the way, as a look-up by full path would; links are
// followed. `relative` is one or more "/"-separated names below `folder`.
OsResult<File> open_folder(const std::filesystem::path& path);
OsResult<File> open_folder_at(const File& folder, const std::string& relative);

// What the file at `name` below the open folder `folder` is, following a link, as file_info
// would answer for the full path. `name` is a NUL-terminated relative path.
OsResult<FileInfo> file_info_at(const File& folder, const char* name);

// One name in a folder, with what it is as link_info would say (a link is not followed).
struct FolderEntry {
    std::string name;
    FileType type = FileType::other;
};

// The names in the folder at `path`, "." and ".." left out, in the order the system lists them.
// Fails with the system's text when the folder cannot be opened or read to its end.
OsResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& path);

// Moves `from` over `to`, replacing it, within one file system.
OsStatus replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file or a link (never a folder).
OsStatus remove_file(const std::filesystem::path& path);

// Removes a file, a link or an empty folder.
OsStatus remove_path(const std::filesystem::path& path);

// Removes a folder when it is empty; fails with ErrorKind::not_empty otherwise.
OsStatus remove_empty_folder(const std::filesystem::path& path);

// Makes one folder; fails with ErrorKind::exists when something is there already and with
// ErrorKind::not_found when the folder above it is missing.
OsStatus make_folder(const std::filesystem::path& path);

// Makes the folder at `path` and each missing folder above it. A folder already there is no
// failure; a file (or anything but a folder) in the way is.
OsStatus make_folders(const std::filesystem::path& path);

// Removes `path` and, when it is a folder, everything under it. Links are removed, never
// followed. A path that is not there is no failure; the first that cannot be removed is.
OsStatus remove_tree(const std::filesystem::path& path);

// Copies what is left of `from` to `to`, letting the kernel copy within one file system.
OsStatus copy_contents(File& from, File& to);

// The ways copy_range may take, and the bytes each took so far, for one run of copies between the
// same files. A way that the file system or the kernel refused once is turned off and not asked
// again; a caller may turn one off from the start (the tests do, to reach the fallbacks).
struct RangeCopy {
    bool share_blocks = true;  // the file system makes the target share the source's blocks: nothing written
    bool kernel_copy = true;   // the kernel copies without passing the bytes through here
    std::uint64_t shared = 0;
    std::uint64_t kernel_copied = 0;
    std::uint64_t plain_copied = 0;     // read and written here, the way every system has
    std::vector<unsigned char> buffer;  // the plain copy's, made at its first use
};

// Copies `length` bytes at `from_offset` of `from` to `to_offset` of `to` (open for writing; the
// target's bytes there are replaced, its size kept when large enough): the whole blocks shared
// where the file system can share them (both offsets alike within a block), the kernel's copy for
// the rest, a plain read and write where the kernel refuses. Answers false when `from` ends first;
// what was copied before then stays. Fails with the system's text for a failed read or write.
OsResult<bool> copy_range(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset,
                          std::uint64_t length, RangeCopy& copy);

// The plain way of copy_range, through `copy.buffer`, for the systems' own copy_range.
OsResult<bool> copy_range_plainly(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset,
                                  std::uint64_t length, RangeCopy& copy);

// `prefix` followed by the file's bytes (a manifest is read behind its signing context, which
// spares copying it for the signature check). Fails with the system's text ("Is a directory" for
// a folder).
Result<std::string> read_file(const std::filesystem::path& path, std::string prefix = {});

// True when the file at `path` holds exactly `bytes`; false when it holds anything else, is no
// regular file or cannot be read. Compares piece by piece and stops at the first difference, so a
// large file is never held in memory whole.
bool file_holds(const std::filesystem::path& path, std::string_view bytes);

// How the temporary file of an atomic write is named.
enum class TemporaryName {
    // `<path>.tmp`: one known name, emptied when found, for writers that take turns (under a lock
    // or on one thread), so a crash leaves at most one leftover, which the next write reuses.
    fixed,
    // `.<name>.XXXXXX` beside the file, made exclusively: for writers running side by side.
    unique,
};

// A temporary file beside the file it will become.
struct Temporary {
    File file;
    std::filesystem::path path;
};

// Creates the temporary file for `path`, readable by everyone (0644): objects and manifests are
// served to everyone, and the launcher's files are no secret.
OsResult<Temporary> create_temporary(const std::filesystem::path& path, TemporaryName name);

// The one durability rule. What is synced, and when:
//
//   A file's data is synced before the rename that names it exactly when the file is for readers
//   elsewhere (Durability::for_others: what the publisher puts in a store). The launcher's own
//   files are renamed without a sync (Durability::own_checked). No folder is ever synced.
//
// Why data first for a store. After a power cut, a rename that reached the disk before the data
// leaves a short or empty file under a good name. In a store that is an object under its digest
// or an empty manifest, served to every player, found only when their updates fail, perhaps after
// the operator has deleted the build it came from. Syncing the data first rules it out.
//
// Why not for the launcher's own files. launcher.json and the kept manifest pair are read only by
// the launcher, and every read checks: launcher.json is decoded strictly and dropped when it does
// not decode (installed files are then checked by content, settings start from their defaults),
// and the kept pair must pass its signature or is fetched again. A crash can cost a save, never
// leave a harmful file. The saves are frequent (up to every 100 installed files, on the transfer thread),
// and a sync costs 10 to 25 ms per MiB on an ordinary disk: about half a second more on a
// 5,000-file update that takes one second. (ext4 also starts writing a file's data on its own when
// the file is renamed over another.)
//
// Why no folder. A rename lost in a crash leaves the previous whole file under the name, which
// every reader copes with (a lost publish shows in `brelix-publish verify` and is run again); no
// reader needs the moment a write becomes durable, and a second sync per object is not free.
enum class Durability { own_checked, for_others };

// Finishes a temporary file and gives it the name `path`, syncing its data first when `durability`
// is for_others (the rule above). On failure the temporary file is removed (ignoring that
// removal's own failure: nothing names it).
OsStatus commit_temporary(Temporary& temporary, const std::filesystem::path& path, Durability durability);

// Replaces `path` with `bytes` through a temporary file and commit_temporary, so a reader finds the
// old content or the new, never a part of it.
OsStatus write_file_atomically(const std::filesystem::path& path, std::string_view bytes, TemporaryName name,
                               Durability durability);

// Feeds the rest of the open file into `state` in 1 MiB reads through one buffer, calling
// `on_read` with the size of each read; answers the bytes read.
OsResult<std::uint64_t> hash_into(File& file, common::Sha256& state,
                                  const std::function<void(std::uint64_t bytes)>& on_read = {});

// The file's SHA-256 as 64 lower-case hexadecimal characters. Fails with the system's text for the
// failed open or read.
Result<std::string> file_digest(const std::filesystem::path& path);

// The chunk index of the file at `path`, whose SHA-256 is `digest` (common::index_chunks over the
// file). Fails with the system's text.
Result<common::ChunkIndex> index_file(const std::filesystem::path& path, const common::Sha256Digest& digest);

}  // namespace brelix::app::platform
