/*
 * Runs the launcher's HTTP client and its manifest fetch against local HTTPS servers and checks
 * the exact bytes, error texts and requests that result. A scripted FaultServer plays chosen
 * statuses, cut bodies, stalls and ETags and records what it was asked, while nginx serves a real
 * folder over HTTP/2. Clients built by client_for are tied to one server's URL and CA, so a server
 * has to be up before its client is made. The manifest tests sign their text at run time and then
 * follow the pair through fetch_manifest: manifest first, signature second, then the checks.
 * Tables that compare whole request lists start a new server for each row, because the record
 * grows with each request.
 */
#include "http_request.hpp"

#include "publish/compress.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"
#include "test_manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace brelix::app;
using brelix::test::FaultServer;
using brelix::test::NginxServer;
using brelix::test::Reply;
using brelix::test::TempDir;

// The smallest manifest these tests need: no files and one language. Signatures are made from this
// exact text at run time, so it can be edited without new signatures, but serial 7 is asserted
// below.
const std::string valid_manifest =
    R"({"format":1,"serial":7,"created":"2024-05-01","files":[],"langs":[{"code":"en","name":"English","files":[]}]})";

// Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions work only in functions
// returning void, and this one returns the client.
HttpClient client_for(const std::string& base_url, const std::string& ca_pem,
                      std::chrono::seconds read_timeout = std::chrono::seconds(60)) {
    HttpConfig config;
    config.base_url = base_url;
    config.ca_pem = ca_pem;
    config.user_agent = "Brelix-Launcher/1.0.4";
    config.read_timeout = read_timeout;
    auto client = make_http_client(std::move(config));
    EXPECT_TRUE(client) << client.error();
    return std::move(client).value();
}

// Folds success and failure into one string, so a table can hold either. The "body:" prefix keeps
// an empty body ("body:") apart from an error text. The base URL ends in a slash, so paths are
// given without a leading one.
std::string fetch_text(const HttpClient& client, const std::string& path) {
    auto body = fetch_manifest_file(client, client.config.base_url + path);
    return body ? "body:" + *body : body.error();
}

// The value of "?t=" in a recorded request target.
std::string t_of(const std::string& target) {
    // In "/manifest.json?t=170" the mark is found at 14, so the value starts at 17 and "170" comes
    // back. A target without it gives an empty string, on which a later std::stoll throws and
    // fails the test.
    const auto at = target.find("?t=");
    return at == std::string::npos ? std::string() : target.substr(at + 3);
}

// The read timeout is generous wherever a slow, shared machine must not turn into a failure.
constexpr std::chrono::seconds patient{30};

// GoogleTest builds a new fixture for each test, so the request record starts empty. The server
// must stay declared before the client, whose initializer reads its URL and CA.
class FaultServerFetch : public ::testing::Test {
protected:
    FaultServer server;
    HttpClient client = client_for(server.base_url(), server.ca_pem(), patient);
};

TEST_F(FaultServerFetch, EveryTwoHundredStatusIsAcceptedAndOthersAreNamed) {
    struct Case {
        int status;
        std::string expected;
    };
    // The body is kept for 2xx statuses, including unusual ones such as 299. For the rest the body
    // "abc" is dropped and the error names the status: 599 has no registered name and gets the
    // placeholder, and 301 is reported as an answer instead of being followed.
    const std::vector<Case> cases = {
        {200, "body:abc"},
        {203, "body:abc"},
        {206, "body:abc"},
        {299, "body:abc"},
        {404, "patch server: 404 Not Found"},
        {500, "patch server: 500 Internal Server Error"},
        {599, "patch server: 599 <unknown status code>"},
        {301, "patch server: 301 Moved Permanently"},
        {413, "patch server: 413 Content Too Large"},
    };
    for (const auto& c : cases) {
        // The same path is registered again on each turn, so the new reply has to take the place
        // of the last one before the fetch.
        server.on("/file", Reply{.status = c.status, .body = "abc"});
        EXPECT_EQ(fetch_text(client, "file"), c.expected) << c.status;
    }
    // An empty 200 is a success with no bytes, not a failure.
    server.on("/empty", Reply{.status = 200, .body = ""});
    EXPECT_EQ(fetch_text(client, "empty"), "body:");
}

TEST_F(FaultServerFetch, BodyLimitIsSixtyFourMebibytes) {
    // One string serves both sides of the limit: the first reply copies it at exactly
    // manifest_size_limit, then one more byte makes it the shortest body that must be refused.
    std::string body(manifest_size_limit, 'x');
    server.on("/at-limit", Reply{.body = body});
    body.push_back('x');
    server.on("/over-limit", Reply{.body = std::move(body)});

    const auto at_limit = fetch_manifest_file(client, server.base_url() + "at-limit");
    ASSERT_TRUE(at_limit) << at_limit.error();
    // Compares sizes, not texts, so a mismatch does not print a body of 64 MiB.
    EXPECT_EQ(at_limit->size(), manifest_size_limit);
    EXPECT_EQ(fetch_text(client, "over-limit"), "manifest too large");
}

TEST_F(FaultServerFetch, RequestCarriesTheUserAgentAndNothingElseOfOurs) {
    server.on("/file", Reply{.body = "abc"});
    ASSERT_EQ(fetch_text(client, "file"), "body:abc");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("user-agent"), "Brelix-Launcher/1.0.4");
    // Empty text here means the header was not sent. A Range would ask for part of the file, and
    // If-None-Match belongs only to a fetch that was given validators, which this one was not.
    EXPECT_EQ(requests[0].header("range"), "");
    // The manifest may come compressed; the launcher sends no other header of its own.
    EXPECT_THAT(requests[0].header("accept-encoding"), ::testing::HasSubstr("gzip"));
    EXPECT_EQ(requests[0].header("if-none-match"), "");
}

// Three ways for a connection to fail after it is made: closed halfway through the body, no answer
// at all, and a body that stops after 1,000 of its 100,000 bytes. The last two end only by the
// read timeout, hence a client with one second instead of the fixture's thirty.
TEST_F(FaultServerFetch, TransportFailuresAreNetworkTexts) {
    server.on("/cut", Reply{.body = std::string(100000, 'x'), .cut_after = 50000});
    server.on("/silent", Reply{.body = "abc", .stall_before_head = true});
    server.on("/stalls", Reply{.body = std::string(100000, 'x'), .stall_after = 1000});
    const auto impatient = client_for(server.base_url(), server.ca_pem(), std::chrono::seconds(1));
    for (const char* path : {"cut", "silent", "stalls"}) {
        const std::string text = fetch_text(impatient, path);
        // rfind with position 0 is a "starts with" test. Only the prefix is fixed; the detail
        // after it has to be there but may be worded freely.
        EXPECT_EQ(text.rfind("network: ", 0), 0u) << path << ": " << text;
        EXPECT_GT(text.size(), std::string("network: ").size()) << path;
    }
}

TEST(HttpClientTransport, RefusedConnectionUntrustedServerAndPlainHttpFail) {
    FaultServer server;
    server.on("/file", Reply{.body = "abc"});
    // The server lives only inside the lambda, so the URL outlasts it and names a port where it no
    // longer listens.
    const std::string closed_port_url = [] {
        FaultServer gone;
        return gone.base_url();
    }();
    // A CA that did not sign the server's certificate, so the TLS handshake has to fail although
    // the server itself is up.
    const auto other_ca = brelix::test::make_throwaway_pki().ca_pem;
    const std::string plain_http = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

    for (const auto& [url, ca] : {std::pair{closed_port_url, server.ca_pem()}, std::pair{server.base_url(), other_ca},
                                  std::pair{plain_http, server.ca_pem()}}) {
        const auto client = client_for(url, ca);
        const std::string text = fetch_text(client, "file");
        EXPECT_EQ(text.rfind("network: ", 0), 0u) << url << ": " << text;
    }
    // Checked after all three attempts: neither the wrong CA nor plain HTTP on the TLS port got as
    // far as a request the server could record.
    EXPECT_TRUE(server.requests().empty());
}

class FaultServerManifest : public FaultServerFetch {
protected:
    void publish(const std::string& manifest, const std::string& signature) {
        server.on("/manifest.json", Reply{.body = manifest});
        server.on("/manifest.sig", Reply{.body = signature});
    }
    std::string fetch() {
        auto fetched = fetch_manifest(client, brelix::test::test_manifest_key_hex());
        return fetched ? "ok" : fetched.error();
    }
    std::vector<std::string> targets() {
        std::vector<std::string> list;
        for (const auto& request : server.requests())
            list.push_back(request.target.substr(0, request.target.find('?')));
        return list;
    }
};

TEST_F(FaultServerManifest, SignedManifestArrivesWithItsExactBytes) {
    const std::string signature = brelix::test::sign_with_test_key(valid_manifest);
    publish(valid_manifest, signature);
    // Both bounds are cut to whole seconds, as t is, so before <= t <= after holds even when the
    // fetch falls within a single second.
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto fetched = fetch_manifest(client, brelix::test::test_manifest_key_hex());
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->manifest.serial, 7u);
    EXPECT_EQ(fetched->manifest_bytes(), valid_manifest);
    EXPECT_EQ(fetched->signature_text, signature);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target.rfind("/manifest.json?t=", 0), 0u) << requests[0].target;
    EXPECT_EQ(requests[1].target.rfind("/manifest.sig?t=", 0), 0u) << requests[1].target;
    // Both requests of one fetch carry the same t, so the clock is read once for the pair and not
    // once per file.
    EXPECT_EQ(t_of(requests[0].target), t_of(requests[1].target));
    const long long t = std::stoll(t_of(requests[0].target));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

TEST_F(FaultServerManifest, FailuresOfEitherFileAndOfTheSignature) {
    const std::string signature = brelix::test::sign_with_test_key(valid_manifest);
    const std::string wrong_format = R"({"format":2,"serial":7,"created":"","files":[],"langs":[]})";
    // "requested" lists the paths in order, which shows where the fetch stopped: a manifest that
    // fails leaves the signature unasked. Only the silent server's row shortens the timeout, since
    // that row has to wait it out.
    struct Case {
        std::string name;
        Reply manifest;
        Reply sig;
        std::string expected;
        std::vector<std::string> requested;
        std::chrono::seconds read_timeout = patient;
    };
    const std::vector<std::string> both = {"/manifest.json", "/manifest.sig"};
    const std::vector<std::string> first_only = {"/manifest.json"};
    const std::vector<Case> cases = {
        {"404 on the signature only", {.body = valid_manifest}, {.status = 404}, "patch server: 404 Not Found", both},
        {"500 on the manifest",
         {.status = 500},
         {.body = signature},
         "patch server: 500 Internal Server Error",
         first_only},
        {"manifest over the limit",
         {.body = std::string(manifest_size_limit + 1, ' ')},
         {.body = signature},
         "manifest too large",
         first_only},
        {"signature over the limit",
         {.body = valid_manifest},
         {.body = std::string(manifest_size_limit + 1, 'A')},
         "manifest too large",
         both},
        {"manifest silent",
         {.body = valid_manifest, .stall_before_head = true},
         {.body = signature},
         "network: ",
         first_only,
         std::chrono::seconds(1)},
        {"lone 0xFF signature", {.body = valid_manifest}, {.body = "\xFF"}, "bad signature", both},
        {"empty signature", {.body = valid_manifest}, {.body = ""}, "bad signature length", both},
        // Only a signature that does not match asks for the key statement (none here: 404).
        {"changed manifest",
         {.body = valid_manifest + "\n"},
         {.body = signature},
         "manifest signature does not match",
         {"/manifest.json", "/manifest.sig", "/keys.json"}},
        {"signed but invalid",
         {.body = wrong_format},
         {.body = brelix::test::sign_with_test_key(wrong_format)},
         "unknown manifest format 2",
         both},
    };
    for (const auto& c : cases) {
        FaultServer fresh;
        fresh.on("/manifest.json", c.manifest);
        fresh.on("/manifest.sig", c.sig);
        const auto fresh_client = client_for(fresh.base_url(), fresh.ca_pem(), c.read_timeout);
        auto fetched = fetch_manifest(fresh_client, brelix::test::test_manifest_key_hex());
        ASSERT_FALSE(fetched) << c.name;
        // "network: " is compared as a prefix, because the detail after it is not fixed; the other
        // texts must match whole.
        if (c.expected == "network: ") {
            EXPECT_EQ(fetched.error().rfind(c.expected, 0), 0u) << c.name << ": " << fetched.error();
        } else {
            EXPECT_EQ(fetched.error(), c.expected) << c.name;
        }
        std::vector<std::string> requested;
        // The query is cut off because t differs from run to run.
        for (const auto& request : fresh.requests())
            requested.push_back(request.target.substr(0, request.target.find('?')));
        EXPECT_EQ(requested, c.requested) << c.name;
    }
}

// With the kept pair's validators both requests are conditional. Both unchanged: nothing is
// fetched. Only one unchanged: both are fetched again whole, never a pair of two times. A server
// without validators is asked plainly every time.
TEST_F(FaultServerManifest, TheKeptPairIsAskedForOnlyIfChanged) {
    const std::string signature = brelix::test::sign_with_test_key(valid_manifest);
    struct Case {
        std::string name;
        std::string manifest_etag, signature_etag;  // what the server sends now
        bool not_modified;
        std::vector<std::string> conditions;  // If-None-Match of each request, in order
    };
    // Traced for "only the signature changed": the manifest is asked with "m1" and is unchanged,
    // the signature is asked with "s1" but is now "s2", so both are asked again with no condition,
    // giving four requests. When the manifest itself has changed, the signature is asked plainly
    // at once, giving two.
    const std::vector<Case> cases = {
        {"both unchanged", "\"m1\"", "\"s1\"", true, {"\"m1\"", "\"s1\""}},
        {"manifest changed", "\"m2\"", "\"s2\"", false, {"\"m1\"", ""}},
        {"only the signature changed", "\"m1\"", "\"s2\"", false, {"\"m1\"", "\"s1\"", "", ""}},
        {"no validators", "", "", false, {"\"m1\"", ""}},
    };
    const PairValidators kept{server.base_url(), {"\"m1\"", ""}, {"\"s1\"", ""}, std::string(64, 'a')};
    for (const auto& c : cases) {
        FaultServer fresh;
        fresh.on("/manifest.json", Reply{.body = valid_manifest, .etag = c.manifest_etag});
        fresh.on("/manifest.sig", Reply{.body = signature, .etag = c.signature_etag});
        const auto fresh_client = client_for(fresh.base_url(), fresh.ca_pem(), patient);
        // Validators count only for the base URL they came from, and each new server has its own,
        // so the kept ones are moved to this server first.
        PairValidators from_here = kept;
        from_here.base_url = fresh.base_url();
        auto fetched = fetch_manifest(fresh_client, brelix::test::test_manifest_key_hex(), &from_here);
        ASSERT_TRUE(fetched) << c.name << ": " << fetched.error();
        EXPECT_EQ(fetched->not_modified, c.not_modified) << c.name;
        // An unchanged pair brings no bodies, so there are bytes and new validators to compare
        // only in the other rows.
        if (!c.not_modified) {
            EXPECT_EQ(fetched->manifest_bytes(), valid_manifest) << c.name;
            EXPECT_EQ(fetched->validators.manifest.etag, c.manifest_etag) << c.name;
            EXPECT_EQ(fetched->validators.signature.etag, c.signature_etag) << c.name;
            EXPECT_EQ(fetched->validators.signature_digest, brelix::test::sha256_hex(signature)) << c.name;
        }
        std::vector<std::string> conditions;
        for (const auto& request : fresh.requests()) conditions.push_back(request.header("if-none-match"));
        EXPECT_EQ(conditions, c.conditions) << c.name;

        // Validators from another server are not sent to this one.
        PairValidators elsewhere = kept;
        elsewhere.base_url = "https://127.0.0.1:9/";
        // Has to follow the comparison of conditions, since it adds requests to the same record.
        // The foreign URL is only compared, not dialled: the client still talks to its own server.
        ASSERT_TRUE(fetch_manifest(fresh_client, brelix::test::test_manifest_key_hex(), &elsewhere));
        EXPECT_EQ(fresh.requests().back().header("if-none-match"), "") << c.name;
    }
}

// A manifest sent compressed is decoded before anything else sees it, and the size limit is the
// decoded body's: a small gzip body that decodes past it is refused.
TEST_F(FaultServerFetch, ACompressedBodyIsDecodedAndLimitedByItsDecodedSize) {
    // Carries its own line ending because it goes into the response head as a raw header line.
    const std::string gzip_head = "Content-Encoding: gzip\r\n";
    server.on("/small", Reply{.body = brelix::publish::gzip_compress("abc").value(), .extra_head = gzip_head});
    EXPECT_EQ(fetch_text(client, "small"), "body:abc");
    const std::string over = brelix::publish::gzip_compress(std::string(manifest_size_limit + 1, ' ')).value();
    // Guards the premise of the test: deflate shrinks a run of equal bytes about a thousandfold,
    // so 64 MiB of spaces is well under 1 MiB on the wire. A limit that counted received bytes
    // would let this body through.
    ASSERT_LT(over.size(), 1u << 20);
    server.on("/over", Reply{.body = over, .extra_head = gzip_head});
    EXPECT_EQ(fetch_text(client, "over"), "manifest too large");
    const std::string at = brelix::publish::gzip_compress(std::string(manifest_size_limit, ' ')).value();
    server.on("/at", Reply{.body = at, .extra_head = gzip_head});
    const auto at_limit = fetch_manifest_file(client, server.base_url() + "at");
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->size(), manifest_size_limit);
}

TEST_F(FaultServerManifest, TheKeyIsDecodedAtEveryCall) {
    // The published pair is good, so the error can only come from the key text. It is returned
    // like other failures, not thrown.
    publish(valid_manifest, brelix::test::sign_with_test_key(valid_manifest));
    const auto fetched = fetch_manifest(client, "not hex");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().rfind("public key is hex", 0), 0u) << fetched.error();
}

// nginx: the real kind of server a store sits on, over HTTP/2, with connections kept and shared.
class NginxFetch : public ::testing::Test {
protected:
    // The order matters: the files are in place before nginx starts, and the client comes last
    // because the URL and CA are read from the running server.
    void SetUp() override {
        write("manifest.json", valid_manifest);
        write("manifest.sig", brelix::test::sign_with_test_key(valid_manifest));
        server = std::make_unique<NginxServer>(store.path());
        client = client_for(server->base_url(), server->ca_pem());
    }
    void write(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // return. Binary mode keeps the bytes exactly as signed.
        std::ofstream(store.path() / name, std::ios::binary) << bytes;
    }
    // Declared before the server so that it is destroyed after it: the folder outlives the nginx
    // that serves from it.
    TempDir store;
    std::unique_ptr<NginxServer> server;
    HttpClient client;
};

TEST_F(NginxFetch, ManifestOverHttp2AndMissingFileNamed) {
    const auto fetched = fetch_manifest(client, brelix::test::test_manifest_key_hex());
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->manifest_bytes(), valid_manifest);
    EXPECT_EQ(fetch_text(client, "nothing-here"), "patch server: 404 Not Found");

    const auto log = server->access_log();
    // Manifest, signature and the missing file: a 404 is logged too. Each line starts with the
    // protocol, which shows that HTTP/2 was really negotiated.
    ASSERT_EQ(log.size(), 3u);
    for (const auto& line : log) {
        EXPECT_EQ(line.rfind("HTTP/2.0 ", 0), 0u) << line;
        EXPECT_NE(line.find("\"Brelix-Launcher/1.0.4\""), std::string::npos) << line;
    }
    EXPECT_NE(log[0].find("GET /manifest.json?t="), std::string::npos) << log[0];
}

// Test builds trust the committed test CA; nginx with the committed certificate is what the real
// executables meet on the reserved port.
TEST(CompiledConfig, TrustsTheCommittedTestCertificate) {
    HttpConfig config = compiled_http_config();
    if (config.ca_pem.empty()) GTEST_SKIP() << "this build trusts the system store, not the test CA";
    TempDir store;
    std::ofstream(store.path() / "manifest.json", std::ios::binary) << valid_manifest;
    NginxServer server(store.path(), {.port = 0, .pki = brelix::test::committed_test_pki()});
    // Only the address is replaced; the CA and the other settings stay as compiled in, which is
    // what this test is about.
    config.base_url = server.base_url();
    const auto client = make_http_client(std::move(config));
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(fetch_text(*client, "manifest.json"), "body:" + valid_manifest);
}

// The publisher's compressed copy through nginx's gzip_static: the manifest arrives compressed
// (its body on the wire well under its size) and decoded exactly, and its validators hold for
// the next fetch, which nginx answers "not modified".
TEST(NginxCompressed, ThePublishedGzipCopyIsServedAndDecoded) {
    TempDir store;
    std::string manifest = valid_manifest;
    brelix::test::serve_signed_manifest(store.path(), manifest);
    std::ofstream(store.path() / "manifest.json.gz", std::ios::binary)
        << brelix::publish::gzip_compress(manifest).value();
    // With gzip_static nginx looks for the requested name plus ".gz" and sends that file as it is
    // to a client that accepts gzip.
    NginxServer server(store.path(), brelix::test::NginxOptions{.location_directives = "gzip_static on;"});
    const HttpClient client = client_for(server.base_url(), server.ca_pem());
    auto fetched = fetch_manifest(client, brelix::test::test_manifest_key_hex());
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->manifest_bytes(), manifest);
    const auto log = server.access_log();
    ASSERT_FALSE(log.empty());
    // The log line ends in the number of body bytes sent, so the text after the last space is that
    // count. The first line is the manifest's, as it is requested before the signature.
    const std::uint64_t sent = std::stoull(log.front().substr(log.front().rfind(' ') + 1));
    EXPECT_EQ(sent, fs::file_size(store.path() / "manifest.json.gz")) << log.front();

    // not_modified needs both files unchanged. nginx derives a static file's ETag from its
    // modification time and length, so the store must not be rewritten between the two fetches.
    auto again = fetch_manifest(client, brelix::test::test_manifest_key_hex(), &fetched->validators);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->not_modified);
}

}  // namespace
