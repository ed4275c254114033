#include "platform/win32_text.hpp"

#include "platform/archive.hpp"
#include "platform/platform.hpp"

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace brelix::app::platform {

namespace {

using win32::Handle;
using win32::narrow;
using win32::system_path;
using win32::system_text;
using win32::widen;

Error last_failure() { return fail(system_text(::GetLastError())); }

}  // namespace

std::optional<std::filesystem::path> current_exe() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return std::nullopt;
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(std::move(name));
        }
        // Cut short: the name fills the buffer. No path is longer than 32,767 characters.
        if (name.size() > 32768) return std::nullopt;
        name.resize(name.size() * 2);
    }
}

std::vector<std::string> console_arguments(int, char**) {
    // The C runtime's argv is in the console's code page and loses what it cannot show; the
    // system's own command line is UTF-16, split here by the rules every program uses.
    ::SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (words == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(win32::narrow(words[i]));
    ::LocalFree(words);
    return arguments;
}

void use_large_heap_pages(std::size_t, std::size_t) {
    // Nothing on Windows: large pages need the "Lock pages in memory" privilege, which a player's
    // account does not hold.
}

namespace {

std::atomic<bool>* interrupt_flag = nullptr;  // set once, before the handler can run

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (interrupt_flag->exchange(true)) ::ExitProcess(130);
    return TRUE;
}

}  // namespace

void stop_on_interrupt(std::atomic<bool>& stop) {
    interrupt_flag = &stop;
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool error_output_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::string error_text(int error_number) {
    char buffer[256] = {};
    if (::strerror_s(buffer, sizeof buffer, error_number) != 0) return "error " + std::to_string(error_number);
    return buffer;
}

Result<DiskSpace> disk_space(const std::filesystem::path& path) {
    std::wstring folder = system_path(path);
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_failure();
    // Both calls take a folder, a share's with its closing backslash: a file's room is its folder's.
    if (const auto slash = folder.find_last_of(L'\\');
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && slash != std::wstring::npos)
        folder.erase(slash);
    if (!folder.ends_with(L'\\')) folder += L'\\';
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return last_failure();

    // The cluster size is asked of the volume's root (or mount point), as GetDiskFreeSpaceW wants.
    DiskSpace space{available.QuadPart, 4096};  // NTFS's usual cluster, should the volume not say
    std::wstring root(folder.size() + 1, L'\0');
    if (::GetVolumePathNameW(folder.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
        root.resize(std::wcslen(root.c_str()));
        DWORD sectors_per_cluster = 0;
        DWORD bytes_per_sector = 0;
        DWORD free_clusters = 0;
        DWORD clusters = 0;
        if (::GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters) &&
            sectors_per_cluster != 0 && bytes_per_sector != 0) {
            space.block_size = std::uint64_t{sectors_per_cluster} * bytes_per_sector;
        }
    }
    return space;
}

Status make_owner_executable(const std::filesystem::path& program) {
    // Windows runs a file by its name's extension and keeps no execute bit: only its presence counts.
    if (::GetFileAttributesW(system_path(program).c_str()) == INVALID_FILE_ATTRIBUTES) return last_failure();
    return {};
}

Status copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Of the permissions only the owner's write has a counterpart, the read-only attribute; the
    // new build must stay replaceable, so it never takes that over.
    if (::GetFileAttributesW(system_path(from).c_str()) == INVALID_FILE_ATTRIBUTES) return last_failure();
    const std::wstring target = system_path(to);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_failure();
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return {};
    const DWORD cleared = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (!::SetFileAttributesW(target.c_str(), cleared != 0 ? cleared : FILE_ATTRIBUTE_NORMAL)) return last_failure();
    return {};
}

namespace {

// One word of a command line, quoted so that CommandLineToArgvW (and the C runtime's parser) gives
// it back unchanged: backslashes are literal except before a quote, where they are doubled and the
// quote escaped; those ending the word are doubled before the closing quote.
void append_word(std::wstring& line, std::wstring_view word) {
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += word;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line(const Launch& launch) {
    // The program's name is read up to the next quote, without escapes; a file name holds no quote.
    std::wstring program = launch.program.native();
    std::replace(program.begin(), program.end(), L'/', L'\\');
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& argument : launch.arguments) {
        line += L' ';
        append_word(line, widen(argument));
    }
    return line;
}

// The name in "NAME=value"; the hidden per-drive variables ("=C:=C:\Games") begin with '='.
std::wstring_view variable_name(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

bool same_variable(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The environment of a child: this process's, with `overrides` replacing or adding variables
// (names match without regard to case, as Windows names do), sorted by name without regard to case
// as Windows wants the block, each entry ended by a NUL and the block by one more.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::wstring> entries;
    if (wchar_t* current = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1)
            entries.emplace_back(entry);
        ::FreeEnvironmentStringsW(current);
    }
    for (const auto& [name, value] : overrides) {
        std::wstring entry = widen(name);
        std::erase_if(entries, [&](const std::wstring& held) { return same_variable(variable_name(held), entry); });
        entry += L'=';
        entry += widen(value);
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view x = variable_name(a);
        const std::wstring_view y = variable_name(b);
        return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()),
                                      TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// The standard handles a child gets: inheritable copies of this process's own, or NUL for output
// and errors when it is quiet. Only these are inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so a
// socket or file another thread made inheritable never reaches the child.
class ChildHandles {
public:
    Status prepare(bool quiet, const std::filesystem::path& output_file) {
        HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
        HANDLE errors = ::GetStdHandle(STD_ERROR_HANDLE);
        if (!quiet && !output_file.empty()) {
            // Appended to, shared with every other reader and writer, and renamed by a rotation
            // only once the program has let it go.
            SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
            nul_ = Handle(::CreateFileW(system_path(output_file).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!nul_) return last_failure();
            output = errors = nul_.get();
        } else if (quiet) {
            SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
            nul_ = Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inherited, OPEN_EXISTING, 0, nullptr));
            if (!nul_) return last_failure();
            output = errors = nul_.get();
        }
        const HANDLE wanted[] = {::GetStdHandle(STD_INPUT_HANDLE), output, errors};
        for (std::size_t i = 0; i < 3; ++i) {
            HANDLE given = wanted[i];
            if (given == nullptr || given == INVALID_HANDLE_VALUE) continue;  // none: a window's process
            if (given != nul_.get()) {
                HANDLE copy = nullptr;
                if (!::DuplicateHandle(::GetCurrentProcess(), given, ::GetCurrentProcess(), &copy, 0, TRUE,
                                       DUPLICATE_SAME_ACCESS))
                    continue;
                copies_.emplace_back(copy);
                given = copy;
            }
            standard_[i] = given;
            if (std::find(inherited_.begin(), inherited_.end(), given) == inherited_.end()) inherited_.push_back(given);
        }
        return {};
    }

    // Fills the start-up record; false when nothing is to be inherited.
    bool apply(STARTUPINFOEXW& startup) {
        if (inherited_.empty()) return false;
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = standard_[0];
        startup.StartupInfo.hStdOutput = standard_[1];
        startup.StartupInfo.hStdError = standard_[2];
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        list_storage_ = std::make_unique<unsigned char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage_.get());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            list_storage_.reset();
            return true;  // every inheritable handle goes along; the launcher makes none itself
        }
        list_ = list;
        if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_.data(),
                                        inherited_.size() * sizeof(HANDLE), nullptr, nullptr))
            startup.lpAttributeList = list;
        return true;
    }

    ChildHandles() = default;
    ChildHandles(const ChildHandles&) = delete;
    ChildHandles& operator=(const ChildHandles&) = delete;
    ~ChildHandles() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }

private:
    Handle nul_;  // NUL, or the output file
    std::vector<Handle> copies_;
    HANDLE standard_[3] = {nullptr, nullptr, nullptr};
    std::vector<HANDLE> inherited_;
    std::unique_ptr<unsigned char[]> list_storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Child {
    Handle process;
    Handle thread;
};

Result<Child> start(const Launch& launch, DWORD extra_flags = 0) {
    // posix_spawn finds a relative program from the working folder it changes to first.
    const std::filesystem::path program = launch.program.is_relative() && !launch.working_dir.empty()
                                              ? launch.working_dir / launch.program
                                              : launch.program;
    const std::wstring application = system_path(program);
    std::wstring line = command_line(launch);
    std::wstring environment = environment_block(launch.environment);
    const std::wstring folder = launch.working_dir.empty() ? std::wstring() : system_path(launch.working_dir);

    ChildHandles handles;
    if (auto prepared = handles.prepare(launch.quiet, launch.output); !prepared) return fail(prepared.error());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    const bool inherit = handles.apply(startup);

    // A child starts with the system's error mode, whatever this process set (the counterpart of
    // signal dispositions); a quiet one, whose output goes nowhere, opens no console window.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_DEFAULT_ERROR_MODE | extra_flags;
    if (launch.quiet) flags |= CREATE_NO_WINDOW;
    if (startup.lpAttributeList != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, flags,
                          environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo,
                          &started))
        return last_failure();
    return Child{Handle(started.hProcess), Handle(started.hThread)};
}

Result<int> exit_code(const Handle& process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return last_failure();
    return static_cast<int>(code);  // an NTSTATUS of a crash (0xC0000005) comes out negative
}

}  // namespace

Status spawn(const Launch& launch) {
    // Nothing to reap on Windows: dropping the handles is all.
    auto child = start(launch);
    if (!child) return fail(child.error());
    return {};
}

Result<int> spawn_and_wait(const Launch& launch) {
    auto child = start(launch);
    if (!child) return fail(child.error());
    if (::WaitForSingleObject(child->process.get(), INFINITE) == WAIT_FAILED) return last_failure();
    return exit_code(child->process);
}

Result<std::optional<int>> spawn_and_wait_for(const Launch& launch, std::chrono::milliseconds limit) {
    // The counterpart of a process group: a job holds the program and whatever it starts, so all of
    // them can be stopped at once. Killed on closing too, so a launcher that dies while it waits
    // takes them along.
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return last_failure();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return last_failure();

    // Suspended until it is in the job, so nothing it starts can escape it.
    auto child = start(launch, CREATE_SUSPENDED);
    if (!child) return fail(child.error());
    if (!::AssignProcessToJobObject(job.get(), child->process.get())) {
        const Error failure = last_failure();
        ::TerminateProcess(child->process.get(), 1);
        return failure;
    }
    if (::ResumeThread(child->thread.get()) == static_cast<DWORD>(-1)) {
        const Error failure = last_failure();
        ::TerminateJobObject(job.get(), 1);
        return failure;
    }

    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const DWORD wait = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
        const DWORD waited = ::WaitForSingleObject(child->process.get(), wait);
        if (waited == WAIT_OBJECT_0) {
            auto code = exit_code(child->process);
            if (!code) return fail(code.error());
            // Ended in time: what it left running goes on, as a process group's members do.
            limits.BasicLimitInformation.LimitFlags = 0;
            ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
            return std::optional<int>(*code);
        }
        if (waited == WAIT_FAILED) {
            const Error failure = last_failure();
            ::TerminateJobObject(job.get(), 1);
            return failure;
        }
        if (std::chrono::steady_clock::now() >= until) break;
    }
    ::TerminateJobObject(job.get(), 1);  // the whole job: a runner's own children too
    ::WaitForSingleObject(child->process.get(), 5000);
    return std::optional<int>();
}

bool windows_programs_need_runner() { return false; }

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

std::vector<std::string> programs_with_environment(std::string_view, std::string_view) { return {}; }

std::string_view archive_extension() { return ".zip"; }

Result<std::string> archive_bytes(const std::vector<ArchiveEntry>& entries,
                                  std::chrono::system_clock::time_point when) {
    return zip_archive(entries, when);
}

namespace {

std::optional<std::wstring> environment_variable(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);  // an empty variable answers 0 too, and may leave the error as it was
        const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        const bool fitted = length < value.size();
        value.resize(length);  // without the NUL when it fitted, with it when more room is needed
        if (fitted) return value;
    }
}

// The ";"-separated entries of a list, each without the quotes that may guard a ';' in it; the
// empty ones left out.
std::vector<std::wstring> list_entries(std::wstring_view list) {
    std::vector<std::wstring> entries;
    std::wstring entry;
    bool quoted = false;
    for (const wchar_t c : list) {
        if (c == L'"') {
            quoted = !quoted;
        } else if (c == L';' && !quoted) {
            if (!entry.empty()) entries.push_back(std::move(entry));
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (!entry.empty()) entries.push_back(std::move(entry));
    return entries;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
    const auto path = environment_variable(L"PATH");
    if (!path) return std::nullopt;
    const std::wstring program = widen(name);
    // A name without an extension is tried with each of PATHEXT's, as the command prompt does.
    std::vector<std::wstring> extensions{std::wstring()};
    if (!std::filesystem::path(program).has_extension()) {
        const auto listed = environment_variable(L"PATHEXT");
        extensions = list_entries(listed && !listed->empty() ? *listed : L".COM;.EXE;.BAT;.CMD");
    }
    for (const auto& folder : list_entries(*path)) {
        for (const auto& extension : extensions) {
            std::filesystem::path candidate = std::filesystem::path(folder) / (program + extension);
            const DWORD attributes = ::GetFileAttributesW(system_path(candidate).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
        }
    }
    return std::nullopt;
}

namespace {

// A byte-range lock takes a file: NTFS refuses one on a folder. A folder's lock is therefore a
// hidden file inside it, made on first use and kept.
constexpr wchar_t folder_lock_name[] = L".folder.lock";

// Read access is enough for a lock, and lets a lock file made by another user serve too. Not
// shared for deletion, unlike every other file: a lock file removed and made again while held
// would let a second holder in.
File open_lock_file(const std::filesystem::path& path, DWORD disposition, DWORD attributes) {
    return win32::adopt_handle(::CreateFileW(system_path(path).c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, attributes,
                                             nullptr));
}

// Every holder locks the same first byte; beyond the end of the file, as Windows allows.
bool try_lock(const File& file, DWORD flags) {
    OVERLAPPED at{};
    return ::LockFileEx(win32::handle_of(file), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

}  // namespace

std::optional<FolderLock> try_lock_folder(const std::filesystem::path& folder) {
    File opened = open_lock_file(folder / folder_lock_name, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
    if (!opened.is_open()) return FolderLock{};
    if (!try_lock(opened, LOCKFILE_EXCLUSIVE_LOCK)) {
        if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::nullopt;
        return FolderLock{};
    }
    return FolderLock{std::move(opened)};
}

bool folder_locked(const std::filesystem::path& folder) {
    // No lock file: nobody ever locked the folder.
    File opened = open_lock_file(folder / folder_lock_name, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!opened.is_open()) return false;
    // A shared lock is refused only while someone holds the exclusive one, and holds back nobody
    // but a long command starting at this very instant, which tries again (take_busy). Closing
    // the file drops it.
    return !try_lock(opened, 0) && ::GetLastError() == ERROR_LOCK_VIOLATION;
}

FileLock lock_file(const std::filesystem::path& file, std::chrono::milliseconds patience) {
    File opened = open_lock_file(file, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (!opened.is_open()) return FileLock{};
    // LockFileEx cannot wait with a limit: poll, briefly at first, since the holder's work is short.
    const auto until = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::milliseconds(1);
    while (!try_lock(opened, LOCKFILE_EXCLUSIVE_LOCK)) {
        if (::GetLastError() != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= until) return FileLock{};
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(8));
    }
    return FileLock{std::move(opened)};
}

std::vector<std::filesystem::path> user_homes() {
    std::vector<std::filesystem::path> homes;
    if (auto profile = environment_variable(L"USERPROFILE"); profile && !profile->empty()) homes.emplace_back(*profile);
    return homes;
}

std::vector<std::string> user_names() {
    std::vector<std::string> names;
    std::wstring name(257, L'\0');
    DWORD length = static_cast<DWORD>(name.size());
    if (::GetUserNameW(name.data(), &length) && length > 1) {
        name.resize(length - 1);  // without its NUL
        names.push_back(narrow(name));
    }
    if (auto variable = environment_variable(L"USERNAME"); variable && !variable->empty()) {
        std::string text = narrow(*variable);
        if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(std::move(text));
    }
    return names;
}

std::string system_description() {
    // RtlGetVersion tells the real version, where GetVersionEx answers what the manifest asks for.
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto get_version =
        ntdll != nullptr
            ? reinterpret_cast<GetVersion>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlGetVersion")))
            : nullptr;
    std::string text = "Windows";
    if (get_version != nullptr && get_version(&version) == 0)
        text += " " + std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
                " build " + std::to_string(version.dwBuildNumber);
    using WineVersion = const char*(__cdecl*)();
    const auto wine_version =
        ntdll != nullptr
            ? reinterpret_cast<WineVersion>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "wine_get_version")))
            : nullptr;
    if (wine_version != nullptr) text += std::string(" (Wine ") + wine_version() + ")";
    return text;
}

std::string graphics_description() {
    std::string text;
    DISPLAY_DEVICEW device{};
    device.cb = sizeof device;
    for (DWORD index = 0; ::EnumDisplayDevicesW(nullptr, index, &device, 0); ++index) {
        if ((device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0)
            text += narrow(device.DeviceName) + ": " + narrow(device.DeviceString) + "\n";
        device.cb = sizeof device;
    }
    return text;
}

}  // namespace brelix::app::platform
