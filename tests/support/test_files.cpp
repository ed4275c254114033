/*
 * Gives tests temporary folders, whole-file reads and writes, repeatable bytes and a mounted XFS
 * disk. The two classes tie what they make to their own lifetime, and their destructors drop
 * removal errors instead of throwing. Failed set-up or writing throws, while a failed read or
 * mount comes back as text for the test to show.
 */
#include "test_files.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/file.hpp"

#include <random>

namespace brelix::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // Made exclusively under a random name, as mkdtemp does, on either system.
    std::random_device seed;
    std::mt19937_64 random(seed());
    // Only a name that is already taken leads to another try; any other failure throws at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = fs::temp_directory_path() / ("brelix-test-" + std::to_string(random() % 1'000'000'000'000));
        auto made = app::platform::make_folder(path_);
        if (made) return;
        if (made.kind() != app::platform::ErrorKind::exists)
            throw std::runtime_error("cannot create a temporary folder: " + made.error());
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so an error that shows only then, such as a full disk, is seen
    // by the check below.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<" + std::string(std::strerror(errno)) + ">";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pseudo_random_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        // Unsigned arithmetic wraps at 32 bits. The top byte is used because the low bits of such
        // a generator repeat after short periods. Seed 0 starts at 1, steps to 1103527590 and
        // gives 0x41.
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

SharingDisk::SharingDisk(const fs::path& folder) : folder_(folder), image_(folder.string() + ".img") {
    fs::create_directories(folder_);
    // XFS takes 300 MiB at the least; the image stays sparse but for what the tests write.
    const std::string make = "truncate -s 320M '" + image_.string() + "' && mkfs.xfs -q -m reflink=1 '" +
                             image_.string() + "' >/dev/null 2>&1 && mount -o loop '" + image_.string() + "' '" +
                             folder_.string() + "' >/dev/null 2>&1";
    // The steps are joined by &&, so the first failure sets the reason; an empty reason means
    // mounted, which the destructor relies on.
    if (std::system(make.c_str()) != 0) why_not_ = "cannot make and mount an XFS image here (root, loop, xfsprogs)";
}

SharingDisk::~SharingDisk() {
    if (why_not_.empty()) (void)std::system(("umount '" + folder_.string() + "'").c_str());
    std::error_code ignored;  // a leftover image in the temporary folder harms nothing
    fs::remove(image_, ignored);
}

}  // namespace brelix::test
