// What a launcher's check costs through the edge and straight from the origin: an idle check (the
// kept pair still current) asks only whether the pair changed, and both files answer 304, a few
// hundred bytes in all; a changed manifest comes compressed. The launcher's own client, the
// guide's nginx origin and Traffic Server as the edge.
#include "app.hpp"
#include "check.hpp"
#include "publish/compress.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_app.hpp"
#include "test_files.hpp"
#include "test_manifest.hpp"

#include <brelix/manifest.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brelix::test::NginxOptions;
using brelix::test::NginxServer;
using brelix::test::Served;
using brelix::test::TempDir;
using brelix::test::TrafficServer;
using brelix::test::TrafficServerOptions;

// A manifest of a few thousand files, as a game's is, published as the publisher does: the pair
// and its compressed copy.
std::string publish(const fs::path& store, std::uint64_t serial) {
    brelix::common::Manifest manifest;
    manifest.format = 1;
    manifest.serial = serial;
    for (int i = 0; i < 3000; ++i) {
        const std::string content = "asset " + std::to_string(i) + " of build " + std::to_string(serial);
        manifest.files.push_back({"Data/Level" + std::to_string(i % 40) + "/asset_" + std::to_string(i) + ".dat",
                                  brelix::test::sha256_hex(content), content.size(), false});
    }
    manifest.langs = {brelix::common::Lang{"en", "English", {}}};
    const std::string bytes = brelix::common::write_manifest(manifest);
    fs::create_directories(store);
    brelix::test::write_file(store / "manifest.json.gz", brelix::publish::gzip_compress(bytes).value());
    brelix::test::serve_signed_manifest(store, bytes);
    return bytes;
}

std::vector<Served> since(const std::vector<Served>& answers, std::size_t from) {
    return {answers.begin() + static_cast<std::ptrdiff_t>(std::min(from, answers.size())), answers.end()};
}

class IdleCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!brelix::test::traffic_server_installed()) GTEST_SKIP() << "traffic_server is not installed";
        manifest_bytes = publish(store.path(), 1);
        origin = std::make_unique<NginxServer>(store.path(), NginxOptions{.cdn_origin = true});
        edge = std::make_unique<TrafficServer>(
            TrafficServerOptions{.origin_url = origin->base_url(), .origin_ca_pem = origin->ca_pem()});
    }
    std::shared_ptr<brelix::app::App> launcher(const fs::path& folder, const std::string& base_url,
                                               const std::string& ca_pem) {
        return brelix::test::start_or_fail(brelix::test::start_config(folder / "brelix-launcher", base_url, ca_pem,
                                                                      brelix::test::test_manifest_key_hex()));
    }
    static std::string check(const std::shared_ptr<brelix::app::App>& app) {
        return brelix::test::run_command(app, "check", R"({"repair":false})").body;
    }

    TempDir store, through_edge, direct;
    std::string manifest_bytes;
    std::unique_ptr<NginxServer> origin;
    std::unique_ptr<TrafficServer> edge;
};

TEST_F(IdleCheck, CostsTwoNotModifiedAnswersThroughTheEdgeAndDirectly) {
    struct Path {
        const char* name;
        std::shared_ptr<brelix::app::App> app;
        std::function<std::vector<Served>()> served;
    };
    Path paths[] = {
        {"through the edge", launcher(through_edge.path(), edge->base_url(), edge->ca_pem()),
         [this] { return edge->served(); }},
        {"from the origin", launcher(direct.path(), origin->base_url(), origin->ca_pem()),
         [this] { return origin->served(); }},
    };
    for (Path& path : paths) {
        SCOPED_TRACE(path.name);
        const std::size_t before = path.served().size();
        const std::string plan = check(path.app);
        ASSERT_EQ(plan.rfind(R"({"serial":1,"get_files":3000,)", 0), 0u) << plan;
        const auto first = since(path.served(), before);
        ASSERT_EQ(first.size(), 2u);
        // The manifest came compressed: a third of its size, its answer's head included.
        EXPECT_LT(first[0].bytes, manifest_bytes.size() * 35 / 100)
            << first[0].bytes << " of " << manifest_bytes.size();

        const std::size_t idle_from = path.served().size();
        EXPECT_EQ(check(path.app), plan) << "the kept plan";
        const auto idle = since(path.served(), idle_from);
        ASSERT_EQ(idle.size(), 2u);
        EXPECT_EQ(idle[0].status, 304);
        EXPECT_EQ(idle[1].status, 304);
        // Both answers, heads included; the two requests add about as much again.
        EXPECT_LE(brelix::test::bytes_of(idle), 1024u);
        std::cout << path.name << ": manifest " << manifest_bytes.size() << " bytes sent as " << first[0].bytes
                  << "; idle check answered in " << brelix::test::bytes_of(idle) << " bytes\n";
    }

    // A new build is fetched at once, through the edge too: never a stale pair.
    manifest_bytes = publish(store.path(), 2);
    for (Path& path : paths) EXPECT_EQ(check(path.app).rfind(R"({"serial":2,)", 0), 0u) << path.name;
}

}  // namespace
