#include "wine_controls.hpp"

#include "runner.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace brelix::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view dxvk_missing =
    "dxvk is not installed; on Debian and Ubuntu install it with: sudo apt install dxvk "
    "(on Debian it is in the contrib section)";

// Beside each DLL DXVK took the place of, Wine's own waits under this extension.
constexpr std::string_view wine_own_extension = ".wine-own";

// Lists the DLLs DXVK put in the prefix, one "folder/name.dll" a line; its presence means on.
constexpr std::string_view dxvk_marker = "brelix-dxvk";

// The registry file regedit imports: in the prefix's drive C, where Wine finds it as C:\.
constexpr std::string_view overrides_file = "brelix-overrides.reg";

fs::path marker_path(const App& app) { return wine_prefix(app) / dxvk_marker; }

// DXVK's file for `dll` in one of the package's folders: name.dll, or name.dll.so as older
// packages name the same DLLs.
std::optional<fs::path> package_file(const fs::path& folder, std::string_view dll) {
    for (const char* ending : {".dll", ".dll.so"}) {
        const fs::path file = folder / (std::string(dll) + ending);
        if (is_regular_file_at(file)) return file;
    }
    return std::nullopt;
}

struct Placement {
    fs::path from;  // in the package
    fs::path to;    // in the prefix
    std::string listed;
};

// What DXVK puts where: the 64-bit DLLs into system32, the 32-bit ones into syswow64 when the
// prefix has one. Empty when the package is not there (it needs d3d11 and dxgi at least).
std::vector<Placement> placements(const App& app) {
    std::vector<Placement> found;
    const fs::path windows = wine_prefix(app) / "drive_c" / "windows";
    const std::pair<const char*, const char*> folders[] = {{"wine64", "system32"}, {"wine32", "syswow64"}};
    for (const auto& [from, to] : folders) {
        std::error_code error;
        if (std::string(to) == "syswow64" && !fs::is_directory(windows / to, error)) continue;
        for (std::string_view dll : dxvk_dlls) {
            if (auto file = package_file(app.dxvk_dir / from, dll))
                found.push_back({*file, windows / to / (std::string(dll) + ".dll"),
                                 std::string(to) + "/" + std::string(dll) + ".dll"});
        }
    }
    const auto has = [&](std::string_view listed) {
        for (const auto& placement : found)
            if (placement.listed == listed) return true;
        return false;
    };
    if (!has("system32/d3d11.dll") || !has("system32/dxgi.dll")) return {};
    return found;
}

fs::path kept_aside(const fs::path& dll) {
    fs::path path = dll;
    path += wine_own_extension;
    return path;
}

// Imports `body` into the prefix's registry with regedit and waits for it.
Status import_registry(App& app, const std::string& body) {
    const fs::path file = wine_prefix(app) / "drive_c" / overrides_file;
    if (auto written = platform::write_file_atomically(file, "REGEDIT4\r\n\r\n" + body, platform::TemporaryName::fixed,
                                                       platform::Durability::own_checked);
        !written)
        return fail("disk: " + written.error());
    auto start = runner_start(app, {"regedit", "/S", "C:\\" + std::string(overrides_file)});
    if (!start) return fail(start.error());
    open_game_log(app, "regedit: DLL overrides for DXVK");
    auto ended = run_program(*start);
    (void)platform::remove_file(file);  // the registry holds it now
    if (!ended) return fail(ended.error());
    if (*ended != 0)
        return fail("runner " + platform::path_text(*start->runner) + ": regedit ended with exit code " +
                    std::to_string(*ended));
    return {};
}

std::string overrides_body(const std::vector<std::string>& dlls, bool native) {
    std::string body = "[HKEY_CURRENT_USER\\Software\\Wine\\DllOverrides]\r\n";
    for (const auto& dll : dlls) body += "\"" + dll + "\"=" + (native ? "\"native\"" : "-") + "\r\n";
    return body;
}

// The DLL names of the listed placements, once each ("d3d11" from system32 and syswow64).
std::vector<std::string> dll_names(const std::vector<std::string>& listed) {
    std::vector<std::string> names;
    for (const auto& entry : listed) {
        std::string name = entry.substr(entry.find('/') + 1);
        name.resize(name.size() - 4);  // ".dll"
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

std::vector<std::string> marker_lines(const App& app) {
    std::vector<std::string> lines;
    auto text = platform::read_file(marker_path(app));
    if (!text) return lines;
    for (std::size_t at = 0; at < text->size();) {
        const std::size_t end = std::min(text->find('\n', at), text->size());
        if (end > at) lines.push_back(text->substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

Status dxvk_in(App& app, const EventSink& events) {
    const auto placed = placements(app);
    if (placed.empty()) return fail(std::string(dxvk_missing));
    auto start = runner_start(app, {});
    if (!start) return fail(start.error());
    if (auto ready = prepare_prefix(app, *start, events); !ready) return ready;
    std::string listed;
    std::vector<std::string> entries;
    for (const auto& placement : placed) {
        const auto info = platform::link_info(placement.to);
        const fs::path aside = kept_aside(placement.to);
        // Wine's own DLL is kept aside once; a link of an earlier `on` is simply replaced.
        if (info && info->type != platform::FileType::link && !platform::link_info(aside)) {
            if (auto moved = platform::replace_file(placement.to, aside); !moved) return fail("disk: " + moved.error());
        } else if (info) {
            (void)platform::remove_file(placement.to);
        }
        std::error_code error;
        fs::create_symlink(placement.from, placement.to, error);
        // A link follows the package's updates; a copy serves where no link can be made.
        if (error) fs::copy_file(placement.from, placement.to, fs::copy_options::overwrite_existing, error);
        if (error) return fail("disk: " + error.message());
        listed += placement.listed + "\n";
        entries.push_back(placement.listed);
    }
    if (auto imported = import_registry(app, overrides_body(dll_names(entries), true)); !imported) return imported;
    if (auto written = platform::write_file_atomically(marker_path(app), listed, platform::TemporaryName::fixed,
                                                       platform::Durability::own_checked);
        !written)
        return fail("disk: " + written.error());
    app.log.write("dxvk on: " + std::to_string(entries.size()) + " DLLs from " + platform::path_text(app.dxvk_dir));
    return {};
}

Status dxvk_out(App& app) {
    const auto listed = marker_lines(app);
    if (listed.empty()) return {};
    const fs::path windows = wine_prefix(app) / "drive_c" / "windows";
    for (const auto& entry : listed) {
        const fs::path dll = windows / platform::utf8_path(entry);
        if (auto removed = platform::remove_file(dll); !removed && removed.kind() != platform::ErrorKind::not_found)
            return fail("disk: " + removed.error());
        if (platform::link_info(kept_aside(dll))) {
            if (auto moved = platform::replace_file(kept_aside(dll), dll); !moved)
                return fail("disk: " + moved.error());
        }
    }
    if (auto imported = import_registry(app, overrides_body(dll_names(listed), false)); !imported) return imported;
    if (auto removed = platform::remove_file(marker_path(app)); !removed) return fail("disk: " + removed.error());
    app.log.write("dxvk off: Wine's own DLLs are back");
    return {};
}

// Wine's own background programs, which its server starts with a prefix and ends a few seconds
// after the last program of the prefix has ended.
constexpr std::string_view wine_background[] = {"wineserver",   "services.exe", "winedevice.exe", "plugplay.exe",
                                                "explorer.exe", "rpcss.exe",    "svchost.exe",    "conhost.exe",
                                                "tabtip.exe",   "wineboot.exe"};

bool is_wine_background(std::string_view name) {
    return std::find(std::begin(wine_background), std::end(wine_background), name) != std::end(wine_background) ||
           name.starts_with("wineserver");
}

// The programs running in the prefix; Wine's own background programs only `with_background`.
std::vector<std::string> programs_in_prefix(const App& app, bool with_background) {
    std::vector<std::string> found;
    for (auto& name : platform::programs_with_environment("WINEPREFIX", platform::path_text(wine_prefix(app))))
        if (with_background || !is_wine_background(name)) found.push_back(std::move(name));
    return found;
}

}  // namespace

bool dxvk_on(const App& app) { return platform::link_info(marker_path(app)).has_value(); }

Status set_dxvk(App& app, bool on, const EventSink& events) {
    if (!platform::windows_programs_need_runner()) return fail(std::string(wine_controls_do_not_apply));
    auto busy = take_busy(app);
    if (!busy) return fail("busy");
    return on ? dxvk_in(app, events) : dxvk_out(app);
}

bool wine_debug_on(const App& app) {
    return app.saved.read([](const Saved& saved) { return saved.wine_debug; });
}

Status set_wine_debug(App& app, bool on) {
    if (!platform::windows_programs_need_runner()) return fail(std::string(wine_controls_do_not_apply));
    change_saved(app, SavedChanges{.wine_debug = on});
    save(app);
    app.log.write(std::string("wine debug output ") + (on ? "on" : "off"));
    return {};
}

Status reset_prefix(App& app) {
    if (!platform::windows_programs_need_runner()) return fail(std::string(wine_controls_do_not_apply));
    auto busy = take_busy(app);
    if (!busy) return fail("busy");
    if (const auto running = programs_in_prefix(app, false); !running.empty()) {
        std::string names;
        for (const auto& name : running) names += (names.empty() ? "" : ", ") + name;
        return fail("a program of the Wine prefix is running (" + names + "): close it first");
    }
    // Wine's server would write the registry back into the removed prefix as it ends: it is told to
    // end now, with its background programs, and waited for.
    if (!programs_in_prefix(app, true).empty()) {
        // The server of the runner's own Wine build, beside it; the one on the PATH otherwise.
        std::optional<fs::path> server;
        if (const auto runner = runner_status(app).in_use) {
            const fs::path beside = runner->parent_path() / "wineserver";
            if (is_regular_file_at(beside)) server = beside;
        }
        if (!server) server = platform::find_on_path("wineserver");
        if (server) {
            (void)platform::spawn_and_wait({.program = *server,
                                            .arguments = {"-k"},
                                            .working_dir = app.launcher_dir,
                                            .environment = {{"WINEPREFIX", platform::path_text(wine_prefix(app))}},
                                            .quiet = true,
                                            .output = {}});
        }
        for (int i = 0; i < 100 && !programs_in_prefix(app, true).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (auto removed = platform::remove_tree(wine_prefix(app)); !removed) return fail("disk: " + removed.error());
    app.log.write("wine prefix removed; the next start makes a fresh one");
    return {};
}

Status open_wine_config(App& app) {
    if (!platform::windows_programs_need_runner()) return fail(std::string(wine_controls_do_not_apply));
    if (app.busy.load() || platform::folder_locked(app.launcher_dir)) return fail("busy");
    auto start = runner_start(app, {"winecfg"});
    if (!start) return fail(start.error());
    open_game_log(app, "start winecfg through " + platform::path_text(*start->runner));
    app.log.write("start winecfg through " + platform::path_text(*start->runner));
    return start_program(*start);
}

}  // namespace brelix::app
