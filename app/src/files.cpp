#include "files.hpp"

#include "platform/platform.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brelix::app {

namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(platform::error_text(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return fail(platform::error_text(errno));
    if (S_ISDIR(info.st_mode)) return fail(platform::error_text(EISDIR));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(platform::error_text(errno));
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        Descriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (file.fd < 0) return fail(platform::error_text(errno));
        while (!bytes.empty()) {
            ssize_t put = ::write(file.fd, bytes.data(), bytes.size());
            if (put < 0) {
                if (errno == EINTR) continue;
                return fail(platform::error_text(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
    }
    return platform::replace_file(temporary, path);
}

Result<int> create_fresh_file(const std::filesystem::path& path) {
    // A plain file already there is emptied in place; anything else (a link, a FIFO, a file with a
    // second name) is removed first, so that nothing outside the folder is written through.
    if (auto existing = open_plain_file(path, O_WRONLY)) {
        Descriptor file{*existing};
        if (::ftruncate(file.fd, 0) != 0) return fail(platform::error_text(errno));
        return std::exchange(file.fd, -1);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(platform::error_text(errno));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return fail(platform::error_text(errno));
    return fd;
}

Result<int> open_plain_file(const std::filesystem::path& path, int flags) {
    Descriptor file{::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return fail(platform::error_text(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return fail(platform::error_text(errno));
    if (!S_ISREG(info.st_mode) || info.st_nlink > 1) return fail("not a regular file");
    return std::exchange(file.fd, -1);
}

void remove_unless_plain_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return;
    if (S_ISREG(info.st_mode) && info.st_nlink <= 1) return;
    ::unlink(path.c_str());  // a refusal shows in the open that follows
}

Status copy_to_fresh_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto source = open_plain_file(from, O_RDONLY);
    if (!source) return fail(source.error());
    Descriptor in{*source};
    auto target = create_fresh_file(to);
    if (!target) return fail(target.error());
    Descriptor out{*target};
    for (;;) {
        // Within one file system the kernel copies without passing the bytes through here.
        const ssize_t copied = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
        if (copied > 0) continue;
        if (copied == 0) break;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
            return fail(platform::error_text(errno));
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail(platform::error_text(errno));
            if (got == 0) break;
            std::string_view rest(buffer, static_cast<std::size_t>(got));
            while (!rest.empty()) {
                const ssize_t put = ::write(out.fd, rest.data(), rest.size());
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) return fail(platform::error_text(errno));
                rest.remove_prefix(static_cast<std::size_t>(put));
            }
        }
        break;
    }
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) return fail(platform::error_text(errno));
    return {};
}

FileTime modified_time_ns(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return 0;
    return static_cast<FileTime>(info.st_mtim.tv_sec) * 1'000'000'000u + static_cast<FileTime>(info.st_mtim.tv_nsec);
}

}  // namespace brelix::app
