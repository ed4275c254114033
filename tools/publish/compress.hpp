#pragma once
// The precompressed copy of manifest.json that web servers serve to launchers that accept gzip
// (nginx's gzip_static): the same bytes, decoded, as the file beside it.

#include <brelix/result.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace brelix::publish {

// `bytes` in the gzip format at the best compression zlib has. Fails with zlib's text.
Result<std::string> gzip_compress(std::string_view bytes);

// The bytes a gzip stream holds, up to `limit` of them: "too large" past it, "not gzip" (with
// zlib's text) when the stream is damaged or cut short.
Result<std::string> gzip_decompress(std::string_view stream, std::size_t limit);

}  // namespace brelix::publish
