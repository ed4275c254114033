#include <brelix/json.hpp>
#include <brelix/manifest.hpp>
#include <brelix/memory.hpp>
#include <brelix/text.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace brelix::common {
namespace {

using json::Reader;

constexpr std::size_t max_path_bytes = 200;
constexpr std::size_t max_lang_name_bytes = 40;
constexpr std::size_t max_launcher_version_bytes = 20;

constexpr std::array<bool, 256> lower_hex_bytes = [] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view("0123456789abcdef")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool is_digest(std::string_view h) {
    if (h.size() != 64) return false;
    // No early exit: on random hex digits a branch per character mispredicts half the time.
    bool all_hex = true;
    for (const char c : h) all_hex &= lower_hex_bytes[static_cast<unsigned char>(c)];
    return all_hex;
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

// The launcher's staging folder in the game folder, in lower case: a listed path inside it would
// be deleted with the staging folder after every update and fetched again by the next.
constexpr std::string_view staging_folder = ".brelix-tmp";

// True when `component` is the staging folder's name in any letter case. Folding A-Z alone gives
// the full lower-case mapping here: no other character maps onto one of the name's letters.
bool is_staging_folder(std::string_view component) {
    if (component.size() != staging_folder.size()) return false;
    for (std::size_t i = 0; i < component.size(); ++i) {
        const char c = component[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != staging_folder[i]) return false;
    }
    return true;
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
        if (is_reserved_name(component) || (start == 0 && is_staging_folder(component)))
            return "reserved name in " + quoted_form(p);
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

constexpr std::uint64_t byte_ones = 0x0101010101010101ull;
constexpr std::uint64_t byte_highs = 0x8080808080808080ull;

// A-Z turned into a-z in eight bytes at once; other bytes, non-ASCII ones included, unchanged.
constexpr std::uint64_t ascii_lower_word(std::uint64_t word) {
    const std::uint64_t low7 = word & ~byte_highs;  // sums below stay inside their byte
    const std::uint64_t at_least_a = low7 + byte_ones * (0x80 - 'A');
    const std::uint64_t beyond_z = low7 + byte_ones * (0x80 - 'Z' - 1);
    const std::uint64_t upper = at_least_a & ~beyond_z & ~word & byte_highs;
    return word | upper >> 2;
}

static_assert([] {
    for (std::uint64_t byte = 0; byte < 256; ++byte) {
        const std::uint64_t lower = byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
        if (ascii_lower_word(byte * byte_ones) != lower * byte_ones) return false;
    }
    return true;
}());

// Hash of `text` with A-Z read as a-z; `ascii` tells whether every byte was ASCII.
std::uint64_t ascii_lower_hash(std::string_view text, bool& ascii) {
    std::uint64_t hash = text.size() * 0x9E3779B97F4A7C15ull;
    std::uint64_t seen = 0;
    std::size_t i = 0;
    const auto mix = [&](std::uint64_t word) {
        seen |= word;
        hash = (hash ^ ascii_lower_word(word)) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 29;
    };
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        mix(word);
    }
    if (i < text.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, text.size() - i);
        mix(word);
    }
    ascii = (seen & byte_highs) == 0;
    hash ^= hash >> 33;
    hash *= 0xC4CEB9FE1A85EC53ull;
    return hash ^ hash >> 33;
}

// A path's lower-case form: plain ASCII (most paths) mapped into `buffer`, which the length rule,
// checked first, guarantees is large enough; anything else through the full mapping.
std::string_view lower_path(std::string_view p, std::array<char, max_path_bytes>& buffer, std::string& mapped) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            mapped = to_lower(p);
            return mapped;
        }
        buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return std::string_view(buffer.data(), p.size());
}

bool same_lower_path(std::string_view a, std::string_view b) {
    std::array<char, max_path_bytes> a_buffer;
    std::array<char, max_path_bytes> b_buffer;
    std::string a_mapped;
    std::string b_mapped;
    return lower_path(a, a_buffer, a_mapped) == lower_path(b, b_buffer, b_mapped);
}

// The rules of one file list, applied entry by entry in list order. The manifest reader checks
// each entry just after reading it, while its texts are still in the cache; the first problem
// is kept and reported only after the whole document has been read, since a JSON error anywhere
// comes first. Duplicates are found with a flat hash table of entry numbers keyed by the hash of
// the lower-cased path; lower-cased forms are built again only when two hashes meet. Inserts wait
// in a small batch whose slots are prefetched, so that their cache misses overlap.
class ListCheck {
public:
    // Applies every rule to files[index], the next entry in list order; nothing once a problem
    // has been found.
    void check(const std::vector<FileEntry>& files, std::size_t index) {
        if (problem_entry_ != no_problem) return;
        const FileEntry& entry = files[index];
        std::string problem = path_problem(entry.p);
        if (problem.empty() && !is_digest(entry.h)) problem = "bad hash for " + entry.p;
        if (problem.empty()) {
            queue(files, index);
            return;
        }
        insert_batch(files);  // a duplicate among the earlier entries comes first
        if (problem_entry_ == no_problem) record(index, std::move(problem));
    }

    // The list's verdict once all its entries were checked; `label` names the list in the
    // duplicate text.
    Status verdict(const std::vector<FileEntry>& files, std::string_view label) {
        insert_batch(files);
        if (problem_entry_ == no_problem) return {};
        if (!problem_.empty()) return fail(problem_);
        std::string text(label);
        text += ": " + files[problem_entry_].p + " listed twice";
        return fail(std::move(text));
    }

private:
    static constexpr std::size_t no_problem = static_cast<std::size_t>(-1);
    static constexpr std::size_t batch_size = 16;

    // Entry numbers fit 32 bits: a list of more entries would not fit in memory.
    struct Slot {
        std::uint32_t hash_low = 0;        // the key hash's low bits, which also place the slot
        std::uint32_t entry_plus_one = 0;  // 0: empty
    };

    void queue(const std::vector<FileEntry>& files, std::size_t index) {
        const std::string& p = files[index].p;
        bool ascii = true;
        std::uint64_t hash = ascii_lower_hash(p, ascii);
        if (!ascii) hash = ascii_lower_hash(to_lower(p), ascii);
        const auto hash_low = static_cast<std::uint32_t>(hash);
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash_low & (slots_.size() - 1)]);
        batch_[batch_count_++] = Slot{hash_low, static_cast<std::uint32_t>(index + 1)};
        if (batch_count_ == batch_size) insert_batch(files);
    }

    void insert_batch(const std::vector<FileEntry>& files) {
        for (std::size_t i = 0; i < batch_count_ && problem_entry_ == no_problem; ++i)
            if (!insert(files, batch_[i])) record(batch_[i].entry_plus_one - 1, {});
        batch_count_ = 0;
    }

    // False when the entry's lower-cased path is already in the table.
    bool insert(const std::vector<FileEntry>& files, Slot entry) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = entry.hash_low & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.entry_plus_one == 0) {
                slot = entry;
                ++used_;
                return true;
            }
            if (slot.hash_low == entry.hash_low &&
                same_lower_path(files[entry.entry_plus_one - 1].p, files[slot.entry_plus_one - 1].p))
                return false;
        }
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.entry_plus_one == 0) continue;
            std::size_t at = slot.hash_low & mask;
            while (slots_[at].entry_plus_one != 0) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    void record(std::size_t index, std::string problem) {
        problem_entry_ = index;
        problem_ = std::move(problem);
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::array<Slot, batch_size> batch_;
    std::size_t batch_count_ = 0;
    std::size_t problem_entry_ = no_problem;
    std::string problem_;  // empty for a duplicate, whose text needs the list's label
};

Status read_entry(Reader& reader, FileEntry& entry) {
    return json::read_record(reader, "FileEntry",
                             json::required("p", [&](Reader& r) { return r.read_string(entry.p); }),
                             json::required("h", [&](Reader& r) { return r.read_string(entry.h); }),
                             json::required("s", [&](Reader& r) { return r.read_u64(entry.s); }),
                             json::optional("once", [&](Reader& r) { return r.read_bool(entry.once); }));
}

Status read_entries(Reader& reader, std::vector<FileEntry>& files, ListCheck& check) {
    return json::read_array(reader, [&](Reader& r) {
        Status status = read_entry(r, files.emplace_back());
        if (status) check.check(files, files.size() - 1);
        return status;
    });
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

// The fewest bytes an entry takes: {"p":"a","h":"<64 hex digits>","s":0} and a comma.
constexpr std::size_t min_entry_bytes = 87;

// The common list is most of a large manifest: room for as many entries as the rest of the
// document could hold spares growing the list, which would copy it about twice over. Room that is
// never used is only reserved, not touched. The list of a large manifest is tens of megabytes
// filled at once, every page of it fresh from the system at each read: backed by large pages it
// costs a few dozen faults instead of thousands.
void reserve_entries(const Reader& reader, std::size_t document_size, std::vector<FileEntry>& files) {
    files.reserve((document_size - reader.offset()) / min_entry_bytes);
    advise_large_pages(files.data(), files.capacity() * sizeof(FileEntry));
}

// A language's list gets room for as many entries as the rest of the document could hold, taken
// from `room`, which all the languages share: however many there are and in whatever order the
// members come, together they reserve no more entries than the document could hold.
Status read_lang(Reader& reader, std::size_t document_size, std::size_t& room, Lang& lang, ListCheck& check) {
    return json::read_record(
        reader, "Lang", json::required("code", [&](Reader& r) { return r.read_string(lang.code); }),
        json::required("name", [&](Reader& r) { return r.read_string(lang.name); }),
        json::required("files", [&](Reader& r) {
            const std::size_t entries = std::min(room, (document_size - r.offset()) / min_entry_bytes);
            lang.files.reserve(entries);
            room -= entries;
            return read_entries(r, lang.files, check);
        }));
}

struct Document {
    Manifest manifest;
    ListCheck files_check;
    std::vector<ListCheck> lang_checks;  // one per language, in order
};

Status read_document(std::string_view bytes, Document& document) {
    Manifest& manifest = document.manifest;
    Reader reader(bytes);
    auto format = json::required("format", [&](Reader& r) { return r.read_u32(manifest.format); });
    auto serial = json::required("serial", [&](Reader& r) { return r.read_u64(manifest.serial); });
    auto created = json::required("created", [&](Reader& r) { return r.read_string(manifest.created); });
    auto launcher = json::optional("launcher", [&](Reader& r) { return read_launcher(r, manifest.launcher); });
    auto files = json::required("files", [&](Reader& r) {
        reserve_entries(r, bytes.size(), manifest.files);
        return read_entries(r, manifest.files, document.files_check);
    });
    auto langs = json::required("langs", [&](Reader& r) {
        std::size_t room = bytes.size() / min_entry_bytes;
        return json::read_array(r, [&](Reader& element) {
            return read_lang(element, bytes.size(), room, manifest.langs.emplace_back(),
                             document.lang_checks.emplace_back());
        });
    });
    // The release time is a member of the object form only: the positional form keeps its six
    // values, which readers that know nothing of it count.
    auto release_at = json::optional("release_at", [&](Reader& r) {
        if (r.skip_null()) return Status{};
        return r.read_string(manifest.release_at.emplace());
    });
    auto expires = json::optional("expires", [&](Reader& r) {
        if (r.skip_null()) return Status{};
        return r.read_string(manifest.expires.emplace());
    });
    const auto kind = reader.peek();
    Status status = kind && *kind == json::Type::object
                        ? json::read_record(reader, "Manifest", format, serial, created, launcher, files, langs,
                                            release_at, expires)
                        : json::read_record(reader, "Manifest", format, serial, created, launcher, files, langs);
    if (status) status = reader.finish();
    return status;
}

bool is_lang_code(std::string_view code) {
    if (code.size() < 2 || code.size() > 8) return false;
    for (const char c : code)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

// The validation stage in its order; the lists' own rules were applied while they were read.
Status validate(Document& document) {
    const Manifest& manifest = document.manifest;
    if (manifest.format != 1) return fail("unknown manifest format " + std::to_string(manifest.format));
    if (Status status = document.files_check.verdict(manifest.files, "files"); !status) return status;
    if (manifest.langs.empty()) return fail("no languages");
    std::unordered_set<std::string_view> codes;
    for (std::size_t i = 0; i < manifest.langs.size(); ++i) {
        const Lang& lang = manifest.langs[i];
        if (!is_lang_code(lang.code) || !codes.insert(lang.code).second)
            return fail("bad language code " + quoted_form(lang.code));
        if (lang.name.empty() || lang.name.size() > max_lang_name_bytes) return fail("bad language name");
        if (Status status = document.lang_checks[i].verdict(lang.files, lang.code); !status) return status;
    }
    if (const auto& launcher = manifest.launcher; launcher && (!is_digest(launcher->h) || launcher->version.empty() ||
                                                               launcher->version.size() > max_launcher_version_bytes))
        return fail("bad launcher entry");
    if (manifest.expires && !utc_time_seconds(*manifest.expires))
        return fail("bad expiry time " + quoted_form(*manifest.expires));
    return {};
}

}  // namespace

Result<Manifest> read_manifest(std::string_view bytes) {
    Document document;
    if (Status status = read_document(bytes, document); !status) return fail("manifest: " + status.error());
    if (Status status = validate(document); !status) return Error{status.error()};
    return std::move(document.manifest);
}

std::string write_manifest(const Manifest& manifest) {
    json::Writer writer(json::Layout::pretty);
    auto write_files = [&writer](const std::vector<FileEntry>& files) {
        writer.begin_array();
        for (const FileEntry& entry : files) {
            writer.begin_object().key("p").string(entry.p).key("h").string(entry.h).key("s").u64(entry.s);
            if (entry.once) writer.key("once").boolean(true);
            writer.end_object();
        }
        writer.end_array();
    };
    writer.begin_object();
    writer.key("format").u64(manifest.format);
    writer.key("serial").u64(manifest.serial);
    writer.key("created").string(manifest.created);
    writer.key("launcher");
    if (manifest.launcher) {
        writer.begin_object()
            .key("version")
            .string(manifest.launcher->version)
            .key("h")
            .string(manifest.launcher->h)
            .key("s")
            .u64(manifest.launcher->s)
            .end_object();
    } else {
        writer.null();
    }
    writer.key("files");
    write_files(manifest.files);
    writer.key("langs").begin_array();
    for (const Lang& lang : manifest.langs) {
        writer.begin_object().key("code").string(lang.code).key("name").string(lang.name).key("files");
        write_files(lang.files);
        writer.end_object();
    }
    writer.end_array();
    if (manifest.release_at) writer.key("release_at").string(*manifest.release_at);
    if (manifest.expires) writer.key("expires").string(*manifest.expires);
    writer.end_object();
    return writer.take() + "\n";
}

std::string object_path(std::string_view h) {
    std::string path = "o/";
    path += h.substr(0, 2);
    path += '/';
    path += h;
    return path;
}

std::optional<std::int64_t> utc_time_seconds(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ: the separators at their places, digits everywhere else.
    constexpr std::string_view form = "0000-00-00T00:00:00Z";
    if (text.size() != form.size()) return std::nullopt;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == '0' ? !digit : text[i] != form[i]) return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t length) {
        std::int64_t value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const std::int64_t year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const std::int64_t hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int month_days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // Days from 1970-01-01 to the date in the proleptic Gregorian calendar (a year taken from March).
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = y / 400;
    const std::int64_t year_of_era = y - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const std::int64_t days = era * 146097 + day_of_era - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::string utc_time_text(std::int64_t seconds) {
    // The inverse of the day count above (civil from days, a year taken from March).
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t of_day = seconds - days * 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    char text[128];  // room for any 64-bit values, though the fields are 4 and 2 digits
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(of_day / 3600),
                  static_cast<long long>(of_day / 60 % 60), static_cast<long long>(of_day % 60));
    return text;
}

Status check_expiry(const Manifest& manifest, std::int64_t now_seconds) {
    if (!manifest.expires) return {};
    const auto expires = utc_time_seconds(*manifest.expires);
    // read_manifest refuses a time of another form; a Manifest made in code may still hold one.
    if (!expires || now_seconds > *expires + expiry_tolerance_seconds)
        return fail("the patch server's manifest expired at " + *manifest.expires + "; try again later");
    return {};
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const Lang& chosen_language(const Manifest& manifest, std::string_view code) {
    for (const auto& lang : manifest.langs) {
        if (lang.code == code) return lang;
    }
    return manifest.langs.front();
}

WantedFiles wanted_files(const Manifest& manifest, const Lang& lang) {
    std::unordered_set<std::string> language_paths;
    for (const auto& entry : lang.files) language_paths.insert(to_lower(entry.p));

    // A language entry takes the place of a common entry with the same lower-cased path.
    WantedFiles wanted;
    wanted.entries.reserve(manifest.files.size() + lang.files.size());
    wanted.keys.reserve(wanted.entries.capacity());
    for (const auto& entry : manifest.files) {
        auto key = to_lower(entry.p);
        if (language_paths.contains(key)) continue;
        wanted.entries.push_back(&entry);
        wanted.keys.push_back(std::move(key));
    }
    for (const auto& entry : lang.files) {
        wanted.entries.push_back(&entry);
        wanted.keys.push_back(to_lower(entry.p));
    }
    return wanted;
}

}  // namespace brelix::common
