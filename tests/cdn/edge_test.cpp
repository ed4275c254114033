// The edge rules of docs/operating.md ("Behind a CDN") on a real cache: Apache Traffic Server in
// front of nginx set up as the guide says, asked by plain HTTP clients. The manifest pair is
// cached under one key whatever its "?t=" but revalidated on every request, so it is never stale;
// manifest.json goes out compressed to a client that takes gzip; each byte range of an object
// reaches the origin once. The harness's byte counts are checked against what a client received.

#include "servers.hpp"
#include "test_files.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

struct Answer {
    long status = 0;
    std::string body;
    std::string head;  // the header lines as received
    std::uint64_t head_bytes = 0;
    std::string header(const std::string& lower_case_name) const {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = lower.find("\n" + lower_case_name + ":");
        if (at == std::string::npos) return {};
        const auto from = head.find_first_not_of(' ', at + lower_case_name.size() + 2);
        return head.substr(from, head.find('\r', from) - from);
    }
};

size_t keep(char* data, size_t size, size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

// One GET with `headers` added ("Range: bytes=0-9"), trusting `ca_pem`; curl decodes nothing.
Answer get(const std::string& url, const std::string& ca_pem, const std::vector<std::string>& headers = {},
           bool http1 = false) {
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
    Answer answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.head);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    const CURLcode done = curl_easy_perform(curl);
    long head_bytes = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &head_bytes);
    answer.head_bytes = static_cast<std::uint64_t>(head_bytes);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (done != CURLE_OK) ADD_FAILURE() << url << ": " << curl_easy_strerror(done);
    return answer;
}

std::vector<Served> to(const std::vector<Served>& answers, const std::string& path) {
    std::vector<Served> found;
    for (const Served& answer : answers) {
        if (answer.target.substr(0, answer.target.find('?')) == path) found.push_back(answer);
    }
    return found;
}

std::vector<int> statuses(const std::vector<Served>& answers) {
    std::vector<int> found;
    for (const Served& answer : answers) found.push_back(answer.status);
    return found;
}

const std::string object_path = "/o/ab/ab12";

// A store of a manifest pair (and manifest.json.gz beside it) and one object of 3 MB, served by
// nginx as the guide's origin and by Traffic Server in front of it.
class Edge : public ::testing::Test {
protected:
    void SetUp() override {
        if (!brelix::test::traffic_server_installed()) GTEST_SKIP() << "traffic_server is not installed";
        brelix::test::write_file(store.path() / "manifest.json", manifest);
        brelix::test::write_file(store.path() / "manifest.json.gz", compressed);
        brelix::test::write_file(store.path() / "manifest.sig", "signature 1");
        brelix::test::write_file(store.path() / object_path.substr(1), object);
    }
    void start(TrafficServerOptions options = {}) {
        origin = std::make_unique<NginxServer>(store.path(), NginxOptions{.cdn_origin = true});
        options.origin_url = origin->base_url();
        options.origin_ca_pem = origin->ca_pem();
        edge = std::make_unique<TrafficServer>(std::move(options));
    }
    Answer through_edge(const std::string& target, const std::vector<std::string>& headers = {}, bool http1 = false) {
        return get(edge->base_url() + target.substr(1), edge->ca_pem(), headers, http1);
    }

    TempDir store;
    const std::string manifest = R"({"serial":1})";
    const std::string compressed = "stand-in for the gzip of manifest.json";
    const std::string object = brelix::test::pseudo_random_bytes(3'000'000, 7);
    std::unique_ptr<NginxServer> origin;
    std::unique_ptr<TrafficServer> edge;
};

TEST_F(Edge, ManifestPairIsOneEntryRevalidatedOnEveryRequestAndNeverStale) {
    start();
    std::string etag;
    for (int t = 1; t <= 3; ++t) {
        const auto json = through_edge("/manifest.json?t=" + std::to_string(t));
        const auto sig = through_edge("/manifest.sig?t=" + std::to_string(t));
        EXPECT_EQ(json.status, 200);
        EXPECT_EQ(json.body, manifest);
        EXPECT_EQ(json.header("cache-control"), "no-cache");
        EXPECT_EQ(sig.body, "signature 1");
        etag = json.header("etag");
    }
    // A launcher that holds this manifest asks with its validator and gets no body.
    const auto unchanged = through_edge("/manifest.json?t=4", {"If-None-Match: " + etag});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");

    // A new build: the very next request has it, and the old validator no longer matches.
    brelix::test::write_file(store.path() / "manifest.json", R"({"serial":2})");
    fs::last_write_time(store.path() / "manifest.json", fs::file_time_type::clock::now() + std::chrono::seconds(5));
    const auto published = through_edge("/manifest.json?t=5", {"If-None-Match: " + etag});
    EXPECT_EQ(published.status, 200);
    EXPECT_EQ(published.body, R"({"serial":2})");

    const auto at_origin = origin->served();
    // The body went out once per version; every other request was a revalidation.
    EXPECT_EQ(statuses(to(at_origin, "/manifest.json")), (std::vector<int>{200, 304, 304, 304, 200}));
    EXPECT_EQ(statuses(to(at_origin, "/manifest.sig")), (std::vector<int>{200, 304, 304}));
    const auto at_edge = to(edge->served(), "/manifest.json");
    EXPECT_EQ(statuses(at_edge), (std::vector<int>{200, 200, 200, 304, 200}));
    ASSERT_EQ(at_edge.size(), 5u);
    EXPECT_EQ(at_edge[1].cache, "TCP_REFRESH_HIT");
}

TEST_F(Edge, ManifestGoesOutCompressedOnlyToClientsThatTakeGzip) {
    start();
    for (int round = 0; round < 2; ++round) {
        const auto gzip =
            through_edge("/manifest.json?t=" + std::to_string(round), {"Accept-Encoding: gzip, br, zstd"});
        EXPECT_EQ(gzip.body, compressed);
        EXPECT_EQ(gzip.header("content-encoding"), "gzip");
        const auto plain = through_edge("/manifest.json?t=" + std::to_string(round));
        EXPECT_EQ(plain.body, manifest);
        EXPECT_EQ(plain.header("content-encoding"), "");
        const auto no_gzip = through_edge("/manifest.json?t=" + std::to_string(round), {"Accept-Encoding: br"});
        EXPECT_EQ(no_gzip.body, manifest);
    }
    // Each form sent once; the rest revalidated.
    std::vector<std::uint64_t> bodies;
    for (const Served& answer : to(origin->served(), "/manifest.json")) {
        if (answer.status == 200) bodies.push_back(answer.body_bytes);
    }
    EXPECT_EQ(bodies, (std::vector<std::uint64_t>{compressed.size(), manifest.size()}));
}

// What reaches the origin when the same requests come twice, with each rule of the guide on, and
// with one left out at a time.
struct Rules {
    const char* name;
    std::function<void(TrafficServerOptions&)> change;
    std::vector<int> manifest_at_origin;  // statuses of the manifest.json requests the origin answered
    std::size_t ranges_at_origin;         // of the two equal range requests
};

class EdgeRules : public Edge, public ::testing::WithParamInterface<Rules> {};

TEST_P(EdgeRules, RepeatedRequestsReachTheOriginAsTheRulesSay) {
    TrafficServerOptions options;
    GetParam().change(options);
    start(std::move(options));
    for (int t = 1; t <= 2; ++t) {
        EXPECT_EQ(through_edge("/manifest.json?t=" + std::to_string(t)).body, manifest);
        const auto range = through_edge(object_path, {"Range: bytes=1000000-1999999"});
        EXPECT_EQ(range.status, 206);
        EXPECT_EQ(range.body, object.substr(1'000'000, 1'000'000));
        EXPECT_EQ(range.header("content-range"), "bytes 1000000-1999999/3000000");
    }
    // After the ranges: without range caching, a whole object in the cache would answer them.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(through_edge(object_path).body, object);
    const auto at_origin = origin->served();
    EXPECT_EQ(statuses(to(at_origin, "/manifest.json")), GetParam().manifest_at_origin);
    std::size_t ranges = 0, whole = 0;
    for (const Served& answer : to(at_origin, object_path)) (answer.range.empty() ? whole : ranges) += 1;
    EXPECT_EQ(ranges, GetParam().ranges_at_origin);
    EXPECT_EQ(whole, 1u);  // a whole object is cached whatever the rules
}

INSTANTIATE_TEST_SUITE_P(Cdn, EdgeRules,
                         ::testing::Values(Rules{"AsTheGuideSays", [](TrafficServerOptions&) {}, {200, 304}, 1},
                                           Rules{"WithoutRangeCaching",
                                                 [](TrafficServerOptions& o) { o.range_caching = false; },
                                                 {200, 304},
                                                 2},
                                           Rules{"WithTheQueryInTheKey",
                                                 [](TrafficServerOptions& o) { o.manifest_key_without_query = false; },
                                                 {200, 200},
                                                 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Edge, ByteCountsHoldHeadsAndBodies) {
    start();
    const auto whole = through_edge(object_path, {}, true);
    const auto range = through_edge(object_path, {"Range: bytes=0-99"}, true);
    ASSERT_EQ(whole.body, object);
    const auto at_edge = to(edge->served(), object_path);
    ASSERT_EQ(at_edge.size(), 2u);
    EXPECT_EQ(at_edge[0].body_bytes, object.size());
    EXPECT_EQ(at_edge[0].bytes, whole.head_bytes + object.size());
    EXPECT_EQ(at_edge[1].bytes, range.head_bytes + 100);
    const auto at_origin = to(origin->served(), object_path);
    ASSERT_EQ(at_origin.size(), 2u);
    EXPECT_EQ(at_origin[0].body_bytes, object.size());
    EXPECT_GT(at_origin[0].bytes, object.size() + 100);  // its head: status, dates, ETag, Cache-Control...
    EXPECT_LT(at_origin[0].bytes, object.size() + 1000);
    EXPECT_EQ(brelix::test::bytes_of(at_edge), at_edge[0].bytes + at_edge[1].bytes);
}

TEST_F(Edge, AnEdgeThatCannotStartSaysWhyFromItsLog) {
    try {
        start(TrafficServerOptions{.cache_bytes = 4096});
        FAIL() << "started without room for a cache";
    } catch (const std::runtime_error& failure) {
        // The tail of its own logs: here the abort in the cache's set-up that a 4 KiB cache file meets.
        const std::string text = failure.what();
        EXPECT_NE(text.find("traffic_server did not start"), std::string::npos);
        EXPECT_NE(text.find("diags.log:"), std::string::npos) << text;
        EXPECT_NE(text.find("Cache"), std::string::npos) << text;
    }
}

}  // namespace
