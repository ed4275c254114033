#include <brelix/json.hpp>
#include <brelix/manifest.hpp>
#include <brelix/text.hpp>

#include <array>
#include <deque>
#include <unordered_set>

namespace brelix::common {
namespace {

using json::Reader;

constexpr std::size_t max_path_bytes = 200;
constexpr std::size_t max_lang_name_bytes = 40;
constexpr std::size_t max_launcher_version_bytes = 20;

Status read_entry(Reader& reader, FileEntry& entry) {
    return json::read_record(reader, "FileEntry",
                             json::required("p", [&](Reader& r) { return r.read_string(entry.p); }),
                             json::required("h", [&](Reader& r) { return r.read_string(entry.h); }),
                             json::required("s", [&](Reader& r) { return r.read_u64(entry.s); }),
                             json::optional("once", [&](Reader& r) { return r.read_bool(entry.once); }));
}

Status read_entries(Reader& reader, std::vector<FileEntry>& files) {
    return json::read_array(reader, [&](Reader& r) { return read_entry(r, files.emplace_back()); });
}

Status read_lang(Reader& reader, Lang& lang) {
    return json::read_record(reader, "Lang",
                             json::required("code", [&](Reader& r) { return r.read_string(lang.code); }),
                             json::required("name", [&](Reader& r) { return r.read_string(lang.name); }),
                             json::required("files", [&](Reader& r) { return read_entries(r, lang.files); }));
}

Status read_launcher(Reader& reader, std::optional<Launcher>& launcher) {
    if (reader.skip_null()) {
        launcher.reset();
        return {};
    }
    Launcher& read = launcher.emplace();
    return json::read_record(reader, "Launcher",
                             json::required("version", [&](Reader& r) { return r.read_string(read.version); }),
                             json::required("h", [&](Reader& r) { return r.read_string(read.h); }),
                             json::required("s", [&](Reader& r) { return r.read_u64(read.s); }));
}

Status read_document(std::string_view bytes, Manifest& manifest) {
    Reader reader(bytes);
    Status status = json::read_record(
        reader, "Manifest",
        json::required("format", [&](Reader& r) { return r.read_u32(manifest.format); }),
        json::required("serial", [&](Reader& r) { return r.read_u64(manifest.serial); }),
        json::required("created", [&](Reader& r) { return r.read_string(manifest.created); }),
        json::optional("launcher", [&](Reader& r) { return read_launcher(r, manifest.launcher); }),
        json::required("files", [&](Reader& r) { return read_entries(r, manifest.files); }),
        json::required("langs", [&](Reader& r) {
            return json::read_array(r, [&](Reader& element) { return read_lang(element, manifest.langs.emplace_back()); });
        }));
    if (status) status = reader.finish();
    return status;
}

bool is_digest(std::string_view h) {
    if (h.size() != 64) return false;
    for (const char c : h)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Control characters and the eight characters that no Windows file name may hold.
constexpr std::array<bool, 256> forbidden_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    for (const char c : std::string_view("<>:\"\\|?*")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows device names, matched on the part before the first dot, folding only A-Z.
bool is_reserved_name(std::string_view component) {
    const std::string_view stem = component.substr(0, component.find('.'));
    const auto stem_is = [&](std::string_view name) {
        for (std::size_t i = 0; i < name.size(); ++i)
            if (ascii_upper(stem[i]) != name[i]) return false;
        return true;
    };
    if (stem.size() == 3) return stem_is("CON") || stem_is("PRN") || stem_is("AUX") || stem_is("NUL");
    if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') return stem_is("COM") || stem_is("LPT");
    return false;
}

// The first path rule `p` breaks, as its message, or an empty text.
std::string path_problem(std::string_view p) {
    if (p.empty() || p.size() > max_path_bytes) return "bad path length: " + quoted_form(p);
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = p.find('/', start);
        const std::string_view component =
            p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component.empty() || component == "." || component == "..") return "bad path part in " + quoted_form(p);
        for (const char c : component)
            if (forbidden_bytes[static_cast<unsigned char>(c)]) return "bad character in " + quoted_form(p);
        if (component.back() == '.' || component.back() == ' ') return "trailing dot or space in " + quoted_form(p);
        if (is_reserved_name(component)) return "reserved name in " + quoted_form(p);
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

bool is_lang_code(std::string_view code) {
    if (code.size() < 2 || code.size() > 8) return false;
    for (const char c : code)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

Status validate(const Manifest& manifest) {
    if (manifest.format != 1) return fail("unknown manifest format " + std::to_string(manifest.format));
    if (Status status = check_file_list(manifest.files, "files"); !status) return status;
    if (manifest.langs.empty()) return fail("no languages");
    std::unordered_set<std::string_view> codes;
    for (const Lang& lang : manifest.langs) {
        if (!is_lang_code(lang.code) || !codes.insert(lang.code).second)
            return fail("bad language code " + quoted_form(lang.code));
        if (lang.name.empty() || lang.name.size() > max_lang_name_bytes) return fail("bad language name");
        if (Status status = check_file_list(lang.files, lang.code); !status) return status;
    }
    if (const auto& launcher = manifest.launcher;
        launcher && (!is_digest(launcher->h) || launcher->version.empty() ||
                     launcher->version.size() > max_launcher_version_bytes))
        return fail("bad launcher entry");
    return {};
}

}  // namespace

Status check_file_list(const std::vector<FileEntry>& files, std::string_view label) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(files.size());
    // Most paths are already lower-case ASCII and stand for themselves; only the others need a
    // mapped copy, kept here where the set's views can point at it (a deque never moves them).
    std::deque<std::string> mapped;
    for (const FileEntry& entry : files) {
        if (std::string problem = path_problem(entry.p); !problem.empty()) return fail(std::move(problem));
        if (!is_digest(entry.h)) return fail("bad hash for " + entry.p);
        const std::string_view key = is_ascii_lower(entry.p) ? std::string_view(entry.p)
                                                             : std::string_view(mapped.emplace_back(to_lower(entry.p)));
        if (!seen.insert(key).second) {
            std::string text(label);
            text += ": " + entry.p + " listed twice";
            return fail(std::move(text));
        }
    }
    return {};
}

Result<Manifest> read_manifest(std::string_view bytes) {
    Manifest manifest;
    if (Status status = read_document(bytes, manifest); !status) return fail("manifest: " + status.error());
    if (Status status = validate(manifest); !status) return Error{status.error()};
    return manifest;
}

std::string object_path(std::string_view h) {
    std::string path = "o/";
    path += h.substr(0, 2);
    path += '/';
    path += h;
    return path;
}

}  // namespace brelix::common
