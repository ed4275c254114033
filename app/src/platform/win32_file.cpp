#include "platform/win32_text.hpp"

#include "platform/file.hpp"
#include "platform/platform.hpp"

#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace brelix::app::platform {

namespace {

using win32::handle_of;
using win32::last_error;
using win32::os_error;
using win32::system_path;

constexpr std::size_t copy_block_size = 1 << 20;

// Every file is shared for reading, writing and deletion, as a POSIX file always is: a file the
// launcher holds open can still be renamed over or removed, by it or by anyone.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile take a DWORD count.
constexpr DWORD most_per_call = DWORD{1} << 30;

DWORD part_of(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, most_per_call)); }

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// FILETIME counts 100 ns from 1601.
constexpr std::uint64_t ticks_before_1970 = 116'444'736'000'000'000ull;

FileTime nanoseconds_since_1970(FILETIME time) {
    const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    if (ticks < ticks_before_1970) return 0;
    return static_cast<FileTime>(ticks - ticks_before_1970) * 100u;
}

// A link is a reparse point that names another file: a symbolic link or a junction. Other
// reparse points (cloud placeholders, deduplicated files) are files whose data a filter provides.
bool is_link(std::uint32_t attributes, std::uint32_t reparse_tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag) != 0;
}

OsResult<FILE_ATTRIBUTE_TAG_INFO> attributes_of(HANDLE file) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) return last_error();
    return tag;
}

OsResult<FileInfo> info_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!::GetFileInformationByHandle(file, &basic)) {
        const OsError failure = last_error();
        if (::GetFileType(file) != FILE_TYPE_DISK) return FileInfo{};  // a pipe, the console or a device
        return failure;
    }
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) return last_error();
    FileInfo info;
    if ((basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        auto tag = attributes_of(file);
        if (!tag) return tag.failure();
        if (is_link(tag->FileAttributes, tag->ReparseTag)) info.type = FileType::link;
    }
    if (info.type != FileType::link)
        info.type = (basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::folder : FileType::regular;
    info.size = (std::uint64_t{basic.nFileSizeHigh} << 32) | basic.nFileSizeLow;
    info.allocated = static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
    info.links = basic.nNumberOfLinks;
    info.modified = nanoseconds_since_1970(basic.ftLastWriteTime);
    info.device = basic.dwVolumeSerialNumber;
    info.inode = (std::uint64_t{basic.nFileIndexHigh} << 32) | basic.nFileIndexLow;
    return info;
}

// What a path names, opened only to read its attributes: that needs no share with whoever else
// holds the file, so a file the running game holds is described too.
OsResult<FileInfo> info_at_path(const std::filesystem::path& path, DWORD flags) {
    const std::wstring name = system_path(path);
    File file = win32::adopt_handle(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
    if (!file.is_open()) return last_error();
    return info_of(handle_of(file));
}

DWORD access_of(Access access) {
    switch (access) {
        case Access::read: return GENERIC_READ;
        case Access::write: return GENERIC_WRITE;
        case Access::read_write: return GENERIC_READ | GENERIC_WRITE;
        // Without FILE_WRITE_DATA the system puts every write at the end, as O_APPEND does.
        case Access::append: return FILE_GENERIC_WRITE & ~FILE_WRITE_DATA;
    }
    return GENERIC_READ;
}

DWORD disposition_of(Create create) {
    switch (create) {
        case Create::never: return OPEN_EXISTING;
        // Emptied after the open rather than with CREATE_ALWAYS, which would replace a link it
        // must refuse, reset the file's attributes and fail on a hidden file.
        case Create::if_missing:
        case Create::truncate: return OPEN_ALWAYS;
        case Create::exclusive: return CREATE_NEW;
    }
    return OPEN_EXISTING;
}

// The system's calls for looking a name up below an open folder, as openat does: Win32 has none,
// ntdll's NtCreateFile takes a name relative to a folder's handle. Looked up rather than linked:
// ntdll is part of every process, and the build names no import library for it.
struct NtCalls {
    decltype(&::NtCreateFile) create_file = nullptr;
    decltype(&::RtlNtStatusToDosError) status_to_error = nullptr;
};

template <class Function>
Function nt_call(HMODULE library, const char* name) {
    // Through void (*)(), which GCC allows to stand for any function type.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(library, name)));
}

const NtCalls& nt_calls() {
    static const NtCalls calls = [] {
        NtCalls found;
        if (HMODULE library = ::GetModuleHandleW(L"ntdll.dll")) {
            found.create_file = nt_call<decltype(found.create_file)>(library, "NtCreateFile");
            found.status_to_error = nt_call<decltype(found.status_to_error)>(library, "RtlNtStatusToDosError");
        }
        if (found.create_file == nullptr || found.status_to_error == nullptr) found = NtCalls{};
        return found;
    }();
    return calls;
}

// Opens `relative` ("/"-separated UTF-8 names) below the open folder, for reading its attributes
// only, following links, and matching names without regard to case as a full path would.
OsResult<File> open_below(const File& folder, std::string_view relative, ULONG options) {
    const NtCalls& nt = nt_calls();
    if (nt.create_file == nullptr) return os_error(ERROR_PROC_NOT_FOUND);
    if (!folder.is_open()) return os_error(ERROR_INVALID_HANDLE);
    std::wstring name = win32::widen(relative);
    std::replace(name.begin(), name.end(), L'/', L'\\');
    if (name.empty()) return os_error(ERROR_FILE_NOT_FOUND);
    if (name.size() > 32766) return os_error(ERROR_FILENAME_EXCED_RANGE);  // UNICODE_STRING counts bytes in 16 bits
    UNICODE_STRING text;
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    text.Buffer = name.data();
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, handle_of(folder), nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    const NTSTATUS status =
        nt.create_file(&opened, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, nullptr, 0, share_all, FILE_OPEN,
                       options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
    if (status < 0) return os_error(nt.status_to_error(status));
    return win32::adopt_handle(opened);
}

// rename(2) and unlink(2) ignore a file's own permission bits; Windows refuses to replace or
// remove a read-only file. Clears the attribute; false when there was none to clear.
bool clear_read_only(const std::wstring& name) {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
    const DWORD cleared = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    return ::SetFileAttributesW(name.c_str(), cleared != 0 ? cleared : FILE_ATTRIBUTE_NORMAL) != 0;
}

OsStatus status_of(DWORD error) {
    if (error != ERROR_SUCCESS) return os_error(error);
    return {};
}

OsStatus remove_folder_named(const std::wstring& name) {
    bool cleared = false;
    return status_of(win32::with_retries([&]() -> DWORD {
        if (::RemoveDirectoryW(name.c_str())) return ERROR_SUCCESS;
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED && !cleared && clear_read_only(name)) {
            cleared = true;
            if (::RemoveDirectoryW(name.c_str())) return ERROR_SUCCESS;
            return ::GetLastError();
        }
        return error;
    }));
}

OsStatus remove_file_named(const std::wstring& name) {
    bool cleared = false;
    bool folder = false;
    const DWORD error = win32::with_retries([&]() -> DWORD {
        if (::DeleteFileW(name.c_str())) return ERROR_SUCCESS;
        const DWORD failed = ::GetLastError();
        if (failed != ERROR_ACCESS_DENIED) return failed;
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return failed;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // A link to a folder is removed as a folder is, and the folder it names is left alone.
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
                return ::RemoveDirectoryW(name.c_str()) ? ERROR_SUCCESS : ::GetLastError();
            folder = true;
            return ERROR_DIRECTORY;  // ends the tries
        }
        if (!cleared && clear_read_only(name)) {
            cleared = true;
            if (::DeleteFileW(name.c_str())) return ERROR_SUCCESS;
            return ::GetLastError();
        }
        return failed;
    });
    if (folder) return OsError{ErrorKind::other, error_text(EISDIR)};  // never a folder, as unlink(2) says
    return status_of(error);
}

// Six characters for a unique temporary name, as mkstemp's.
std::wstring random_suffix() {
    static constexpr wchar_t letters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), static_cast<unsigned>(::GetCurrentProcessId()),
                           static_cast<unsigned>(::GetTickCount())};
        return std::mt19937(seed);
    }();
    std::uniform_int_distribution<std::size_t> pick(0, std::size(letters) - 2);
    std::wstring suffix(6, L'\0');
    for (wchar_t& c : suffix) c = letters[pick(generator)];
    return suffix;
}

// Restores the file pointer on leaving: ReadFile and WriteFile at an offset move a synchronous
// handle's pointer, which pread and pwrite leave alone.
class KeptPosition {
public:
    explicit KeptPosition(HANDLE file) : file_(file) {
        kept_ = ::SetFilePointerEx(file, LARGE_INTEGER{}, &position_, FILE_CURRENT) != 0;
    }
    KeptPosition(const KeptPosition&) = delete;
    KeptPosition& operator=(const KeptPosition&) = delete;
    ~KeptPosition() {
        if (kept_) ::SetFilePointerEx(file_, position_, nullptr, FILE_BEGIN);
    }

private:
    HANDLE file_;
    LARGE_INTEGER position_{};
    bool kept_ = false;
};

// Renames `source` over `target` with POSIX semantics, as rename(2) does: the name is replaced
// even while the old file is open (shared for deletion, as every file here is), and whoever holds
// it keeps reading the old data. MoveFileExW cannot: it fails on a target open anywhere, shared
// for deletion or not. Answers ERROR_NOT_SUPPORTED where the system or the file system does not
// know this rename (older Windows, FAT, many network shares, Wine 8), for MoveFileExW to take over.
DWORD rename_posix(const std::wstring& source, const std::wstring& target) {
    // FileRenameInfoEx, which mingw-w64's headers hide behind a version test no value passes.
    constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    // The name itself is renamed, as rename(2) renames a link and not what it names.
    File file =
        win32::adopt_handle(::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, share_all, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.is_open()) return ::GetLastError();
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
    const auto storage = std::make_unique<std::uint64_t[]>((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.get());
    rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
    if (::SetFileInformationByHandle(handle_of(file), rename_info_ex, rename, static_cast<DWORD>(size)))
        return ERROR_SUCCESS;
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_CALL_NOT_IMPLEMENTED)
        return ERROR_NOT_SUPPORTED;
    return error;
}

}  // namespace

std::string kind_text(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found: return win32::system_text(ERROR_FILE_NOT_FOUND);
        case ErrorKind::access_denied: return win32::system_text(ERROR_ACCESS_DENIED);
        case ErrorKind::no_space: return win32::system_text(ERROR_DISK_FULL);
        case ErrorKind::exists: return win32::system_text(ERROR_FILE_EXISTS);
        case ErrorKind::not_empty: return win32::system_text(ERROR_DIR_NOT_EMPTY);
        case ErrorKind::other: break;
    }
    return win32::system_text(ERROR_IO_DEVICE);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::CloseHandle(handle_of(descriptor_));
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

File::~File() {
    // A close failure here comes after a failure already answered, or after reading only.
    if (descriptor_ >= 0) ::CloseHandle(handle_of(descriptor_));
}

OsResult<std::size_t> File::read_some(std::span<unsigned char> buffer) {
    DWORD got = 0;
    if (::ReadFile(handle_of(descriptor_), buffer.data(), part_of(buffer.size()), &got, nullptr))
        return std::size_t{got};
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return std::size_t{0};
    return os_error(error);
}

OsResult<bool> File::read_exactly_at(std::span<unsigned char> buffer, std::uint64_t offset) {
    const HANDLE file = handle_of(descriptor_);
    const KeptPosition kept(file);
    while (!buffer.empty()) {
        OVERLAPPED at = at_offset(offset);
        DWORD got = 0;
        if (!::ReadFile(file, buffer.data(), part_of(buffer.size()), &got, &at)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) return false;  // at or past the end
            return os_error(error);
        }
        if (got == 0) return false;
        buffer = buffer.subspan(got);
        offset += got;
    }
    return true;
}

OsStatus File::write_all(std::span<const unsigned char> bytes) {
    const HANDLE file = handle_of(descriptor_);
    while (!bytes.empty()) {
        DWORD put = 0;
        if (!::WriteFile(file, bytes.data(), part_of(bytes.size()), &put, nullptr)) return last_error();
        if (put == 0) return os_error(ERROR_IO_DEVICE);  // never for a disk file; not to loop for ever
        bytes = bytes.subspan(put);
    }
    return {};
}

OsStatus File::write_all(std::string_view bytes) {
    return write_all(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

OsStatus File::write_all_at(std::span<const unsigned char> bytes, std::uint64_t offset) {
    const HANDLE file = handle_of(descriptor_);
    const KeptPosition kept(file);
    while (!bytes.empty()) {
        OVERLAPPED at = at_offset(offset);
        DWORD put = 0;
        if (!::WriteFile(file, bytes.data(), part_of(bytes.size()), &put, &at)) return last_error();
        if (put == 0) return os_error(ERROR_IO_DEVICE);
        bytes = bytes.subspan(put);
        offset += put;
    }
    return {};
}

OsResult<FileInfo> File::info() const { return info_of(handle_of(descriptor_)); }

OsStatus File::resize(std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle_of(descriptor_), FileEndOfFileInfo, &end, sizeof end)) return last_error();
    return {};
}

OsStatus File::set_permissions(unsigned mode) {
    // Windows keeps no permission bits. The one with a counterpart is the owner's write
    // permission: the read-only attribute.
    const HANDLE file = handle_of(descriptor_);
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) return last_error();
    const DWORD wanted = (mode & 0200) != 0 ? basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY}
                                            : basic.FileAttributes | FILE_ATTRIBUTE_READONLY;
    if (wanted == basic.FileAttributes) return {};
    FILE_BASIC_INFO change{};  // times of 0 are left as they are
    change.FileAttributes = wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(file, FileBasicInfo, &change, sizeof change)) return last_error();
    return {};
}

OsStatus File::sync() {
    if (!::FlushFileBuffers(handle_of(descriptor_))) return last_error();
    return {};
}

OsStatus File::close() {
    const int descriptor = std::exchange(descriptor_, -1);
    if (descriptor >= 0 && !::CloseHandle(handle_of(descriptor))) return last_error();
    return {};
}

OsResult<File> open_file(const std::filesystem::path& path, const OpenMode& mode) {
    // Every open may read the attributes, which File::info needs even for a file opened to write.
    const DWORD access = access_of(mode.access) | FILE_READ_ATTRIBUTES;
    DWORD flags = 0;
    // A folder opens for reading, as open(2) lets it; writing to one fails at the open.
    if (mode.access == Access::read) flags |= FILE_FLAG_BACKUP_SEMANTICS;
    if (!mode.follow_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    // never_block has nothing to do: no FIFO or device lives in a Windows folder. The handle is
    // not inheritable, so no started program gets it; permissions go through set_permissions.
    const std::wstring name = system_path(path);
    const HANDLE opened = ::CreateFileW(name.c_str(), access, share_all, nullptr, disposition_of(mode.create),
                                        FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return last_error();
    const bool existed = mode.create == Create::never || ::GetLastError() == ERROR_ALREADY_EXISTS;
    File file = win32::adopt_handle(opened);
    if (existed && !mode.follow_link) {
        auto tag = attributes_of(opened);
        if (!tag) return tag.failure();
        if (is_link(tag->FileAttributes, tag->ReparseTag)) {
            return os_error(ERROR_CANT_RESOLVE_FILENAME);  // refused, as O_NOFOLLOW refuses a link
        }
        if ((tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // Opened as the reparse point itself; its data comes through its filter, so it is
            // opened again through the handle, which names the same file.
            File again = win32::adopt_handle(
                ::ReOpenFile(opened, access, share_all, flags & ~DWORD{FILE_FLAG_OPEN_REPARSE_POINT}));
            if (!again.is_open()) return last_error();
            file = std::move(again);
        }
    }
    if (existed && mode.create == Create::truncate) {
        if (auto emptied = file.resize(0); !emptied) return emptied.failure();
    }
    return file;
}

OsResult<FileInfo> file_info(const std::filesystem::path& path) { return info_at_path(path, 0); }

OsResult<FileInfo> link_info(const std::filesystem::path& path) {
    return info_at_path(path, FILE_FLAG_OPEN_REPARSE_POINT);
}

OsResult<File> open_folder(const std::filesystem::path& path) {
    // Only the attributes: the folder is a root for look-ups, which need no right to list it.
    const std::wstring name = system_path(path);
    File folder = win32::adopt_handle(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, share_all,
                                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.is_open()) return last_error();
    auto tag = attributes_of(handle_of(folder));
    if (!tag) return tag.failure();
    if ((tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return os_error(ERROR_DIRECTORY);
    return folder;
}

OsResult<File> open_folder_at(const File& folder, const std::string& relative) {
    return open_below(folder, relative, FILE_DIRECTORY_FILE);
}

OsResult<FileInfo> file_info_at(const File& folder, const char* name) {
    auto opened = open_below(folder, name, 0);
    if (!opened) return opened.failure();
    return info_of(handle_of(*opened));
}

OsResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& path) {
    const std::wstring name = system_path(path);
    File folder =
        win32::adopt_handle(::CreateFileW(name.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                          share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.is_open()) return last_error();
    const HANDLE handle = handle_of(folder);
    auto tag = attributes_of(handle);
    if (!tag) return tag.failure();
    if ((tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return os_error(ERROR_DIRECTORY);

    constexpr std::size_t buffer_bytes = 64 * 1024;
    // 8-byte units: the records hold 64-bit fields.
    const auto buffer = std::make_unique<std::uint64_t[]>(buffer_bytes / sizeof(std::uint64_t));
    std::vector<FolderEntry> entries;
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
        if (!::GetFileInformationByHandleEx(handle, kind, buffer.get(), buffer_bytes)) {
            const DWORD error = ::GetLastError();
            // The first query of a folder with no names at all (a bare drive's root) finds none.
            if (error == ERROR_NO_MORE_FILES ||
                (error == ERROR_FILE_NOT_FOUND && kind == FileIdBothDirectoryRestartInfo))
                return entries;
            return os_error(error);
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.get());
        for (std::size_t at = 0;;) {
            const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
            const std::wstring_view entry(record->FileName, record->FileNameLength / sizeof(wchar_t));
            if (entry != L"." && entry != L"..") {
                FileType type = FileType::regular;
                // A reparse point's record carries its tag where the size of its extended attributes would be.
                if (is_link(record->FileAttributes, record->EaSize)) {
                    type = FileType::link;
                } else if ((record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    type = FileType::folder;
                }
                entries.push_back(FolderEntry{win32::narrow(entry), type});
            }
            if (record->NextEntryOffset == 0) break;
            at += record->NextEntryOffset;
        }
    }
}

OsStatus replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::wstring source = system_path(from);
    const std::wstring target = system_path(to);
    bool cleared = false;
    const auto rename = [&] {
        const DWORD renamed = rename_posix(source, target);
        if (renamed != ERROR_NOT_SUPPORTED) return renamed;
        // MOVEFILE_WRITE_THROUGH matters only for a move across volumes, which this never asks for.
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return DWORD{ERROR_SUCCESS};
        return ::GetLastError();
    };
    return status_of(win32::with_retries([&]() -> DWORD {
        const DWORD error = rename();
        if (error == ERROR_ACCESS_DENIED && !cleared && clear_read_only(target)) {
            cleared = true;
            return rename();
        }
        return error;
    }));
}

OsStatus remove_file(const std::filesystem::path& path) { return remove_file_named(system_path(path)); }

OsStatus remove_path(const std::filesystem::path& path) {
    const std::wstring name = system_path(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    // A link to a folder has the folder attribute too, and goes as a folder does.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return remove_folder_named(name);
    return remove_file_named(name);
}

OsStatus remove_empty_folder(const std::filesystem::path& path) { return remove_folder_named(system_path(path)); }

OsStatus make_folder(const std::filesystem::path& path) {
    if (!::CreateDirectoryW(system_path(path).c_str(), nullptr)) return last_error();
    return {};
}

OsStatus copy_contents(File& from, File& to) {
    // Windows has no copy between two open files; large reads keep the calls few.
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(copy_block_size);
    for (;;) {
        auto got = from.read_some(std::span(buffer.get(), copy_block_size));
        if (!got) return got.failure();
        if (*got == 0) return {};
        if (auto put = to.write_all(std::span<const unsigned char>(buffer.get(), *got)); !put) return put;
    }
}

OsResult<bool> copy_range(File& from, std::uint64_t from_offset, File& to, std::uint64_t to_offset,
                          std::uint64_t length, RangeCopy& copy) {
    // Block sharing (FSCTL_DUPLICATE_EXTENTS_TO_FILE) exists on ReFS only, and NTFS has no
    // copy between two open files: the plain copy everywhere.
    return copy_range_plainly(from, from_offset, to, to_offset, length, copy);
}

OsResult<Temporary> create_temporary(const std::filesystem::path& path, TemporaryName name) {
    if (name == TemporaryName::fixed) {
        std::filesystem::path temporary = path;
        temporary += ".tmp";
        auto opened = open_file(temporary, {Access::write, Create::truncate});
        if (!opened) return opened.failure();
        return Temporary{std::move(opened).value(), std::move(temporary)};
    }
    // Made exclusively under a new random name until one is free, as mkstemp does; readable by
    // everyone already, as a new file is on Windows.
    std::wstring unique = L"." + path.filename().native() + L".";
    const std::size_t start = unique.size();
    for (int attempt = 0;; ++attempt) {
        unique.resize(start);
        unique += random_suffix();
        std::filesystem::path temporary = path.parent_path() / unique;
        auto opened = open_file(temporary, {Access::write, Create::exclusive});
        if (opened) return Temporary{std::move(opened).value(), std::move(temporary)};
        if (opened.kind() != ErrorKind::exists || attempt == 99) return opened.failure();
    }
}

}  // namespace brelix::app::platform
