#pragma once
// What the Windows units of the platform layer share, and nothing outside this folder includes:
// UTF-8 and UTF-16, the one way a path is handed to the system, the system's error texts, and the
// handle a File keeps. Header-only, so the build names just the units that use it.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/file.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace brelix::app::platform::win32 {

// UTF-8 from the launcher to UTF-16 for the system; a byte that is no UTF-8 becomes U+FFFD.
inline std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// UTF-16 from the system to UTF-8 for the launcher; a lone surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length, nullptr,
                          nullptr);
    return bytes;
}

// The form in which every path goes to a system call. A full path from MAX_PATH - 12 characters on
// (the limit of CreateDirectoryW, the smallest) takes the \\?\ form, which the system passes on
// unparsed and without a length limit: it is therefore made absolute and turned to backslashes
// first, as the plain form would have been. Shorter paths stay in the plain form, which also
// suits CreateProcessW's program and working folder. A path already in the \\?\ or \\.\ form is
// the caller's exact wish and goes as it is.
inline std::wstring system_path(const std::filesystem::path& path) {
    const std::wstring& given = path.native();
    if (given.empty() || given.starts_with(L"\\\\?\\") || given.starts_with(L"\\\\.\\")) return given;
    std::wstring full(std::max<std::size_t>(given.size() + 16, MAX_PATH), L'\0');
    for (;;) {
        // GetFullPathNameW has no MAX_PATH limit; it resolves "." and "..", and "/" to "\".
        const DWORD length = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            std::wstring plain = given;
            for (wchar_t& c : plain) c = c == L'/' ? L'\\' : c;
            return plain;  // the call that follows reports what is wrong with it
        }
        const bool fitted = length < full.size();
        full.resize(length);
        if (fitted) break;
    }
    constexpr std::size_t plain_limit = MAX_PATH - 12;
    if (full.size() < plain_limit || full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    return L"\\\\?\\" + full;
}

// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers leave out.
constexpr DWORD error_disk_quota_exceeded = 1295;

// The kind a caller acts on; what is not listed is `other`.
inline ErrorKind kind_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ErrorKind::not_found;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE: return ErrorKind::access_denied;  // held or mapped by another program
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case error_disk_quota_exceeded: return ErrorKind::no_space;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return ErrorKind::exists;
        case ERROR_DIR_NOT_EMPTY: return ErrorKind::not_empty;
        default: return ErrorKind::other;
    }
}

// The system's own text for an error code, in English where the system has it (the launcher's
// other texts are English), as one line without the closing full stop.
inline std::string system_text(DWORD error) {
    constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
    wchar_t* message = nullptr;
    DWORD length = ::FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                    reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length == 0) {
        // A system without the English texts: its own language rather than none.
        length = ::FormatMessageW(flags, nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    }
    std::wstring text = length != 0 && message != nullptr ? std::wstring(message, length) : std::wstring();
    if (message != nullptr) ::LocalFree(message);
    while (!text.empty() &&
           (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    std::erase(text, L'\r');
    std::replace(text.begin(), text.end(), L'\n', L' ');  // some texts run over two lines
    if (text.empty()) return "system error " + std::to_string(error);
    return narrow(text);
}

inline OsError os_error(DWORD error) { return OsError{kind_of(error), system_text(error)}; }

// The error of the call that just failed, read at once, before another call can change it.
inline OsError last_error() { return os_error(::GetLastError()); }

// A File keeps its handle in its int: Windows keeps handles to 32 significant bits, so that 32- and
// 64-bit processes can pass them to each other, and a handle sign-extends back from them.
// INVALID_HANDLE_VALUE becomes -1, which File takes for nothing open.
inline HANDLE handle_of(int descriptor) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(descriptor)); }
inline HANDLE handle_of(const File& file) { return handle_of(file.descriptor()); }

inline File adopt_handle(HANDLE handle) {
    if (handle == nullptr) handle = INVALID_HANDLE_VALUE;
    return File::adopt(static_cast<int>(reinterpret_cast<std::intptr_t>(handle)));
}

// A handle that is not a file's (a process, a thread, a job, a listing), closed when dropped.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            if (handle_ != nullptr) ::CloseHandle(handle_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle_ != nullptr) ::CloseHandle(handle_);
    }

    [[nodiscard]] HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

// An antivirus scanner or the search indexer opens a file just written for a moment, without
// sharing it for deletion; a rename over it or its removal then fails with a sharing violation
// or access denied. replace_file and the removals (remove_file, remove_path, remove_empty_folder)
// go through here: five tries over about 200 ms. A file held for longer (the running game) still
// fails, with access_denied. `call` answers ERROR_SUCCESS or the error of its failure.
template <class Call>
DWORD with_retries(Call call) {
    constexpr int pauses_ms[] = {10, 25, 50, 100};
    DWORD error = call();
    for (const int pause : pauses_ms) {
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        error = call();
    }
    return error;
}

}  // namespace brelix::app::platform::win32
