#include "store.hpp"

#include <brelix/chunks.hpp>
#include <brelix/digest.hpp>
#include <brelix/encoding.hpp>
#include <brelix/manifest.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brelix::publish {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t read_size = 1 << 20;

Error os_failure(const fs::path& path, int error) {
    return fail(path.string() + ": " + std::system_category().message(error));
}

struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    // The close that follows writing: its failure means the data may not have reached the disk.
    int close() {
        const int result = ::close(fd);
        fd = -1;
        return result;
    }
};

// Reads up to `size` bytes, retrying after signals; 0 at the end, -1 with errno on failure.
ssize_t read_some(int fd, unsigned char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

bool write_all(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Creates a temporary file beside `path` under a name no other writer uses.
Result<fs::path> open_temporary_beside(const fs::path& path, FileDescriptor& file) {
    std::string name = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    file.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (file.fd < 0) return os_failure(path, errno);
    // Objects and manifests are served to everyone; mkostemp's 0600 would hide them.
    if (::fchmod(file.fd, 0644) != 0) {
        const int error = errno;
        ::unlink(name.c_str());
        return os_failure(path, error);
    }
    return fs::path(name);
}

// Streams an open file through SHA-256. Fails with the system's text alone.
Result<Content> hash_stream(int fd, Progress* progress) {
    std::vector<unsigned char> buffer(read_size);
    common::Sha256 state;
    Content content;
    for (;;) {
        const ssize_t got = read_some(fd, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) return fail(std::system_category().message(errno));
        state.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
        content.s += static_cast<std::uint64_t>(got);
        if (progress) progress->bytes += static_cast<std::uint64_t>(got);
    }
    content.h = state.finish_hex();
    return content;
}

// Finishes a temporary file written through `file` and renames it to `path`; on failure the
// temporary file is removed (ignoring that removal's own failure: nothing names it).
Status commit_temporary(FileDescriptor& file, const fs::path& temporary, const fs::path& path) {
    int error = 0;
    if (::fsync(file.fd) != 0) error = errno;
    if (file.close() != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return os_failure(path, error);
    }
    return {};
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return os_failure(path, errno);
    std::string bytes;
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = read_some(file.fd, buffer.data(), buffer.size());
        if (got == 0) return bytes;
        if (got < 0) return os_failure(path, errno);
        bytes.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
    }
}

Status write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.fd < 0) return os_failure(path, errno);
    // The umask may only narrow the mode; make it exactly what was asked.
    if (::fchmod(file.fd, mode) != 0 ||
        !write_all(file.fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ||
        ::fsync(file.fd) != 0 || file.close() != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return os_failure(path, error);
    }
    return {};
}

Status replace_file(const fs::path& path, std::string_view bytes) {
    FileDescriptor file;
    auto opened = open_temporary_beside(path, file);
    if (!opened) return fail(opened.error());
    const fs::path& temporary = *opened;
    if (!write_all(file.fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return os_failure(path, error);
    }
    return commit_temporary(file, temporary, path);
}

Result<Content> hash_file(const fs::path& path, Progress* progress) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return os_failure(path, errno);
    auto content = hash_stream(file.fd, progress);
    if (!content) return fail(path.string() + ": " + content.error());
    return content;
}

Result<Stored> put_object(const fs::path& store, const fs::path& source, const Content& content) {
    const fs::path object = store / common::object_path(content.h);
    struct stat info {};
    if (::stat(object.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) == content.s) {
        auto present = hash_file(object);
        if (present && present->h == content.h) return Stored::present;
    }

    std::error_code error;
    fs::create_directories(object.parent_path(), error);
    if (error) return fail(object.parent_path().string() + ": " + error.message());

    FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.fd < 0) return os_failure(source, errno);
    FileDescriptor output;
    auto opened = open_temporary_beside(object, output);
    if (!opened) return fail(opened.error());
    const fs::path& temporary = *opened;

    // The copy is hashed again as it goes: a source changed since it was hashed must not be
    // published under the old digest.
    std::vector<unsigned char> buffer(read_size);
    common::Sha256 state;
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t got = read_some(input.fd, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0 || !write_all(output.fd, buffer.data(), static_cast<std::size_t>(got))) {
            const int code = errno;
            ::unlink(temporary.c_str());
            return got < 0 ? os_failure(source, code) : os_failure(object, code);
        }
        state.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
        copied += static_cast<std::uint64_t>(got);
    }
    if (copied != content.s || state.finish_hex() != content.h) {
        ::unlink(temporary.c_str());
        return fail(source.string() + ": changed while it was published");
    }
    if (auto committed = commit_temporary(output, temporary, object); !committed) return fail(committed.error());
    return Stored::written;
}

Status check_object(const fs::path& store, const Content& content) {
    const std::string name = common::object_path(content.h);
    FileDescriptor file(::open((store / name).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0) return fail(name + ": " + std::system_category().message(errno));
    if (!S_ISREG(info.st_mode)) return fail(name + ": not a file");
    if (static_cast<std::uint64_t>(info.st_size) != content.s) {
        return fail(name + ": " + std::to_string(info.st_size) + " bytes, expected " + std::to_string(content.s));
    }
    auto found = hash_stream(file.fd, nullptr);
    if (!found) return fail(name + ": " + found.error());
    if (found->h != content.h) return fail(name + ": digest does not match");
    return {};
}

namespace {

fs::path chunk_index_path(const fs::path& store, const Content& content) {
    return store / (common::object_path(content.h) + std::string(common::chunk_index_suffix));
}

// The index the publisher writes for the object in the store.
Result<std::string> expected_chunk_index(const fs::path& store, const Content& content) {
    const fs::path object = store / common::object_path(content.h);
    auto raw = common::decode_hex(content.h);
    if (!raw || raw->size() != 32) return fail(object.string() + ": not a digest");
    common::Sha256Digest digest{};
    std::copy(raw->begin(), raw->end(), digest.begin());
    auto index = common::index_file(object, digest);
    if (!index) return fail(object.string() + ": " + index.error());
    return common::write_chunk_index(*index);
}

}  // namespace

Result<bool> put_chunk_index(const fs::path& store, const Content& content) {
    if (content.s < common::chunk_index_threshold) return false;
    const fs::path path = chunk_index_path(store, content);
    // Written once: an index already there that reads as this object's stays as it is.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) <= common::chunk_index_limit(content.s)) {
        auto present = read_whole_file(path);
        if (present && common::read_chunk_index(*present, content.s, content.h)) return false;
    }
    auto bytes = expected_chunk_index(store, content);
    if (!bytes) return fail(bytes.error());
    if (auto written = replace_file(path, *bytes); !written) return fail(written.error());
    return true;
}

Status check_chunk_index(const fs::path& store, const Content& content) {
    const fs::path path = chunk_index_path(store, content);
    const std::string name = common::object_path(content.h) + std::string(common::chunk_index_suffix);
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0 && errno == ENOENT) return {};  // optional: launchers fetch such an object whole
    if (file.fd < 0) return fail(name + ": " + std::system_category().message(errno));
    auto present = read_whole_file(path);
    if (!present) return fail(name + ": " + present.error());
    auto expected = expected_chunk_index(store, content);
    if (!expected) return fail(expected.error());
    if (*present != *expected) return fail(name + ": does not match its object");
    return {};
}

Status run_on_all_cores(std::size_t count, const std::function<Status(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::size_t failed_index = count;
    std::string failure;
    auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            {
                std::lock_guard lock(failure_lock);
                if (i > failed_index) return;
            }
            Status status = [&]() -> Status {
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
    const std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), count);
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    pool.clear();
    if (failed_index < count) return fail(failure);
    return {};
}

}  // namespace brelix::publish
