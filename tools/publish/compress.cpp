/*
 * Turns a whole buffer into one gzip stream and back, with no state kept between calls.
 * Compression sizes its output for the worst case and finishes in one step, while decompression
 * goes through a fixed buffer because the decoded size is not known beforehand. Both copy zlib's
 * error text before they end the stream.
 */
#include "publish/compress.hpp"

#include <zlib.h>

#include <limits>

namespace brelix::publish {

namespace {

constexpr int gzip_window_bits = 15 + 16;  // the largest window, with a gzip wrapper

// zlib leaves `msg` null for some codes: input cut short gives Z_BUF_ERROR, which is -5, and so
// reads "zlib error -5".
std::string zlib_text(const z_stream& stream, int code) {
    if (stream.msg != nullptr) return stream.msg;
    return "zlib error " + std::to_string(code);
}

}  // namespace

Result<std::string> gzip_compress(std::string_view bytes) {
    if (bytes.size() > std::numeric_limits<uInt>::max()) return fail("too large to compress");
    z_stream stream{};
    if (int code = deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, gzip_window_bits, 9, Z_DEFAULT_STRATEGY);
        code != Z_OK)
        return fail(zlib_text(stream, code));
    // deflateBound covers the worst case for this input, so the single Z_FINISH call has room to
    // reach Z_STREAM_END.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int code = deflate(&stream, Z_FINISH);
    const std::string text = code == Z_STREAM_END ? std::string() : zlib_text(stream, code);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (code != Z_STREAM_END) return fail(text);
    return out;
}

Result<std::string> gzip_decompress(std::string_view compressed, std::size_t limit) {
    if (compressed.size() > std::numeric_limits<uInt>::max()) return fail("not gzip: too large");
    z_stream stream{};
    if (int code = inflateInit2(&stream, gzip_window_bits); code != Z_OK)
        return fail("not gzip: " + zlib_text(stream, code));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char buffer[1 << 16];
    int code = Z_OK;
    while (code == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        code = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof buffer - stream.avail_out;
        // Tested before appending, so `out` never exceeds `limit`. With a limit of 100000, a first
        // full buffer of 65536 bytes fits and a second, making 131072, fails.
        if (out.size() + produced > limit) {
            inflateEnd(&stream);
            return fail("too large");
        }
        out.append(buffer, produced);
        if (code == Z_BUF_ERROR && stream.avail_in == 0) break;  // cut short
    }
    const std::string text = code == Z_STREAM_END ? std::string() : zlib_text(stream, code);
    // Input left after Z_STREAM_END is refused too, even if it is a second valid gzip stream.
    const bool whole = code == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) return fail("not gzip: " + (text.empty() ? std::string("bytes after the stream") : text));
    return out;
}

}  // namespace brelix::publish
