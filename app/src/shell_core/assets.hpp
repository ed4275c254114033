#pragma once
// The launcher page, compiled into the executable: every file Brotli-compressed under its path.

#include <brelix/result.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brelix::shell {

struct Asset {
    std::string_view path;  // "/index.html"
    std::string_view mime;  // the Content-Type to answer with
    std::span<const unsigned char> brotli;
    std::size_t size = 0;  // decompressed
};

// Defined in the source that brelix-embed generates at build time.
std::span<const Asset> page_assets();

// The asset at an absolute path ("/" means "/index.html"); null when there is none.
const Asset* find_asset(std::string_view path);

// The asset's bytes. Fails with "corrupt asset <path>" when the stored data does not decode.
Result<std::string> asset_bytes(const Asset& asset);

}  // namespace brelix::shell
