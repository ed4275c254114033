/*
 * Builds tar and zip archives as byte strings in memory, without compressing and without touching
 * the disk. The tar path writes each entry as a 512-byte header, the contents and zero padding,
 * then closes with two zero blocks. The zip path makes one pass that fills two strings, the local
 * records and the central directory, and joins them at the end because the directory must follow
 * the entries it points at. The helpers encode numbers, dates and checksums and keep no state
 * between calls except a constant CRC table.
 */
#include "platform/archive.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace brelix::app::platform {

namespace {

constexpr std::size_t tar_block = 512;

// A number in octal, right-aligned in `width - 1` digits and a NUL, as ustar writes its fields.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
    // The zero padding fills the whole field: width 8 and value 0644 give "0000644" and a NUL.
    // Width 12 leaves 11 digits, enough for sizes below 8 GiB.
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// Zip fields are little-endian whatever the host's byte order; bits above the low 16 are dropped.
void put_u16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void put_u32(std::string& out, std::uint32_t value) {
    put_u16(out, value & 0xffff);
    put_u16(out, value >> 16);
}

std::uint32_t crc32_of(std::string_view bytes) {
    // Built at the first call and reused; C++ makes this initialisation thread-safe.
    static const auto table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
        return entries;
    }();
    // Starting from all ones makes leading zero bytes count; with the final inversion, empty input
    // gives 0.
    std::uint32_t crc = 0xffffffffu;
    for (const char byte : bytes) crc = table[(crc ^ static_cast<unsigned char>(byte)) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

// The MS-DOS date and time a zip entry carries (in UTC here: the bundle's names say UTC too).
std::pair<std::uint32_t, std::uint32_t> dos_date_time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day non-negative even before 1970.
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(when - day)};
    // The year is stored as an offset from 1980 and cannot be negative. For example, 2024-03-15
    // gives 44 << 9 | 3 << 5 | 15 = 22639.
    const int year = std::max(1980, static_cast<int>(date.year()));
    const std::uint32_t dos_date = static_cast<std::uint32_t>((year - 1980) << 9) |
                                   (static_cast<unsigned>(date.month()) << 5) | static_cast<unsigned>(date.day());
    // Seconds are halved to fit five bits, so odd ones round down: 13:45:30 gives 13 << 11 | 45 <<
    // 5 | 15 = 28079.
    const std::uint32_t dos_time = static_cast<std::uint32_t>(time.hours().count() << 11 | time.minutes().count() << 5 |
                                                              time.seconds().count() / 2);
    return {dos_date, dos_time};
}

}  // namespace

std::string tar_archive(const std::vector<ArchiveEntry>& entries, std::chrono::system_clock::time_point when) {
    std::string out;
    for (const auto& entry : entries) {
        std::array<char, tar_block> header{};
        // The zeroed header leaves byte 99 as the terminating NUL.
        std::memcpy(header.data(), entry.name.data(), std::min<std::size_t>(entry.name.size(), 99));
        put_octal(&header[100], 8, 0644);
        put_octal(&header[108], 8, 0);
        put_octal(&header[116], 8, 0);
        put_octal(&header[124], 12, entry.bytes.size());
        // A time before 1970 becomes 0, since a negative value would turn huge as unsigned.
        put_octal(&header[136], 12, static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_seconds(when))));
        header[156] = '0';
        // Six bytes, so the magic includes its NUL; the version after it has none.
        std::memcpy(&header[257], "ustar", 6);
        std::memcpy(&header[263], "00", 2);
        // The checksum counts its own field as spaces.
        std::memset(&header[148], ' ', 8);
        unsigned sum = 0;
        // Summed as unsigned bytes, because a plain char may be signed and a UTF-8 name would then
        // lower the sum.
        for (const char byte : header) sum += static_cast<unsigned char>(byte);
        // Must come after every other field is set. Six digits and a NUL fill bytes 148 to 154,
        // and the space goes in the last.
        std::snprintf(&header[148], 7, "%06o", sum);
        header[155] = ' ';
        out.append(header.data(), header.size());
        out += entry.bytes;
        // The outer remainder avoids a spare block: 1000 bytes get 24 of padding, 1024 get none.
        out.append((tar_block - entry.bytes.size() % tar_block) % tar_block, '\0');
    }
    out.append(2 * tar_block, '\0');  // the end of the archive
    return out;
}

std::string zip_archive(const std::vector<ArchiveEntry>& entries, std::chrono::system_clock::time_point when) {
    const auto [dos_date, dos_time] = dos_date_time(when);
    constexpr std::uint32_t utf8_names = 1u << 11;
    std::string out;
    std::string directory;
    for (const auto& entry : entries) {
        // Taken before the local header is appended, since the directory entry must point at that
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32_of(entry.bytes);
        const auto size = static_cast<std::uint32_t>(entry.bytes.size());
        const auto name_size = static_cast<std::uint32_t>(entry.name.size());
        put_u32(out, 0x04034b50);
        put_u16(out, 20);  // version needed: 2.0
        put_u16(out, utf8_names);
        put_u16(out, 0);  // stored
        put_u16(out, dos_time);
        put_u16(out, dos_date);
        put_u32(out, crc);
        // Compressed and uncompressed size, equal because the entry is stored.
        put_u32(out, size);
        put_u32(out, size);
        put_u16(out, name_size);
        put_u16(out, 0);
        out += entry.name;
        out += entry.bytes;

        // The directory repeats the local header's values, so a change to one record must be made
        // in both.
        put_u32(directory, 0x02014b50);
        put_u16(directory, 20);  // made by: version 2.0, MS-DOS attributes
        put_u16(directory, 20);
        put_u16(directory, utf8_names);
        put_u16(directory, 0);
        put_u16(directory, dos_time);
        put_u16(directory, dos_date);
        put_u32(directory, crc);
        put_u32(directory, size);
        put_u32(directory, size);
        put_u16(directory, name_size);
        put_u16(directory, 0);  // extra
        put_u16(directory, 0);  // comment
        put_u16(directory, 0);  // disk
        put_u16(directory, 0);  // internal attributes
        put_u32(directory, 0);  // external attributes
        put_u32(directory, offset);
        directory += entry.name;
    }
    // Read before the directory is appended, so it marks where the directory starts.
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    // The end record is written even without entries, which makes an empty zip 22 bytes long.
    put_u32(out, 0x06054b50);
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, static_cast<std::uint32_t>(entries.size()));
    put_u16(out, static_cast<std::uint32_t>(entries.size()));
    put_u32(out, static_cast<std::uint32_t>(directory.size()));
    put_u32(out, directory_offset);
    put_u16(out, 0);
    return out;
}

}  // namespace brelix::app::platform
