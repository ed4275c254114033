/*
 * Carries out file and folder work through Linux system calls and reports failures as values. Each
 * failing call's errno becomes an OsError, which pairs a coarse ErrorKind for callers to branch on
 * with the text of the exact error. File owns one descriptor, with -1 meaning none, and the free
 * functions that open things hand the new descriptor to it at once. Copying tries the cheapest way
 * first and falls back: shared blocks, then the kernel's copy, then reading and writing through a
 * buffer. What one range copy learns about refused ways is kept in RangeCopy for the next.
 */
#include "platform/file.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brelix::app::platform {

namespace {

// Several errno values fold into one kind, and whatever is not listed becomes other. Callers
// branch on the result: make_folders creates the parents on not_found and accepts a present folder
// on exists, so moving a value to another kind changes what they do.
ErrorKind kind_of(int error_number) {
    switch (error_number) {
        case ENOENT: return ErrorKind::not_found;
        case EACCES:
        case EPERM:
        case EBUSY:
        case ETXTBSY: return ErrorKind::access_denied;
        case ENOSPC:
        case EDQUOT: return ErrorKind::no_space;
        case EEXIST: return ErrorKind::exists;
        case ENOTEMPTY: return ErrorKind::not_empty;
        default: return ErrorKind::other;
    }
}

// The text comes from the original number, not from the kind, so EBUSY is answered as
// access_denied but still reads as busy.
OsError os_error(int error_number) { return OsError{kind_of(error_number), error_text(error_number)}; }

// errno of the call that just failed, read at once, before anything else can change it.
OsError last_error() { return os_error(errno); }

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::folder;
    if (S_ISLNK(mode)) return FileType::link;
    return FileType::other;
}

FileInfo info_of(const struct stat& info) {
    FileInfo result;
    result.type = type_of(info.st_mode);
    result.size = static_cast<std::uint64_t>(info.st_size);
    result.allocated = static_cast<std::uint64_t>(info.st_blocks) * 512;  // st_blocks counts 512-byte units
    result.links = static_cast<std::uint64_t>(info.st_nlink);
    // A time before 1970 leaves modified at FileInfo's own default. Otherwise seconds and
    // nanoseconds join into one count: 2 s and 5 ns give 2000000005.
    if (info.st_mtim.tv_sec >= 0) {
        result.modified =
            static_cast<FileTime>(info.st_mtim.tv_sec) * 1'000'000'000u + static_cast<FileTime>(info.st_mtim.tv_nsec);
    }
    result.device = static_cast<std::uint64_t>(info.st_dev);
    result.inode = static_cast<std::uint64_t>(info.st_ino);
    return result;
}

int open_flags(const OpenMode& mode) {
    // Close-on-exec is set on every open here, so a program started later does not inherit the
    // descriptor.
    int flags = O_CLOEXEC;
    switch (mode.access) {
        case Access::read: flags |= O_RDONLY; break;
        case Access::write: flags |= O_WRONLY; break;
        case Access::read_write: flags |= O_RDWR; break;
        case Access::append: flags |= O_WRONLY | O_APPEND; break;
    }
    switch (mode.create) {
        case Create::never: break;
        case Create::if_missing: flags |= O_CREAT; break;
        case Create::truncate: flags |= O_CREAT | O_TRUNC; break;
        // With O_EXCL the open fails with EEXIST, hence ErrorKind::exists, when the name is
        // already there, even as a dangling link.
        case Create::exclusive: flags |= O_CREAT | O_EXCL; break;
    }
    // This guards the last part of the path only; links in the folders above it are still
    // followed.
    if (!mode.follow_link) flags |= O_NOFOLLOW;
    // Opening a FIFO for reading would otherwise wait until something opens it for writing.
    if (mode.never_block) flags |= O_NONBLOCK;
    return flags;
}

}  // namespace

// Goes back from a kind to one representative errno, so detail is lost: an ETXTBSY that became
// access_denied reads here as EACCES. For the exact text use the OsError itself.
std::string kind_text(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found: return error_text(ENOENT);
        case ErrorKind::access_denied: return error_text(EACCES);
        case ErrorKind::no_space: return error_text(ENOSPC);
        case ErrorKind::exists: return error_text(EEXIST);
        case ErrorKind::not_empty: return error_text(ENOTEMPTY);
        case ErrorKind::other: break;
    }
    return error_text(EIO);
}

File& File::operator=(File&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its dead number. A
    // close failure of the file held before is dropped here; call close() first where it matters.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

File::~File() {
    // A close failure here comes after a failure already answered, or after reading only.
    if (descriptor_ >= 0) ::close(descriptor_);
}

// May return fewer bytes than asked for, so callers loop. Zero means the end of the file, or an
// empty buffer. A read interrupted by a signal before any byte arrived is simply repeated.
OsResult<std::size_t> File::read_some(std::span<unsigned char> buffer) {
    for (;;) {
        const ssize_t got = ::read(descriptor_, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return last_error();
    }
}

// Reads at an offset without moving the file's position. False means the file ended before the
// buffer was full, in which case the front of the buffer may already be overwritten. An empty
// buffer is true without any call.
OsResult<bool> File::read_exactly_at(std::span<unsigned char> buffer, std::uint64_t offset) {
    while (!buffer.empty()) {
        const ssize_t got = ::pread(descriptor_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return last_error();
        if (got == 0) return false;
        // A short read moves both on: 60 of 100 bytes got at offset 1000 leave 40 to read at 1060.
        buffer = buffer.subspan(static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Writes at the current position and goes on after short writes. On failure a part of the bytes
// may already be in the file, which is why write_file_atomically writes to a temporary and removes
// it.
OsStatus File::write_all(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(descriptor_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return last_error();
        if (put == 0) return os_error(EIO);  // never for a regular file; not to loop for ever
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return {};
}

OsStatus File::write_all(std::string_view bytes) {
    return write_all(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Leaves the file's position alone. The file must not be opened with Access::append: Linux then
// puts the bytes at the end, whatever the offset says.
OsStatus File::write_all_at(std::span<const unsigned char> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t put = ::pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return last_error();
        if (put == 0) return os_error(EIO);
        bytes = bytes.subspan(static_cast<std::size_t>(put));
        offset += static_cast<std::uint64_t>(put);
    }
    return {};
}

// Asks the descriptor, not a path, so the answer is about the opened file even if its name has
// since been given to another.
OsResult<FileInfo> File::info() const {
    struct stat info {};
    if (::fstat(descriptor_, &info) != 0) return last_error();
    return info_of(info);
}

// Growing fills the new part with zeros, shrinking drops the tail; the file's position stays where
// it was.
OsStatus File::resize(std::uint64_t size) {
    if (::ftruncate(descriptor_, static_cast<off_t>(size)) != 0) return last_error();
    return {};
}

// The umask does not apply here, unlike to the permissions passed to open_file.
OsStatus File::set_permissions(unsigned mode) {
    if (::fchmod(descriptor_, static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
}

OsStatus File::sync() {
    if (::fsync(descriptor_) != 0) return last_error();
    return {};
}

OsStatus File::close() {
    // The member is cleared before the call, so a second close() succeeds without doing anything
    // and the destructor finds nothing to close. commit_temporary uses this result to learn of a
    // late write failure before it renames.
    const int descriptor = std::exchange(descriptor_, -1);
    // Linux releases the descriptor even when close fails, so it is never closed again.
    if (descriptor >= 0 && ::close(descriptor) != 0) return last_error();
    return {};
}

OsResult<File> open_file(const std::filesystem::path& path, const OpenMode& mode) {
    // The permissions count only when the call creates the file, and the umask is taken off them.
    const int descriptor = ::open(path.c_str(), open_flags(mode), static_cast<mode_t>(mode.permissions));
    if (descriptor < 0) return last_error();
    return File::adopt(descriptor);
}

// Follows links and so describes the target; link_info describes the link itself.
OsResult<FileInfo> file_info(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return last_error();
    return info_of(info);
}

OsResult<File> open_folder(const std::filesystem::path& path) {
    // O_PATH: only a handle for look-ups, so a folder that may be passed but not listed opens too.
    const int descriptor = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return last_error();
    return File::adopt(descriptor);
}

// The look-up starts at the open handle, so it still reaches the same folder after that has been
// renamed. An absolute path would ignore the handle.
OsResult<File> open_folder_at(const File& folder, const std::string& relative) {
    const int descriptor = ::openat(folder.descriptor(), relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return last_error();
    return File::adopt(descriptor);
}

OsResult<FileInfo> file_info_at(const File& folder, const char* name) {
    struct stat info {};
    // Flags of 0 follow a link in the last part of the name, as file_info does.
    if (::fstatat(folder.descriptor(), name, &info, 0) != 0) return last_error();
    return info_of(info);
}

// Entries come in the order the system gives them, unsorted and without "." and "..". A failure
// midway discards those already gathered.
OsResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return last_error();
    DIR* folder = ::fdopendir(descriptor);
    if (folder == nullptr) {
        // Taken before the close below, which could overwrite errno. The descriptor is still ours
        // to close, as fdopendir takes it over only on success.
        const auto failure = last_error();
        ::close(descriptor);
        return failure;
    }
    // From here closedir also closes the descriptor, so nothing else may close it.
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(folder, ::closedir);
    std::vector<FolderEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const struct dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            if (errno != 0) return last_error();
            return entries;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        FileType type = FileType::other;
        switch (entry->d_type) {
            case DT_REG: type = FileType::regular; break;
            case DT_DIR: type = FileType::folder; break;
            case DT_LNK: type = FileType::link; break;
            case DT_UNKNOWN: {
                // Some file systems do not tell the type while listing: ask for it.
                struct stat info {};
                // Links are not followed, to match DT_LNK. If the look-up fails, say because the
                // entry has just gone, it is listed as other.
                if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) type = type_of(info.st_mode);
                break;
            }
            default: break;
        }
        // The name must be copied, because the next readdir may reuse the entry's memory.
        entries.push_back(FolderEntry{std::string(name), type});
    }
}

// remove_tree relies on links not being followed here: it removes a link to a folder instead of
// emptying the folder behind it.
OsResult<FileInfo> link_info(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return last_error();
    return info_of(info);
}

// An existing target is replaced in one step, so others see the old file or the new one. Both
// paths must be on one file system; create_temporary sees to that by placing its file beside the
// target.
OsStatus replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

OsStatus remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

// Takes files, links and empty folders alike, where remove_file refuses a folder and
// remove_empty_folder anything else.
OsStatus remove_path(const std::filesystem::path& path) {
    if (::remove(path.c_str()) != 0) return last_error();
    return {};
}

OsStatus remove_empty_folder(const std::filesystem::path& path) {
    if (::rmdir(path.c_str()) != 0) return last_error();
    return {};
}

// make_folders needs both failures apart: a missing parent gives not_found, a name already taken
// gives exists. The umask is taken off 0777.
OsStatus make_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) != 0) return last_error();
    return {};
}

// Copies from the current position of one file to that of the other until the source ends. The
// null offsets make the kernel move both positions, so the loop with the buffer can take over
// exactly where the kernel stopped.
OsStatus copy_contents(File& from, File& to) {
    for (;;) {
        // Within one file system the kernel copies without passing the bytes through here.
        const ssize_t copied = ::copy_file_range(from.descriptor(), nullptr, to.descriptor(), nullptr, 1 << 30, 0);
        if (copied > 0) continue;
        if (copied == 0) return {};
        if (errno == EINTR) continue;
        // These four mean that the kernel cannot copy between these files, so the plain way is
        // tried; other errors end the copy.
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return last_error();
        break;
    }
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        auto got = from.read_some(buffer);
        if (!got) return got.failure();
        if (*got == 0) return {};
        if (auto put = to.write_all(std::span(buffer.data(), *got)); !put) return put;
    }
}

namespace {

// A way of copying that this file system or kernel does not offer for these files; the next way
// is taken instead. Any other failure is the copy's own.
bool refused_way(int error_number) {
    switch (error_number) {
        case EXDEV:       // two file systems
        case EINVAL:      // not aligned as the file system needs, or a kind of file it cannot copy
        case EOPNOTSUPP:  // no block sharing here
        case ENOSYS:
        case ENOTTY:  // the request is unknown to this file system
        case EPERM:
        case EBADF:
        case ETXTBSY: return true;
        default: return false;
    }
}

// The kernel's copy, then the plain one once the kernel refuses.
OsResult<bool> copy_range_by_kernel(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset,
                                    std::uint64_t length, RangeCopy& copy) {
    // Once refused, kernel_copy stays false in the caller's RangeCopy, and later ranges go
    // straight to the plain copy.
    while (length > 0 && copy.kernel_copy) {
        // The call advances the offsets it is given, so it gets copies; the real ones move below
        // by the amount copied.
        auto in = static_cast<loff_t>(from_offset);
        auto out = static_cast<loff_t>(to_offset);
        const ssize_t copied = ::copy_file_range(from.descriptor(), &in, to.descriptor(), &out, length, 0);
        // The source ended before the whole length was copied.
        if (copied == 0) return false;
        if (copied < 0) {
            if (errno == EINTR) continue;
            if (!refused_way(errno)) return last_error();
            copy.kernel_copy = false;
            break;
        }
        const auto size = static_cast<std::uint64_t>(copied);
        from_offset += size;
        to_offset += size;
        length -= size;
        copy.kernel_copied += size;
    }
    if (length == 0) return true;
    return copy_range_plainly(from, from_offset, to, to_offset, length, copy);
}

}  // namespace

// Copies a range in up to three parts: a head up to the target's next block boundary, whole blocks
// shared by cloning, and the rest. False means the source ended early. Pass the same RangeCopy for
// further ranges between the same files, since it holds the counts, the buffer and which ways were
// refused.
OsResult<bool> copy_range(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset,
                          std::uint64_t length, RangeCopy& copy) {
    struct stat target {};
    if (copy.share_blocks && ::fstat(to.descriptor(), &target) != 0) return last_error();
    // Zero stands for no sharing, and the test for it below comes first so that nothing is divided
    // by zero.
    const auto block = copy.share_blocks ? static_cast<std::uint64_t>(target.st_blksize) : 0;
    // Blocks are shared whole: the bytes before the target's first whole block and after its last
    // are copied, and only when the source's offset is as far into its block.
    if (block > 0 && from_offset % block == to_offset % block) {
        // With blocks of 4096, offsets 5000 and 9096 both lie 904 bytes into a block. For a length
        // of 10000 the head is 3192, the middle one block of 4096, and 2712 bytes remain. The
        // outer remainder makes the head 0, not 4096, when the target is already aligned.
        const std::uint64_t head = std::min(length, (block - to_offset % block) % block);
        const std::uint64_t middle = (length - head) / block * block;
        if (middle > 0) {
            if (auto copied = copy_range_by_kernel(from, from_offset, to, to_offset, head, copy); !copied || !*copied) {
                return copied;
            }
            struct file_clone_range clone {};
            clone.src_fd = from.descriptor();
            clone.src_offset = from_offset + head;
            clone.src_length = middle;
            clone.dest_offset = to_offset + head;
            if (::ioctl(to.descriptor(), FICLONERANGE, &clone) == 0) {
                copy.shared += middle;
                const std::uint64_t done = head + middle;
                return copy_range_by_kernel(from, from_offset + done, to, to_offset + done, length - done, copy);
            }
            if (!refused_way(errno)) return last_error();
            copy.share_blocks = false;
            // The head is already copied and counted, so the ordinary copy starts after it.
            return copy_range_by_kernel(from, from_offset + head, to, to_offset + head, length - head, copy);
        }
    }
    return copy_range_by_kernel(from, from_offset, to, to_offset, length, copy);
}

// The file is made in the target's own folder, so that replace_file can rename it into place. The
// fixed name turns a.json into a.json.tmp and empties any leftover of that name; otherwise it is a
// hidden name with a random ending, such as .a.json.XXXXXX, and each call gets its own file.
OsResult<Temporary> create_temporary(const std::filesystem::path& path, TemporaryName name) {
    if (name == TemporaryName::fixed) {
        std::filesystem::path temporary = path;
        temporary += ".tmp";
        auto opened = open_file(temporary, {Access::write, Create::truncate});
        if (!opened) return opened.failure();
        return Temporary{std::move(opened).value(), std::move(temporary)};
    }
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    // The X characters are replaced inside the string itself, so the path must be built from it
    // only after this call.
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) return last_error();
    Temporary made{File::adopt(descriptor), std::filesystem::path(temporary)};
    // mkostemp makes the file 0600, which would hide a served file from the web server.
    if (auto opened = made.file.set_permissions(0644); !opened) {
        ::unlink(temporary.c_str());
        return opened.failure();
    }
    return made;
}

}  // namespace brelix::app::platform
