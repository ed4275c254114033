// The faults a player's machine and network really produce, one row each: the fault is made
// real (a full disk, a refused folder, a file the game holds, a stalling or lying server, a
// wrong certificate, a redirect), `check` and `update` run through the dispatcher, and then
// the player's answers are the expected texts or plans and nothing is lost: launcher.json reads
// back, no record vouches for bytes its file does not hold, the kept pair still verifies, nothing
// beside the launcher folder changed, and once the fault is gone a restarted launcher finishes
// the job with a check and an update.

#include "app.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "saved.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_manifest.hpp"

#include <brelix/digest.hpp>
#include <brelix/json.hpp>
#include <brelix/text.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace brelix::app;
using brelix::common::FileEntry;
using brelix::common::Lang;
using brelix::common::Manifest;
using brelix::test::FaultServer;
using brelix::test::file_text;
using brelix::test::NginxServer;
using brelix::test::pseudo_random_bytes;
using brelix::test::Reply;
using brelix::test::TempDir;
using brelix::test::write_file;
using ::testing::Matcher;
namespace fs = std::filesystem;
namespace json = brelix::common::json;

// A published build: the manifest, its signed bytes and the content of every object it names.
struct Build {
    Manifest manifest;
    std::map<std::string, std::string> objects;  // digest -> content
    std::string bytes;
    std::string signature;

    std::vector<FileEntry> wanted() const {
        auto entries = manifest.files;
        entries.insert(entries.end(), manifest.langs[0].files.begin(), manifest.langs[0].files.end());
        return entries;
    }
};

const std::string game_exe = "game executable";
const std::string& old_pack() {
    static const std::string bytes = pseudo_random_bytes(40'000, 1);
    return bytes;
}
// Large enough to overflow the small disk and to stall in the middle of.
const std::string& new_pack() {
    static const std::string bytes = pseudo_random_bytes(2'000'000, 2);
    return bytes;
}
const std::string new_pack_path = "Data/common.pak";

// Serial 1 is what an installed player has; serial 2 replaces only the large pack.
Build build(std::uint64_t serial, const std::string& pack) {
    Build build;
    const auto file = [&](std::string p, const std::string& bytes) {
        FileEntry entry{std::move(p), brelix::test::sha256_hex(bytes), bytes.size(), false};
        build.objects[entry.h] = bytes;
        return entry;
    };
    build.manifest.format = 1;
    build.manifest.serial = serial;
    build.manifest.files = {file("Brelix.exe", game_exe), file(new_pack_path, pack)};
    build.manifest.langs = {Lang{"en", "English", {file("Data/en.pak", "english")}}};
    build.bytes = brelix::common::write_manifest(build.manifest);
    build.signature = brelix::test::sign_with_test_key(build.bytes);
    return build;
}

// The one file an update fetches is the large pack, whose older version is installed: all of its
// bytes are named reusable.
std::string plan(std::uint64_t serial, std::uint64_t files, std::uint64_t bytes) {
    return R"({"serial":)" + std::to_string(serial) + R"(,"get_files":)" + std::to_string(files) + R"(,"get_bytes":)" +
           std::to_string(bytes) + R"(,"delete_files":0,"launcher_update":false,"offline":false)" +
           (bytes == 0 ? std::string("}") : R"(,"reusable_bytes":)" + std::to_string(bytes) + "}");
}
// The offline plan, with the reason the server could not be used.
std::string offline_plan(const std::string& reason) {
    brelix::common::json::Writer quoted;
    quoted.string(reason);
    return R"({"serial":0,"get_files":0,"get_bytes":0,"delete_files":0,"launcher_update":false,"offline":true,)"
           R"("offline_reason":)" +
           quoted.take() + "}";
}

using brelix::test::set_immutable;

// What a row did to the machine, undone however the test ends: each `lift` makes the machine
// sound again and keeps what is on it; each `undo` then removes the rest (a mount).
class Faults {
public:
    Faults() = default;
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;
    ~Faults() {
        lift();
        for (auto undo = undos_.rbegin(); undo != undos_.rend(); ++undo) (*undo)();
    }
    void add(std::function<void()> lift, std::function<void()> undo = {}) {
        lifts_.push_back(std::move(lift));
        if (undo) undos_.push_back(std::move(undo));
    }
    void lift() {
        for (auto lift = lifts_.rbegin(); lift != lifts_.rend(); ++lift) (*lift)();
        lifts_.clear();
    }

private:
    std::vector<std::function<void()>> lifts_;
    std::vector<std::function<void()>> undos_;
};

enum class World {
    installed,  // build 1 installed and recorded (serial 1)
    fresh,      // nothing installed yet (serial 0)
};

// Where the launcher reaches its patch server.
struct Endpoint {
    std::string base_url;
    std::string ca_pem;
    std::chrono::seconds read_timeout{60};
};

// One player's machine: the launcher folder with the game folder inside it, a neighbour folder
// beside it that must never change, and the published build 2 on nginx.
struct Machine {
    TempDir root;
    TempDir store;
    Build old_build = build(1, old_pack());
    Build new_build = build(2, new_pack());
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<FaultServer> faulty;
    Faults faults;             // after the folders: undone before they are removed
    std::string saved_before;  // launcher.json as the fault found it

    Machine() {
        for (const auto& [digest, bytes] : new_build.objects) {
            write_file(store.path() / brelix::common::object_path(digest), bytes);
        }
        write_file(store.path() / "manifest.json", new_build.bytes);
        write_file(store.path() / "manifest.sig", new_build.signature);
        nginx = std::make_unique<NginxServer>(store.path());
        fs::create_directories(launcher());
        // Names a confused launcher might write to, one level up or beside its own folder.
        for (const char* name : {"Neighbour/Brelix.exe", "Neighbour/launcher.json", "Neighbour/Game/Data/common.pak",
                                 "manifest.json", "launcher.json", "Data/en.pak"}) {
            write_file(root.path() / name, std::string("not the launcher's: ") + name);
        }
    }

    fs::path launcher() const { return root.path() / "Launcher"; }
    fs::path game() const { return launcher() / "Game"; }
    fs::path staging() const { return game() / ".brelix-tmp"; }
    fs::path part_file() const { return staging() / (new_build.manifest.files[1].h + ".part"); }
    Endpoint store_endpoint() const { return {nginx->base_url(), nginx->ca_pem()}; }

    void write_world(World world) {
        Saved saved;
        saved.lang = "en";
        if (world == World::installed) {
            saved.serial = 1;
            for (const auto& entry : old_build.wanted()) {
                const fs::path path = game_path(game(), entry.p);
                write_file(path, old_build.objects.at(entry.h));
                saved.files[brelix::common::to_lower(entry.p)] = Rec{entry.h, entry.s, modified_time_ns(path)};
            }
        }
        fs::create_directories(game());
        saved_before = encode_saved(saved);
        write_file(launcher() / "launcher.json", saved_before);
        // A check accepted build 2 before the fault came.
        write_file(launcher() / "manifest.json", new_build.bytes);
        write_file(launcher() / "manifest.sig", new_build.signature);
    }

    // A fault server that serves build 2 as nginx does, until a row changes a reply.
    FaultServer& serve_new_build(brelix::test::TestPki pki = brelix::test::make_throwaway_pki()) {
        faulty = std::make_unique<FaultServer>(std::move(pki));
        faulty->on("/manifest.json", Reply{.body = new_build.bytes});
        faulty->on("/manifest.sig", Reply{.body = new_build.signature});
        for (const auto& [digest, bytes] : new_build.objects) {
            faulty->on("/" + brelix::common::object_path(digest), Reply{.body = bytes});
        }
        return *faulty;
    }
    std::string pack_object() const { return "/" + brelix::common::object_path(new_build.manifest.files[1].h); }

    std::shared_ptr<App> start(const Endpoint& endpoint) const {
        StartConfig config = brelix::test::start_config(launcher() / "brelix-launcher", endpoint.base_url,
                                                        endpoint.ca_pem, brelix::test::test_manifest_key_hex());
        config.http.read_timeout = endpoint.read_timeout;
        auto app = start_app(config);
        EXPECT_TRUE(app) << app.error();
        return app ? *app : nullptr;
    }

    // Every file beside the launcher folder, with its content and modification time.
    std::map<std::string, std::string> outside() const {
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == launcher()) {
                it.disable_recursion_pending();
                continue;
            }
            struct stat info {};
            ::lstat(it->path().c_str(), &info);
            files[it->path().string()] = std::to_string(info.st_mtim.tv_sec) + "." +
                                         std::to_string(info.st_mtim.tv_nsec) + " " +
                                         (it->is_regular_file() ? file_text(it->path()) : "<folder>");
        }
        return files;
    }
};

std::string answer(const std::shared_ptr<App>& app, std::string_view name, std::string_view args = "{}") {
    return brelix::test::run_command(app, name, args).body;
}

// Why a fault cannot be made on this machine, or empty when it was made.
using Arm = std::function<std::string(Machine&)>;

Arm immutable(std::function<fs::path(const Machine&)> which) {
    return [which](Machine& machine) -> std::string {
        const fs::path path = which(machine);
        if (!set_immutable(path, true)) {
            return "cannot mark " + path.filename().string() + " immutable here (needs root on ext4 or similar)";
        }
        machine.faults.add([path] { set_immutable(path, false); });
        return {};
    };
}

// The game holds the file: a bind mount over it refuses its replacement and deletion (EBUSY).
Arm held_by_the_game(std::string p) {
    return [p](Machine& machine) -> std::string {
        const fs::path path = game_path(machine.game(), p);
        if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return std::string("cannot bind-mount here (needs root): ") + std::strerror(errno);
        }
        machine.faults.add([path] {
            if (::umount2(path.c_str(), 0) != 0) ::umount2(path.c_str(), MNT_DETACH);
        });
        return {};
    };
}

// The launcher folder, game folder included, on a small disk; lifting grows it to 64 MiB.
Arm small_disk(std::string size = "1m") {
    return [size](Machine& machine) -> std::string {
        const fs::path path = machine.launcher();
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            return std::string("cannot mount a small tmpfs here (needs root): ") + std::strerror(errno);
        }
        machine.faults.add([path] { ::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT, "size=64m"); },
                           [path] { ::umount2(path.c_str(), MNT_DETACH); });
        return {};
    };
}

using Serve = std::function<Endpoint(Machine&)>;

// Every path of the server answers 302 with a Location on another host that holds the right
// files (nginx, reached as localhost).
Endpoint redirecting(Machine& machine) {
    auto& server = machine.serve_new_build();
    const std::string elsewhere = "https://localhost:" + std::to_string(machine.nginx->port());
    for (std::string path : {std::string("/manifest.json"), std::string("/manifest.sig")}) {
        server.on(path, Reply{.status = 302, .body = "moved", .extra_head = "Location: " + elsewhere + path + "\r\n"});
    }
    for (const auto& [digest, bytes] : machine.new_build.objects) {
        const std::string path = "/" + brelix::common::object_path(digest);
        server.on(path, Reply{.status = 302, .body = "moved", .extra_head = "Location: " + elsewhere + path + "\r\n"});
    }
    return {server.base_url(), server.ca_pem()};
}

struct Row {
    std::string name;
    World world;
    Arm arm_before_world;  // faults the world is then written onto
    Arm arm;
    Serve serve;  // the patch server while the fault lasts; nginx with build 2 when empty
    Matcher<const std::string&> check;
    Matcher<const std::string&> update;
    std::function<void(Machine&)> leaves;  // what else this fault must leave behind
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const std::uint64_t pack_size = 2'000'000;

std::vector<Row> rows() {
    const std::string in_use = "in use: close the game and try again";
    const auto old_pack_kept = [](Machine& m) {
        EXPECT_TRUE(file_text(game_path(m.game(), new_pack_path)) == old_pack());
    };
    const auto never_redirected = [](Machine& m) {
        EXPECT_THAT(m.nginx->access_log(), ::testing::IsEmpty());
        EXPECT_FALSE(fs::exists(m.part_file()));
    };
    const auto nothing_asked = [](Machine& m) { EXPECT_THAT(m.faulty->requests(), ::testing::IsEmpty()); };
    return {
        {"DiskTooSmallForTheUpdate",
         World::installed,
         small_disk(),
         {},
         {},
         plan(2, 1, pack_size),
         // 2,000,000 bytes in 4 KiB blocks; what is left of 1 MiB once the old build is on it.
         ::testing::MatchesRegex("disk: not enough space: 2\\.01 MB needed, [0-9]{3} kB free"),
         [](Machine& m) {
             // Nothing was started: no request, no part file.
             EXPECT_FALSE(fs::exists(m.staging()));
             for (const auto& line : m.nginx->access_log())
                 EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("/o/")));
         }},
        {"GameFolderNotWritable",
         World::installed,
         {},
         immutable([](const Machine& m) { return m.game(); }),
         {},
         plan(2, 1, pack_size),
         "disk: Operation not permitted",
         old_pack_kept},
        {"GameFileHeldAgainstReplacement",
         World::installed,
         {},
         held_by_the_game(new_pack_path),
         {},
         plan(2, 1, pack_size),
         in_use,
         old_pack_kept},
        {"LauncherFolderNotWritable",
         World::installed,
         {},
         immutable([](const Machine& m) { return m.launcher(); }),
         {},
         plan(2, 1, pack_size),
         "null",
         [](Machine& m) {
             // The saves failed in silence; the update itself did its work.
             EXPECT_EQ(file_text(m.launcher() / "launcher.json"), m.saved_before);
             EXPECT_TRUE(file_text(game_path(m.game(), new_pack_path)) == new_pack());
         }},
        {"ServerStallsMidBody",
         World::installed,
         {},
         {},
         [](Machine& m) {
             m.serve_new_build().on(m.pack_object(), Reply{.body = new_pack(), .stall_after = 500'000});
             return Endpoint{m.faulty->base_url(), m.faulty->ca_pem(), std::chrono::seconds(1)};
         },
         plan(2, 1, pack_size),
         "network: Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds",
         [](Machine& m) {
             // Each attempt continued after the bytes already on disk. (Each stall is seen a few
             // seconds late: libcurl judges the speed over a window of the last seconds.)
             EXPECT_EQ(fs::file_size(m.part_file()), 1'500'000u);
         }},
        {"CertificateForAnotherName",
         World::installed,
         {},
         {},
         [](Machine& m) {
             auto& server = m.serve_new_build(brelix::test::make_throwaway_pki("DNS:patch.other.example"));
             return Endpoint{server.base_url(), server.ca_pem()};
         },
         offline_plan("network: SSL: no alternative certificate subject name matches target host name '127.0.0.1'"),
         "network: SSL: no alternative certificate subject name matches target host name '127.0.0.1'",
         nothing_asked},
        {"CertificateFromAnUnknownCa",
         World::fresh,
         {},
         {},
         [](Machine& m) {
             auto& server = m.serve_new_build();
             return Endpoint{server.base_url(), brelix::test::make_throwaway_pki().ca_pem};
         },
         "network: SSL certificate problem: unable to get local issuer certificate",
         "network: SSL certificate problem: unable to get local issuer certificate",
         nothing_asked},
        {"ObjectsMissing",
         World::installed,
         {},
         {},
         [](Machine& m) {
             auto& server = m.serve_new_build();
             for (const auto& [digest, bytes] : m.new_build.objects) {
                 server.on("/" + brelix::common::object_path(digest), Reply{.status = 404, .body = "not found"});
             }
             return Endpoint{server.base_url(), server.ca_pem()};
         },
         plan(2, 1, pack_size),
         "patch server: 404 Not Found for Data/common.pak",
         [](Machine& m) { EXPECT_FALSE(fs::exists(m.part_file())); }},
        {"RightSizeWrongBytes",
         World::installed,
         {},
         {},
         [](Machine& m) {
             m.serve_new_build().on(m.pack_object(), Reply{.body = pseudo_random_bytes(pack_size, 3)});
             return Endpoint{m.faulty->base_url(), m.faulty->ca_pem()};
         },
         plan(2, 1, pack_size),
         "Data/common.pak failed its check; it will be downloaded again",
         [old_pack_kept](Machine& m) {
             old_pack_kept(m);
             EXPECT_FALSE(fs::exists(m.part_file()));
         }},
        {"RedirectToAnotherHostWhenInstalled",
         World::installed,
         {},
         {},
         redirecting,
         offline_plan("patch server: 302 Found"),
         "patch server: 302 Found for Data/common.pak",
         never_redirected},
        {"RedirectToAnotherHostOnFirstInstall",
         World::fresh,
         {},
         {},
         redirecting,
         "patch server: 302 Found",
         ::testing::AnyOf("patch server: 302 Found for Brelix.exe", "patch server: 302 Found for Data/common.pak",
                          "patch server: 302 Found for Data/en.pak"),
         never_redirected},
    };
}

// Nothing the player had is lost: the state file reads back with `serial`, every record that
// vouches for its file (same size and time) names the file's real digest, the kept pair still
// verifies, the folders hold only what the launcher puts there, and nothing beside them changed.
void expect_nothing_lost(const Machine& machine, std::uint64_t serial,
                         const std::map<std::string, std::string>& outside) {
    auto saved = decode_saved(file_text(machine.launcher() / "launcher.json"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->serial, serial);

    std::map<std::string, std::string> spellings;  // record key -> manifest path
    for (const auto* build : {&machine.old_build, &machine.new_build}) {
        for (const auto& entry : build->wanted()) spellings[brelix::common::to_lower(entry.p)] = entry.p;
    }
    std::set<std::string> game_files;
    for (const auto& [key, p] : spellings) game_files.insert(p);
    for (const auto& [key, rec] : saved->files) {
        ASSERT_TRUE(spellings.contains(key)) << key;
        const fs::path path = game_path(machine.game(), spellings[key]);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (static_cast<std::uint64_t>(info.st_size) != rec.s || modified_time_ns(path) != rec.m) continue;
        auto digest = brelix::app::platform::file_digest(path);
        EXPECT_EQ(digest ? *digest : "<" + digest.error() + ">", rec.h)
            << key << ": its record vouches for bytes the file does not hold";
    }

    auto kept = restore_manifest(machine.launcher(), brelix::test::test_manifest_key_hex());
    ASSERT_NE(kept, nullptr) << "the kept pair no longer verifies";
    EXPECT_EQ(kept->serial, 2u);

    const std::set<std::string> launcher_files = {
        "Game",         "launcher.json",     "launcher.json.tmp", "launcher.json.lock",  "manifest.json",
        "manifest.sig", "manifest.json.tmp", "manifest.sig.tmp",  "manifest.validators", "manifest.validators.tmp"};
    for (const auto& item : fs::directory_iterator(machine.launcher())) {
        EXPECT_TRUE(launcher_files.contains(item.path().filename().string())) << item.path();
    }
    for (auto it = fs::recursive_directory_iterator(machine.game()); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) continue;
        const std::string relative = it->path().lexically_relative(machine.game()).generic_string();
        if (relative.starts_with(".brelix-tmp/")) {
            EXPECT_TRUE(relative.ends_with(".part") || relative.ends_with(".copy")) << relative;
        } else {
            EXPECT_TRUE(game_files.contains(relative)) << relative;
        }
    }
    EXPECT_EQ(machine.outside(), outside) << "something beside the launcher folder changed";
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, PlayerSeesTheFaultAndLosesNothing) {
    const Row& row = GetParam();
    Machine machine;
    if (row.arm_before_world) {
        if (auto why = row.arm_before_world(machine); !why.empty()) GTEST_SKIP() << why;
    }
    machine.write_world(row.world);
    if (row.arm) {
        if (auto why = row.arm(machine); !why.empty()) GTEST_SKIP() << why;
    }
    const Endpoint endpoint = row.serve ? row.serve(machine) : machine.store_endpoint();
    const auto outside = machine.outside();
    const std::uint64_t serial = row.world == World::installed ? 1 : 0;

    {
        SCOPED_TRACE("while the fault lasts");
        auto app = machine.start(endpoint);
        ASSERT_NE(app, nullptr);
        EXPECT_THAT(answer(app, "check", R"({"repair":false})"), row.check);
        const std::string updated = answer(app, "update");
        EXPECT_THAT(updated, row.update);
        // Trying again finds what the first check found, unless the update got everything in.
        EXPECT_THAT(answer(app, "check", R"({"repair":false})"),
                    updated == "null" ? Matcher<const std::string&>(plan(2, 0, 0)) : row.check);
        if (row.leaves) row.leaves(machine);
        expect_nothing_lost(machine, serial, outside);
        if (row.world == World::installed) {
            EXPECT_EQ(file_text(machine.game() / "Brelix.exe"), game_exe) << "the installed game no longer starts";
        }
    }

    SCOPED_TRACE("after the fault");
    machine.faults.lift();
    const std::uint64_t kept_bytes = fs::exists(machine.part_file()) ? fs::file_size(machine.part_file()) : 0;
    auto app = machine.start(machine.store_endpoint());
    ASSERT_NE(app, nullptr);
    auto checked = json::parse(answer(app, "check", R"({"repair":false})"));
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->find("serial")->as_u64(), 2u);
    EXPECT_EQ(checked->find("offline")->as_bool(), false);
    ASSERT_EQ(answer(app, "update"), "null");

    expect_nothing_lost(machine, 2, outside);
    const Saved saved = decode_saved(file_text(machine.launcher() / "launcher.json")).value();
    for (const auto& entry : machine.new_build.wanted()) {
        const fs::path path = game_path(machine.game(), entry.p);
        EXPECT_TRUE(file_text(path) == machine.new_build.objects.at(entry.h)) << entry.p;
        auto record = saved.files.find(brelix::common::to_lower(entry.p));
        ASSERT_NE(record, saved.files.end()) << entry.p;
        EXPECT_EQ(record->second, (Rec{entry.h, entry.s, modified_time_ns(path)})) << entry.p;
    }
    EXPECT_FALSE(fs::exists(machine.staging()));
    if (kept_bytes > 0 && kept_bytes < pack_size) {
        // What the fault left in the part file was not fetched again.
        const std::string range = "\"bytes=" + std::to_string(kept_bytes) + "-\"";
        const auto resumed = ::testing::AllOf(::testing::HasSubstr(machine.pack_object()), ::testing::HasSubstr(range));
        EXPECT_THAT(machine.nginx->access_log(), ::testing::Contains(resumed));
    }
}

// The room an update needs counts what its part files already hold: on a disk where the whole
// pack would not fit beside the part file, its tail does, and the update resumes and finishes.
TEST(SmallDisk, PartFilesCountAsWritten) {
    Machine machine;
    if (auto why = small_disk("3m")(machine); !why.empty()) GTEST_SKIP() << why;
    machine.write_world(World::installed);
    write_file(machine.part_file(), new_pack().substr(0, 1'500'000));
    auto app = machine.start(machine.store_endpoint());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(answer(app, "update"), "null");
    EXPECT_TRUE(file_text(game_path(machine.game(), new_pack_path)) == new_pack());
    EXPECT_THAT(machine.nginx->access_log(), ::testing::Contains(::testing::HasSubstr("\"bytes=1500000-\"")));
}

// Another build's leftovers in the staging folder are room the launcher can free: on a disk where
// the new pack fits only without them, they go and the update finishes, instead of every update
// being refused until the player finds and deletes the staging folder.
TEST(SmallDisk, AnotherBuildsLeftoversAreFreedForRoom) {
    Machine machine;
    if (auto why = small_disk("3m")(machine); !why.empty()) GTEST_SKIP() << why;
    machine.write_world(World::installed);
    const fs::path stale = machine.staging() / (std::string(64, 'a') + ".chunked");
    write_file(stale, pseudo_random_bytes(1'500'000, 3));
    auto app = machine.start(machine.store_endpoint());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(answer(app, "update"), "null");
    EXPECT_TRUE(file_text(game_path(machine.game(), new_pack_path)) == new_pack());
    EXPECT_FALSE(fs::exists(machine.staging()));
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
