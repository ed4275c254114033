#pragma once
// Small file and folder helpers the tests share.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelix::test {

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating its folders; throws std::runtime_error when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The file's bytes, or "<" + the system's text + ">" when it cannot be read, so a comparison
// that fails says why.
std::string file_text(const std::filesystem::path& path);

// Distinct, incompressible-looking bytes of a given size; the same seed gives the same bytes.
std::string pseudo_random_bytes(std::size_t size, unsigned seed);

// Sets or clears the immutable mark, which refuses changes even to root (EPERM). False when this
// machine cannot (no root, or a file system without the mark).
bool set_immutable(const std::filesystem::path& path, bool on);

// Marks a file immutable and lifts the mark again however the test ends.
class Immutable {
public:
    explicit Immutable(const std::filesystem::path& path) : path_(path) { ok_ = set_immutable(path_, true); }
    ~Immutable() { release(); }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool ok() const { return ok_; }
    void release() {
        if (ok_) set_immutable(path_, false);
        ok_ = false;
    }

private:
    std::filesystem::path path_;
    bool ok_ = false;
};

// An XFS image with block sharing, made beside `folder` and loop-mounted on it, or why it cannot
// be made here (needs root, loop devices and mkfs.xfs). Unmounted and removed at the end.
class SharingDisk {
public:
    explicit SharingDisk(const std::filesystem::path& folder);
    ~SharingDisk();
    SharingDisk(const SharingDisk&) = delete;
    SharingDisk& operator=(const SharingDisk&) = delete;
    const std::string& why_not() const { return why_not_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path image_;
    std::string why_not_;
};

}  // namespace brelix::test
