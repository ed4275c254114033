// Manifest reading: whatever is accepted meets every rule the other parts rely on, and writes back
// (as objects or as positional arrays) to a document that reads as the same manifest.

#include "fuzz_check.hpp"

#include <brelix/json.hpp>
#include <brelix/manifest.hpp>
#include <brelix/text.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

using namespace brelix::common;
using brelix::fuzz::require;

namespace {

// Raw bytes go to read_manifest, and what comes back decides the path. A refusal only has to carry
// a well-formed error text. An accepted manifest goes through check_rules, which restates the
// limits on its own with is_digest and distinct_paths, and then twice through write_manifest, as
// keyed objects and as positional arrays. Each written text is read again and compared with the
// first manifest, so the reader is tested on both forms whichever one the input used.
bool is_digest(std::string_view h) {
    if (h.size() != 64) return false;
    for (const char c : h)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// No two entries of one list share a path, letter case aside.
bool distinct_paths(const std::vector<FileEntry>& files) {
    // Holds the lower-cased paths met so far; insert reports false at the first repeat.
    // "Data/A.pak" and "data/a.PAK" both become "data/a.pak", so the second one ends the search.
    // An empty list passes.
    std::set<std::string> seen;
    for (const FileEntry& entry : files)
        if (!seen.insert(to_lower(entry.p)).second) return false;
    return true;
}

void check_rules(const Manifest& manifest) {
    require(manifest.format == 1, "format is 1");
    require(!manifest.langs.empty(), "at least one language");
    require(distinct_paths(manifest.files), "the common list names each path once");
    std::set<std::string> codes;
    for (const Lang& lang : manifest.langs) {
        require(lang.code.size() >= 2 && lang.code.size() <= 8, "code length", lang.code);
        for (const char c : lang.code) require((c >= 'a' && c <= 'z') || c == '_', "code characters", lang.code);
        require(codes.insert(lang.code).second, "codes differ", lang.code);
        require(!lang.name.empty() && lang.name.size() <= 40, "name length", lang.name);
        require(distinct_paths(lang.files), "a language list names each path once", lang.code);
    }
    if (manifest.launcher) {
        require(is_digest(manifest.launcher->h), "launcher digest", manifest.launcher->h);
        require(!manifest.launcher->version.empty() && manifest.launcher->version.size() <= 20, "launcher version");
    }
    const auto check_paths = [](const std::vector<FileEntry>& files) {
        for (const FileEntry& entry : files) {
            require(is_digest(entry.h), "entry digest", entry.h);
            require(!entry.p.empty() && entry.p.size() <= 200, "path length", entry.p);
            // An empty part can come from a leading slash, a trailing slash or two in a row: "/a",
            // "a/" and "a//b" each fail one of the three tests.
            require(entry.p.front() != '/' && entry.p.back() != '/' && entry.p.find("//") == std::string::npos,
                    "no empty path part", entry.p);
            // A digest that begins with "ab" must give "o/ab/" followed by all 64 digits, the
            // first two included.
            require(object_path(entry.h) == "o/" + entry.h.substr(0, 2) + "/" + entry.h, "object path", entry.h);
        }
    };
    check_paths(manifest.files);
    for (const Lang& lang : manifest.langs) check_paths(lang.files);
}

void write_entries(json::Writer& out, const std::vector<FileEntry>& files, bool positional) {
    out.begin_array();
    for (const FileEntry& entry : files) {
        if (positional) {
            out.begin_array().string(entry.p).string(entry.h).u64(entry.s);
            // A fourth element is written only for true, while the object form below spells out
            // false as well. The reader thus meets both an absent flag and an explicit one.
            if (entry.once) out.boolean(true);
            out.end_array();
        } else {
            out.begin_object().key("p").string(entry.p).key("h").string(entry.h).key("s").u64(entry.s);
            out.key("once").boolean(entry.once).end_object();
        }
    }
    out.end_array();
}

std::string write_manifest(const Manifest& manifest, bool positional) {
    json::Writer out(positional ? json::Layout::compact : json::Layout::pretty);
    if (positional) {
        out.begin_array().u64(manifest.format).u64(manifest.serial).string(manifest.created);
        if (manifest.launcher) {
            out.begin_array().string(manifest.launcher->version).string(manifest.launcher->h);
            out.u64(manifest.launcher->s).end_array();
        } else {
            // Position is all that tells the elements apart here, so a manifest without a launcher
            // needs null in the fourth place to keep the file list fifth. The object form just
            // leaves the key out.
            out.null();
        }
        write_entries(out, manifest.files, true);
        out.begin_array();
        for (const Lang& lang : manifest.langs) {
            out.begin_array().string(lang.code).string(lang.name);
            write_entries(out, lang.files, true);
            out.end_array();
        }
        out.end_array().end_array();
    } else {
        // Keys in an order of their own: the reader must not depend on it.
        out.begin_object();
        out.key("langs").begin_array();
        for (const Lang& lang : manifest.langs) {
            out.begin_object().key("files");
            write_entries(out, lang.files, false);
            out.key("name").string(lang.name).key("code").string(lang.code).end_object();
        }
        out.end_array();
        out.key("files");
        write_entries(out, manifest.files, false);
        if (manifest.launcher) {
            out.key("launcher").begin_object().key("s").u64(manifest.launcher->s);
            out.key("h").string(manifest.launcher->h).key("version").string(manifest.launcher->version).end_object();
        }
        out.key("created").string(manifest.created).key("serial").u64(manifest.serial);
        // The format number stands after the languages and files here, so the reader cannot count
        // on meeting it early; the positional form puts it first.
        out.key("format").u64(manifest.format).end_object();
    }
    return out.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto manifest = read_manifest(bytes);
    if (!manifest) {
        require(!manifest.error().empty() && manifest.error().back() != '.', "one text without a full stop",
                manifest.error());
        return 0;
    }
    check_rules(*manifest);
    for (const bool positional : {false, true}) {
        const std::string written = write_manifest(*manifest, positional);
        auto again = read_manifest(written);
        // Arguments are evaluated before the call, so the conditional keeps error() from being
        // used on a result that holds a value.
        require(again.has_value(), "a written manifest reads back", again ? written : again.error());
        require(*again == *manifest, "a written manifest reads as the same manifest", written);
    }
    return 0;
}
