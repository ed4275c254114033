/*
 * Finds embedded page files by exact path and decompresses them afresh on each call.
 */
#include "assets.hpp"

#include <brotli/decode.h>

namespace brelix::shell {

const Asset* find_asset(std::string_view path) {
    // Both spellings yield the same pointer, which page_response compares to add the preload
    // header.
    if (path == "/") path = "/index.html";
    for (const Asset& asset : page_assets())
        if (asset.path == path) return &asset;
    return nullptr;
}

Result<std::string> asset_bytes(const Asset& asset) {
    std::string out(asset.size, '\0');
    std::size_t decoded = out.size();
    const auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    // A stream shorter than the recorded size still decodes successfully, so the count is checked
    // too.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return fail("corrupt asset " + std::string(asset.path));
    return out;
}

}  // namespace brelix::shell
