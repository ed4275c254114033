/*
 * Builds one support archive in the launcher folder from text reports made on the spot and the log
 * files found there. `diagnose` drives it: the helpers each return plain text, which is gathered
 * in memory as named entries, passed through `without_personal`, packed and written to disk in one
 * go. Trouble in a report, such as no runner, no kept manifest or a failed verification, becomes a
 * sentence in that report, so the bundle is still made; a failure to pack or write the archive is
 * returned as an error. The log is flushed before the log files are read, and personal details are
 * taken out only after the last entry is in.
 */
#include "diagnose.hpp"

#include "check.hpp"
#include "platform/archive.hpp"
#include "runner.hpp"
#include "wine_controls.hpp"

#include <brelix/config.hpp>
#include <brelix/json.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

namespace brelix::app {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

// The logs a bundle takes, newest part first.
std::vector<std::string> log_names() {
    std::vector<std::string> names;
    for (const char* log : {"launcher.log", "game.log"}) {
        names.emplace_back(log);
        // The names are only candidates: `diagnose` skips a log that cannot be read, so a short
        // history needs no handling here.
        for (int n = 1; n <= logs_kept; ++n) names.push_back(std::string(log) + "." + std::to_string(n));
    }
    return names;
}

// The last line of the logs that holds `needle`, or empty.
std::string last_line_with(const App& app, std::string_view needle) {
    // Newest file first, and each file is searched from its end, so the first hit is the latest
    // matching line.
    for (const char* name : {"launcher.log", "launcher.log.1", "launcher.log.2", "launcher.log.3"}) {
        auto text = platform::read_file(app.launcher_dir / name);
        if (!text) continue;
        // `end` is one past the line being looked at. With "a\nb\n" the passes see the empty text
        // after the last newline, then "b", then "a". An empty `needle` would match that first
        // empty piece.
        for (std::size_t end = text->size(); end > 0;) {
            const std::size_t start = text->rfind('\n', end - 1);
            const std::size_t from = start == std::string::npos ? 0 : start + 1;
            const std::string_view line(text->data() + from, end - from);
            if (line.find(needle) != std::string_view::npos) return std::string(line);
            // The first line of the file has no newline before it; without this break `end` would
            // become npos and the loop would run on outside the text.
            if (start == std::string::npos) break;
            end = start;
        }
    }
    return {};
}

// What the runner says of its version, within a few seconds; empty when it says nothing.
std::string runner_version(App& app) {
    const RunnerStatus status = runner_status(app);
    if (!status.needed) return "none needed on this system";
    if (!status.in_use) return "no runner found (wine on the PATH)";
    const fs::path answer = app.launcher_dir / "diagnose.tmp";
    (void)platform::remove_file(answer);
    // The program's output goes to `answer`, which is read back below. The file is removed
    // beforehand so that an earlier run's text cannot pass for this answer, and afterwards so that
    // it does not stay in the launcher folder.
    platform::Launch launch{*status.in_use, {"--version"}, app.launcher_dir, {}, false, answer};
    auto ended = platform::spawn_and_wait_for(launch, std::chrono::seconds(15));
    auto text = platform::read_file(answer);
    (void)platform::remove_file(answer);
    std::string version = text ? *text : std::string();
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
    // Wine may warn before it answers (a missing 32-bit part): the answer is its last line.
    if (const std::size_t last = version.rfind('\n'); last != std::string::npos) version.erase(0, last + 1);
    // A failed or overlong run is reported with its error, even if some output had arrived by
    // then.
    if (!ended) return platform::path_text(*status.in_use) + ": " + ended.error();
    return platform::path_text(*status.in_use) + ": " + (version.empty() ? "(no answer)" : version);
}

std::string versions_text(App& app) {
    std::string text = "launcher          " + std::string(config::version) + "\n";
    text += "system            " + platform::system_description() + "\n";
    text += "wine              " + runner_version(app) + "\n";
    const std::string graphics = platform::graphics_description();
    // The description starts on a line of its own and is added as it stands, so it has to bring
    // its own final newline or the next heading would run into it.
    text += "graphics drivers  " + (graphics.empty() ? std::string("(the system names none)\n") : "\n" + graphics);
    if (platform::windows_programs_need_runner()) {
        text += std::string("dxvk              ") + (dxvk_on(app) ? "on" : "off") + "\n";
        text += std::string("wine debug        ") + (wine_debug_on(app) ? "on" : "off") + "\n";
        text += std::string("wine prefix       ") + (wine_prefix_ready(app) ? "made" : "not made yet") + "\n";
    }
    return text;
}

// The saved state's preferences and how many files it records; the records themselves are the
// game's, not the player's, and many.
std::string saved_text(const App& app) {
    // One copy supplies all the members, so they describe the same moment.
    const Saved saved = app.saved.copy();
    json::Writer out;
    out.begin_object()
        .key("serial")
        .u64(saved.serial)
        .key("lang")
        .string(saved.lang)
        .key("first_play_done")
        .boolean(saved.first_play_done)
        .key("music")
        .boolean(saved.music)
        .key("volume")
        .f64(saved.volume)
        .key("recorded_files")
        .u64(saved.files.size())
        .key("runner")
        .string(saved.runner.empty() ? "auto" : saved.runner)
        .key("speed_limit")
        .u64(saved.speed_limit)
        .key("wine_debug")
        .boolean(saved.wine_debug)
        .end_object();
    return out.take() + "\n";
}

// A repair check on the kept manifest: what is missing or damaged and what should not be there,
// by path. Nothing is saved and no file's contents are shown.
std::string repair_findings(App& app, const EventSink& events) {
    // `busy` stays in scope until the return, which keeps other commands out while the files are
    // being hashed. A caller already holding it would only get the "left out" text.
    auto busy = take_busy(app);
    if (!busy) return "left out: another command was running\n";
    auto manifest = kept_manifest(app);
    if (!manifest) return "left out: no manifest kept yet (no check has succeeded)\n";
    Verification found;
    // An exception here is turned into report text; otherwise it would leave `diagnose` and cost
    // the whole bundle.
    try {
        found = verify_files(*manifest, app.saved.copy(), app.game_dir, true, events);
    } catch (const std::exception& error) {
        return std::string("verification failed: ") + error.what() + "\n";
    }
    std::string text = "serial " + std::to_string(manifest->serial) + ": missing or damaged " +
                       std::to_string(found.fetch.size()) + ", to delete " + std::to_string(found.remove.size()) + "\n";
    for (const auto& entry : found.fetch) text += "fetch  " + entry.p + " (" + std::to_string(entry.s) + " bytes)\n";
    for (const auto& key : found.remove) text += "delete " + key + "\n";
    return text;
}

// The time as a file name part, to the second: the example below gives 20270102-094600. Two
// bundles made within the same second get the same name.
std::string bundle_stamp(std::chrono::system_clock::time_point when) {
    const std::string utc = utc_timestamp(when);  // 2027-01-02T09:46:00.123Z
    std::string stamp;
    for (const char c : utc.substr(0, 19))
        if (c != '-' && c != ':') stamp.push_back(c == 'T' ? '-' : c);
    return stamp;
}

}  // namespace

Result<fs::path> diagnose(App& app, const EventSink& events) {
    const auto now = std::chrono::system_clock::now();
    const std::string name = "brelix-diagnostics-" + bundle_stamp(now);
    app.log.write("diagnose: making " + name + std::string(platform::archive_extension()));

    std::vector<platform::ArchiveEntry> entries;
    // The bundle's name leads each entry's path, so the archive unpacks into a single folder.
    const auto add = [&](std::string file, std::string bytes) {
        entries.push_back({name + "/" + std::move(file), std::move(bytes)});
    };
    const std::string last_check = last_line_with(app, "command check");
    add("summary.txt", "Brelix Launcher diagnostics, made " + utc_timestamp(now) + "\n\nlast check\n" +
                           (last_check.empty() ? std::string("(none in the logs)") : last_check) + "\n");
    add("versions.txt", versions_text(app));
    add("saved-state.json", saved_text(app));
    add("repair-check.txt", repair_findings(app, events));
    app.log.flush();  // the lines so far, this one included, are in the bundle
    for (const auto& log : log_names()) {
        if (auto text = platform::read_file(app.launcher_dir / log)) add(log, std::move(*text));
    }

    const Personal personal = personal_of(app.launcher_dir, true);
    // This covers the logs as well as the reports, but only their contents, not the entry names.
    // An entry added after this loop would go out unfiltered.
    for (auto& entry : entries) entry.bytes = without_personal(std::move(entry.bytes), personal);
    auto archive = platform::archive_bytes(entries, now);
    if (!archive) return fail(archive.error());
    const fs::path path = app.launcher_dir / (name + std::string(platform::archive_extension()));
    if (auto written = platform::write_file_atomically(path, *archive, platform::TemporaryName::fixed,
                                                       platform::Durability::own_checked);
        !written)
        return fail("disk: " + written.error());
    // Written after the archive is finished, so this line is in the launcher's log but not in the
    // bundle's copy of it.
    app.log.write("diagnose: wrote " + platform::path_text(path.filename()));
    return path;
}

}  // namespace brelix::app
