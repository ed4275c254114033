// launcher.json decoding: whatever is accepted is written back to a file that decodes to the same
// state, and the positional form of that state decodes to it too.

#include "fuzz_check.hpp"

#include "saved.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace brelix::app;
using brelix::fuzz::require;
namespace json = brelix::common::json;

namespace {

std::string write_positional(const Saved& saved) {
    json::Writer out;
    out.begin_array().u64(saved.serial).string(saved.lang).boolean(saved.first_play_done).boolean(saved.music);
    out.f64(saved.volume).begin_object();
    for (const auto& [path, rec] : saved.files) {
        out.key(path).begin_array().string(rec.h).u64(rec.s).u128(rec.m).end_array();
    }
    out.end_object();
    // The optional members that follow are written only when one after them must be.
    const bool key = saved.manifest_key.has_value();
    const bool limit = key || saved.speed_limit != 0;
    if (limit || !saved.runner.empty()) out.string(saved.runner);
    if (limit) out.u64(saved.speed_limit);
    if (key) out.begin_array().string(saved.manifest_key->key).string(saved.manifest_key->root).end_array();
    out.end_array();
    return out.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto saved = decode_saved(bytes);
    if (!saved) return 0;

    const std::string text = encode_saved(*saved);
    auto again = decode_saved(text);
    require(again.has_value(), "the written file decodes", again ? text : again.error());
    require(*again == *saved, "the written file decodes to the same state", text);
    require(encode_saved(*again) == text, "writing is stable", text);

    const std::string positional = write_positional(*saved);
    auto from_array = decode_saved(positional);
    require(from_array && *from_array == *saved, "the positional form decodes to the same state", positional);
    return 0;
}
