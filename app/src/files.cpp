#include "files.hpp"

#include "platform/platform.hpp"

#include <cerrno>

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

FileTime modified_time_ns(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return 0;
    return static_cast<FileTime>(info.st_mtim.tv_sec) * 1'000'000'000u +
           static_cast<FileTime>(info.st_mtim.tv_nsec);
}

}  // namespace brelix::app
