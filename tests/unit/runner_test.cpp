// Which programs start through Wine: only what the file's first bytes say, never its name.

#include "runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using brelix::app::is_windows_program;

// An MZ header of `size` bytes whose e_lfanew is `pe_offset`, then `tail` placed at that offset.
std::string dos_header(std::uint32_t pe_offset, const std::string& tail, std::size_t size = 64) {
    std::string bytes(size, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // e_lfanew is four bytes at 0x3c, lowest first: 0x100 is stored as 00 01 00 00. The bound on
    // size skips the field in the 40-byte header, which ends before it.
    for (int i = 0; i < 4 && 0x3c + i < static_cast<int>(size); ++i) {
        bytes[static_cast<std::size_t>(0x3c + i)] = static_cast<char>((pe_offset >> (8 * i)) & 0xff);
    }
    // An empty tail leaves the size alone, so an offset of 4 GiB - 1 costs no memory.
    if (!tail.empty()) {
        // The larger size is kept: a signature at 0x30 ends at byte 52 and must not shorten the
        // 64-byte header. A gap is filled with x.
        bytes.resize(std::max<std::size_t>(bytes.size(), pe_offset + tail.size()), 'x');
        bytes.replace(pe_offset, tail.size(), tail);
    }
    return bytes;
}

// The length is given because a plain literal would end at the first zero, leaving just PE.
const std::string pe_signature("PE\0\0", 4);

TEST(WindowsProgram, TheHeaderDecidesNotTheName) {
    const fs::path folder = fs::temp_directory_path() / ("brelix-runner-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    struct Case {
        const char* name;
        std::string bytes;
        bool windows;
    };
    const Case cases[] = {
        {"PE right after the DOS header", dos_header(0x40, pe_signature + "rest of the header"), true},
        {"PE further on, a stub between", dos_header(0x100, pe_signature), true},
        {"PE signature overlapping the DOS header", dos_header(0x30, pe_signature), true},
        {"the file ends inside the signature", dos_header(0x40, "PE"), false},
        {"e_lfanew past the end", dos_header(0x400, ""), false},
        {"e_lfanew of 4 GiB - 1", dos_header(0xffffffff, ""), false},
        {"another signature (NE)", dos_header(0x40, std::string("NE\0\0", 4)), false},
        {"PE without its two zero bytes", dos_header(0x40, "PE!!"), false},
        {"MZ header cut short", dos_header(0x40, "", 40), false},
        {"ELF binary",
         std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7) +
             std::string(100, '\0'),
         false},
        {"shell script", "#!/bin/sh\necho MZ PE\n", false},
        {"empty file", "", false},
        {"lower-case mz", "mz" + dos_header(0x40, pe_signature).substr(2), false},
    };
    for (const Case& c : cases) {
        // Each case gets the same .exe name, so only the bytes can change the answer.
        const fs::path file = folder / "Brelix.exe";
        // The stream is a temporary and closes here, so the bytes are written out before the file
        // is read.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(is_windows_program(file), c.windows) << c.name;
    }
    // What cannot be read as a file is never a Windows program, and reading never blocks.
    EXPECT_FALSE(is_windows_program(folder / "missing.exe"));
    fs::create_directory(folder / "Folder.exe");
    EXPECT_FALSE(is_windows_program(folder / "Folder.exe"));
    // Opening a pipe for reading normally waits for a writer. None comes here, so a plain open
    // would hang the test.
    ASSERT_EQ(::mkfifo((folder / "Fifo.exe").c_str(), 0600), 0);
    EXPECT_FALSE(is_windows_program(folder / "Fifo.exe"));
    fs::remove_all(folder);
}

}  // namespace
