#pragma once
// Small file helpers the integration tests share.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelix::test {

// Writes `bytes` to `path`, creating its folders; throws std::runtime_error when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The file's bytes, or "<" + the system's text + ">" when it cannot be read, so a comparison
// that fails says why.
std::string file_text(const std::filesystem::path& path);

// Distinct, incompressible-looking bytes of a given size; the same seed gives the same bytes.
std::string pseudo_random_bytes(std::size_t size, unsigned seed);

}  // namespace brelix::test
