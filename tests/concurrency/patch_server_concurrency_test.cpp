// One HTTP client shared by several threads: its connection cache is shared and locked.

#include "http_request.hpp"

#include "servers.hpp"
#include "test_manifest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brelix::app;
using brelix::test::NginxServer;
using brelix::test::TempDir;

// Written and signed from this one string, so the signature matches the served bytes.
const std::string valid_manifest =
    R"({"format":1,"serial":7,"created":"2024-05-01","files":[],"langs":[{"code":"en","name":"English","files":[]}]})";

class NginxFetch : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(store.path() / "manifest.json", std::ios::binary) << valid_manifest;
        std::ofstream(store.path() / "manifest.sig", std::ios::binary)
            << brelix::test::sign_with_test_key(valid_manifest);
        server = std::make_unique<NginxServer>(store.path());
        HttpConfig config;
        config.base_url = server->base_url();
        config.ca_pem = server->ca_pem();
        config.user_agent = "Brelix-Launcher/1.0.4";
        // A failed assertion here ends SetUp, and the test body is then skipped, so it never uses
        // an empty client.
        auto made = make_http_client(std::move(config));
        ASSERT_TRUE(made) << made.error();
        client = std::move(made).value();
    }
    // Members are destroyed in reverse order: the client goes first, then the server, and last the
    // folder it serves.
    TempDir store;
    std::unique_ptr<NginxServer> server;
    HttpClient client;
};

TEST_F(NginxFetch, RequestsShareOneConnectionAcrossThreads) {
    const auto connects_of = [&](const std::string& path) {
        char error_buffer[CURL_ERROR_SIZE];
        auto easy = new_request(client, client.config.base_url + path, error_buffer);
        EXPECT_TRUE(easy);
        // The unary plus makes a plain function pointer, which the variadic curl_easy_setopt
        // needs. Returning the full size tells curl that everything was consumed; a smaller count
        // would abort the transfer.
        const auto discard = +[](char*, size_t size, size_t count, void*) { return size * count; };
        curl_easy_setopt(easy->get(), CURLOPT_WRITEFUNCTION, discard);
        EXPECT_EQ(curl_easy_perform(easy->get()), CURLE_OK) << error_buffer;
        // Counts the new connections this transfer opened; -1 matches neither expectation if the
        // query fails.
        long connects = -1;
        curl_easy_getinfo(easy->get(), CURLINFO_NUM_CONNECTS, &connects);
        return connects;
    };
    // The order matters: the first request has to open the connection that the second, on a new
    // handle, reuses.
    EXPECT_EQ(connects_of("manifest.json"), 1);
    EXPECT_EQ(connects_of("manifest.sig"), 0);  // the first request's connection, kept in the share

    std::vector<std::thread> threads;
    std::atomic<int> fetched{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) {
                // Failures are only left uncounted here, so the total after the joins exposes
                // them: 6 threads times 5 fetches makes 30.
                if (fetch_manifest_file(client, client.config.base_url + "manifest.json")) ++fetched;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(fetched.load(), 30);
}

}  // namespace
