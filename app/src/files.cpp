/*
 * Makes, opens, copies and looks up files by path for code that must not write through a link or
 * into a file shared under a second name. Opening judges the file behind the open handle, and
 * making a fresh file builds on that: create exclusively, else empty a plain file, else remove and
 * create again. Copying joins the two. The lookups keep no state and report a miss as an empty
 * optional, false or zero rather than an error.
 */
#include "files.hpp"

#include <brelix/text.hpp>

#include <algorithm>

namespace brelix::app {

namespace {

using platform::Access;
using platform::Create;
using platform::File;
using platform::FileType;
using platform::OpenMode;

}  // namespace

Result<File> create_fresh_file(const std::filesystem::path& path) {
    const OpenMode fresh{Access::write, Create::exclusive, false, true, 0644};
    // Mostly nothing is there yet: one call makes the file.
    if (auto created = platform::open_file(path, fresh)) return std::move(created).value();
    // A plain file already there is emptied in place; anything else (a link, a FIFO, a file with a
    // second name) is removed first, so that nothing outside the folder is written through.
    if (auto existing = open_plain_file(path, Access::write)) {
        if (auto emptied = existing->resize(0); !emptied) return fail(emptied.error());
        return std::move(existing).value();
    }
    // Finding nothing to remove is no failure, since the first open may have failed for another
    // reason; the second open then reports it. That open is exclusive too, so a name that
    // reappears in between makes it fail.
    if (auto removed = platform::remove_file(path); !removed && removed.kind() != platform::ErrorKind::not_found)
        return fail(removed.error());
    auto created = platform::open_file(path, fresh);
    if (!created) return fail(created.error());
    return std::move(created).value();
}

Result<File> open_plain_file(const std::filesystem::path& path, Access access) {
    auto opened = platform::open_file(path, OpenMode{access, Create::never, false, true, 0644});
    if (!opened) return fail(opened.error());
    // Asked of the open handle, not the path, so the answer holds for this very file even if the
    // name is replaced meanwhile.
    auto info = opened->info();
    if (!info) return fail(info.error());
    if (info->type != FileType::regular || info->links > 1) return fail("not a regular file");
    return std::move(opened).value();
}

// An empty answer means there is nothing to resume: no entry, a folder (left in place) or
// something other than a plain file. An empty plain file answers 0.
std::optional<std::uint64_t> remove_unless_plain_file(const std::filesystem::path& path) {
    auto info = platform::link_info(path);
    if (!info || info->type == FileType::folder) return std::nullopt;
    if (info->type == FileType::regular && info->links <= 1) return info->size;
    (void)platform::remove_file(path);  // a refusal shows in the open that follows
    return std::nullopt;
}

// The source is opened first, so an unreadable one leaves an existing target untouched. A copy
// that fails midway leaves a partial target behind.
Status copy_to_fresh_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto source = open_plain_file(from, Access::read);
    if (!source) return fail(source.error());
    auto target = create_fresh_file(to);
    if (!target) return fail(target.error());
    if (auto copied = platform::copy_contents(*source, *target); !copied) return fail(copied.error());
    if (auto closed = target->close(); !closed) return fail(closed.error());
    return {};
}

// A missing folder gives an empty set; no value means the names could not be learned, so nothing
// may be concluded about absence.
std::optional<std::unordered_set<std::string>> names_in_folder(const std::filesystem::path& folder) {
    std::unordered_set<std::string> names;
    auto entries = platform::list_folder(folder);
    if (!entries) {
        if (entries.kind() == platform::ErrorKind::not_found) return names;
        return std::nullopt;
    }
    for (platform::FolderEntry& entry : *entries) names.insert(std::move(entry.name));
    return names;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto first = platform::link_info(a);
    auto second = platform::link_info(b);
    return first && second && first->device == second->device && first->inode == second->inode;
}

std::optional<std::filesystem::path> find_any_spelling(const std::filesystem::path& game_dir, std::string_view p) {
    std::filesystem::path at = game_dir;
    // For "data/Map.bin" (12 characters) the parts are "data" and "Map.bin"; `start` goes 0, 5, 13
    // and ends the loop.
    for (std::size_t start = 0; start <= p.size();) {
        std::size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        const std::string_view part = p.substr(start, end - start);
        start = end + 1;
        // The exact spelling wins and spares listing the folder. A choice is final: a later part
        // that is missing does not send the search back to a sibling folder spelled differently.
        if (platform::link_info(at / platform::utf8_path(part))) {
            at /= platform::utf8_path(part);
            continue;
        }
        const std::string lower = common::to_lower(part);
        auto entries = platform::list_folder(at);
        if (!entries) return std::nullopt;
        const auto found = std::find_if(entries->begin(), entries->end(), [&](const platform::FolderEntry& entry) {
            return common::to_lower(entry.name) == lower;
        });
        if (found == entries->end()) return std::nullopt;
        at /= platform::utf8_path(found->name);
    }
    auto info = platform::file_info(at);
    if (!info || info->type != platform::FileType::regular) return std::nullopt;
    return at;
}

bool is_plain_file(const std::filesystem::path& path) {
    auto info = platform::link_info(path);
    return info && info->type == platform::FileType::regular;
}

FileTime modified_time_ns(const std::filesystem::path& path) {
    auto info = platform::file_info(path);
    return info ? info->modified : 0;
}

}  // namespace brelix::app
