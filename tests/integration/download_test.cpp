/*
 * Downloads objects over HTTPS from two kinds of local server and checks the part file, the error
 * text, the requests and the shared byte counter after each outcome. An entry carries the digest
 * and size of some content, the server answers at the path made from that digest, and the client
 * writes to a part file in a temporary folder. A scripted server plays the faults, while nginx
 * shows the same code against real range requests and many transfers at once. Progress has one
 * rule throughout: a finished download counts its full size, and a failed or dropped one counts
 * nothing.
 */
#include "download.hpp"
#include "transfers.hpp"

#include "platform/platform.hpp"
#include "servers.hpp"
#include "sha256_hex.hpp"

#include <brelix/digest.hpp>
#include <brelix/manifest.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace brelix::app;
using brelix::common::FileEntry;
using brelix::test::FaultServer;
using brelix::test::NginxServer;
using brelix::test::Reply;
using brelix::test::TempDir;

// The same size and seed give the same bytes, so a test can rebuild content instead of keeping it.
// The i / 1009 term breaks the 256-byte repeat that i * 131 alone would have, so a piece written
// at the wrong offset shows up. Seeds 1 and 9 start with 7 and 63 and differ at every position.
std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 1009 + seed * 7) & 0xff);
    return bytes;
}

// The digest and size always fit the content given here; a test makes a mismatch by serving
// another body for the entry.
FileEntry entry_for(const std::string& content, const std::string& p = "Data/pack.bin") {
    return FileEntry{p, brelix::test::sha256_hex(content), content.size(), false};
}

// A file that cannot be opened reads as an empty string, so a test that expects no bytes must
// check separately that the file exists.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next call looks at it.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// EXPECT is used because the ASSERT macros return without a value, which a function returning a
// client cannot do.
HttpClient client_for(const std::string& base_url, const std::string& ca_pem, std::chrono::seconds read_timeout) {
    HttpConfig config;
    config.base_url = base_url;
    config.ca_pem = ca_pem;
    config.user_agent = "Brelix-Launcher/1.0.4";
    config.read_timeout = read_timeout;
    auto client = make_http_client(std::move(config));
    EXPECT_TRUE(client) << client.error();
    return std::move(client).value();
}

// GoogleTest builds a new fixture for each test, so server, folder and counter start clean. Within
// one test they carry over from attempt to attempt, which is why some loops reset the counter or
// the part file themselves.
class FaultServerDownload : public ::testing::Test {
protected:
    // One attempt as the update makes it, counting into the shared `bytes`.
    std::string attempt(const FileEntry& entry) {
        auto result = download_object(client, folder.path(), entry, bytes);
        if (!result) return result.error();
        EXPECT_EQ(*result, part_file_path(folder.path(), entry));
        return "ok";
    }
    // Publishes content at the path of its own digest. Tests call it again with the same content
    // to change how the next attempt is answered.
    void serve(const std::string& content, Reply reply = {}) {
        reply.body = content;
        server.on("/" + brelix::common::object_path(brelix::test::sha256_hex(content)), std::move(reply));
    }
    // The path comes from the entry and not from the body, so a reply can carry an error page or
    // bytes that do not match the entry.
    void serve_for(const FileEntry& entry, Reply reply) {
        server.on("/" + brelix::common::object_path(entry.h), std::move(reply));
    }
    fs::path part(const FileEntry& entry) { return part_file_path(folder.path(), entry); }
    // An empty result means a request without a Range header; the placeholder keeps that apart
    // from no request at all.
    std::string last_range() {
        const auto requests = server.requests();
        return requests.empty() ? "<no request>" : requests.back().header("range");
    }

    // Must stay declared before the client, whose initializer reads the server's URL and CA
    // certificate.
    FaultServer server;
    // Generous: a slow, shared machine must not turn into a failure.
    HttpClient client = client_for(server.base_url(), server.ca_pem(), std::chrono::seconds(30));
    TempDir folder;
    std::atomic<std::uint64_t> bytes{0};
};

TEST_F(FaultServerDownload, FreshDownloadStreamsIntoThePartFile) {
    const std::string content = pattern(3'000'000);
    const FileEntry entry = entry_for(content);
    serve(content);
    ASSERT_EQ(attempt(entry), "ok");
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(read_bytes(part(entry)) == content);
    EXPECT_EQ(part(entry).filename(), entry.h + ".part");
    EXPECT_EQ(bytes.load(), content.size());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Spells the object path out by hand: serve() builds its path with object_path, so comparing
    // against that function would not notice a changed layout.
    EXPECT_EQ(requests[0].target, "/o/" + entry.h.substr(0, 2) + "/" + entry.h);
    EXPECT_EQ(requests[0].header("range"), "");
    EXPECT_EQ(requests[0].header("user-agent"), "Brelix-Launcher/1.0.4");
}

// What an earlier run left in the part file decides the request; the result is the same content.
TEST_F(FaultServerDownload, LeftoverPartFiles) {
    const std::string content = pattern(2'500'000);
    const FileEntry entry = entry_for(content);
    const std::string half = content.substr(0, 1'200'000);
    struct Case {
        std::string name;
        std::optional<std::string> leftover;
        bool honour_range;
        std::string expected_range;
    };
    // Only a part file that is neither empty nor as long as the content is resumed: 1,200,000 of
    // 2,500,000 bytes asks for "bytes=1200000-". At the full size or beyond there is nothing left
    // to ask for, so the request goes out without a range and the whole content comes again.
    const std::vector<Case> cases = {
        {"no part file", std::nullopt, true, ""},
        {"half, resumed", half, true, "bytes=1200000-"},
        {"half, server ignores Range", half, false, "bytes=1200000-"},
        {"exact size, fetched again whole", content, true, ""},
        {"exact size but damaged, fetched again whole", pattern(content.size(), 9), true, ""},
        {"longer than the content, deleted first", content + "tail", true, ""},
        {"empty part file", std::string(), true, ""},
    };
    for (const auto& c : cases) {
        fs::remove(part(entry));
        if (c.leftover) write_bytes(part(entry), *c.leftover);
        Reply reply;
        // When the range is ignored, the whole body arrives although half is on disk. Appending it
        // would give 3,700,000 bytes, so the attempt has to start the file over.
        reply.honour_range = c.honour_range;
        serve(content, reply);
        bytes = 0;
        EXPECT_EQ(attempt(entry), "ok") << c.name;
        EXPECT_EQ(last_range(), c.expected_range) << c.name;
        EXPECT_TRUE(read_bytes(part(entry)) == content) << c.name;
        // Re-read bytes are counted once: a restart from byte 0 rolls them back.
        EXPECT_EQ(bytes.load(), content.size()) << c.name;
    }
}

// Even with nothing to fetch, a request is made and an empty part file is created, so the caller
// finds a file there as for other entries.
TEST_F(FaultServerDownload, EmptyContent) {
    const FileEntry entry = entry_for("");
    serve("");
    ASSERT_EQ(attempt(entry), "ok");
    EXPECT_EQ(last_range(), "");
    EXPECT_TRUE(fs::exists(part(entry)));
    EXPECT_EQ(fs::file_size(part(entry)), 0u);
    EXPECT_EQ(bytes.load(), 0u);
}

TEST_F(FaultServerDownload, StatusOutsideTwoHundredsLeavesThePartFileAlone) {
    const std::string content = pattern(400'000);
    const FileEntry entry = entry_for(content, "BGM/111.mp3");
    const std::string half = content.substr(0, 150'000);
    // The 304 row shows that a redirect-class status is a failure too, and 599 has no standard
    // reason phrase to print. The error page must not reach the part file, or a later resume would
    // continue after foreign bytes.
    for (const auto& [status, expected] :
         std::vector<std::pair<int, std::string>>{{404, "patch server: 404 Not Found for BGM/111.mp3"},
                                                  {500, "patch server: 500 Internal Server Error for BGM/111.mp3"},
                                                  {599, "patch server: 599 <unknown status code> for BGM/111.mp3"},
                                                  {304, "patch server: 304 Not Modified for BGM/111.mp3"}}) {
        write_bytes(part(entry), half);
        serve_for(entry, Reply{.status = status, .body = "error page"});
        bytes = 0;
        EXPECT_EQ(attempt(entry), expected);
        EXPECT_TRUE(read_bytes(part(entry)) == half) << status;
        EXPECT_EQ(bytes.load(), 0u) << status;
    }
    // Any other 2xx is the whole content.
    fs::remove(part(entry));
    serve_for(entry, Reply{.status = 203, .body = content});
    EXPECT_EQ(attempt(entry), "ok");
}

TEST_F(FaultServerDownload, BodiesThatFailTheirCheck) {
    const std::string content = pattern(700'000);
    const FileEntry entry = entry_for(content, "Brelix.exe");
    struct Case {
        std::string name;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"longer than s", content + "x", "Brelix.exe is larger than expected"},
        {"far longer than s", content + pattern(300'000, 3), "Brelix.exe is larger than expected"},
        {"shorter than s", content.substr(0, content.size() - 1),
         "Brelix.exe failed its check; it will be downloaded again"},
        {"wrong digest", pattern(content.size(), 4), "Brelix.exe failed its check; it will be downloaded again"},
    };
    // A complete body that is wrong removes the part file; keeping it would make the next attempt
    // resume from bad bytes. One byte too many (700,001) is reported as larger, while one too few
    // (699,999) is only found by the final check. The counter is not reset between rows, so each
    // failure has to bring it back to zero itself.
    for (const auto& c : cases) {
        serve_for(entry, Reply{.body = c.body});
        EXPECT_EQ(attempt(entry), c.expected) << c.name;
        EXPECT_FALSE(fs::exists(part(entry))) << c.name;
        EXPECT_EQ(bytes.load(), 0u) << c.name;
    }
}

TEST_F(FaultServerDownload, CutConnectionResumesFromTheBytesOnDisk) {
    const std::string content = pattern(2'000'000);
    const FileEntry entry = entry_for(content);
    serve(content, Reply{.cut_after = 800'000});
    const std::string first = attempt(entry);
    // rfind with position 0 tests for a prefix; the rest of the text depends on how the connection
    // broke.
    EXPECT_EQ(first.rfind("network: ", 0), 0u) << first;
    ASSERT_TRUE(fs::exists(part(entry)));
    // Fewer than the 800,000 bytes sent may have reached the disk before the cut, so the expected
    // range is taken from the file's real size.
    const auto kept = fs::file_size(part(entry));
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 800'000u);
    EXPECT_TRUE(read_bytes(part(entry)) == content.substr(0, kept));
    EXPECT_EQ(bytes.load(), 0u);  // the failed attempt's bytes were taken back

    serve(content);
    ASSERT_EQ(attempt(entry), "ok");
    EXPECT_EQ(last_range(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(read_bytes(part(entry)) == content);
    EXPECT_EQ(bytes.load(), content.size());
}

// The update drops the attempts in flight once the server is gone: what they counted, the resumed
// bytes included, goes back off the progress, and the part file stays.
TEST_F(FaultServerDownload, DroppedAttemptTakesItsBytesBack) {
    const std::string content = pattern(200'000);
    const FileEntry entry = entry_for(content);
    write_bytes(part(entry), content.substr(0, 60'000));
    // Only begins the attempt and never runs the transfer, so the 60,000 bytes counted below can
    // only come from the part file.
    auto download = begin_download(client, folder.path(), entry, bytes);
    ASSERT_TRUE(download) << download.error();
    EXPECT_EQ(bytes.load(), 60'000u);
    EXPECT_EQ(counted_bytes(*download), 60'000u);
    // Destroys the attempt without finish_download; its destruction alone has to correct the
    // counter.
    download->reset();
    EXPECT_EQ(bytes.load(), 0u);
    EXPECT_EQ(fs::file_size(part(entry)), 60'000u);
}

TEST_F(FaultServerDownload, StalledServerEndsWithTheReadTimeout) {
    const std::string content = pattern(500'000);
    const FileEntry entry = entry_for(content);
    const auto impatient = client_for(server.base_url(), server.ca_pem(), std::chrono::seconds(1));
    // The first reply stalls before any header and leaves no body bytes, so the 100,000 bytes
    // checked after the loop come from the second.
    for (const auto& reply : {Reply{.stall_before_head = true}, Reply{.stall_after = 100'000}}) {
        serve(content, reply);
        const auto started = std::chrono::steady_clock::now();
        // Called directly because attempt() uses the fixture's client with its 30-second timeout.
        const auto result = download_object(impatient, folder.path(), entry, bytes);
        ASSERT_FALSE(result);
        const std::string text = result.error();
        EXPECT_EQ(text.rfind("network: ", 0), 0u) << text;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
    EXPECT_EQ(fs::file_size(part(entry)), 100'000u);  // kept for the next attempt
}

TEST_F(FaultServerDownload, PartFileThatCannotBeWritten) {
    const std::string content = pattern(100'000);
    const FileEntry entry = entry_for(content);
    serve(content);

    // A directory at the part file's path makes opening it fail; it is removed so the second half
    // can write there.
    fs::create_directory(part(entry));
    EXPECT_EQ(attempt(entry), platform::error_text(EISDIR));
    fs::remove(part(entry));

    // A file size limit refuses the writes past it; what was written stays for the next attempt.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // SIGXFSZ ends the process by default. Ignored, it lets the write past the limit fail with
    // EFBIG, which the download can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard limit
    // again.
    limited.rlim_cur = 40'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit holds for the whole process, so the result is kept and checked only after the
    // limit and the signal handler are restored.
    const std::string written = attempt(entry);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(written, "disk: " + platform::error_text(EFBIG));
    EXPECT_EQ(fs::file_size(part(entry)), 40'000u);
}

// Links and special files planted where the part file goes are replaced, never written through
// and never waited on.
TEST_F(FaultServerDownload, PlantedLinksAndSpecialFilesAreReplaced) {
    const std::string content = pattern(100'000);
    const FileEntry entry = entry_for(content);
    serve(content);
    const TempDir outside;
    const fs::path precious = outside.path() / "precious";
    const std::string prefix = content.substr(0, 30'000);  // looks like a part file to resume

    // Each plant is a function because it has to run after the old part file is removed. A hard
    // link does not look like a link, /dev/full refuses writes, and opening a FIFO for writing
    // blocks until a reader comes.
    const std::vector<std::pair<std::string, std::function<void()>>> plants = {
        {"link to a file", [&] { fs::create_symlink(precious, part(entry)); }},
        {"dangling link", [&] { fs::create_symlink(outside.path() / "absent", part(entry)); }},
        {"second name of a file", [&] { fs::create_hard_link(precious, part(entry)); }},
        {"link to /dev/full", [&] { fs::create_symlink("/dev/full", part(entry)); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(part(entry).c_str(), 0644), 0); }},
    };
    for (const auto& [name, plant] : plants) {
        SCOPED_TRACE(name);
        // Restored for each plant, so damage from one row cannot show up in the next.
        write_bytes(precious, prefix);
        fs::remove(part(entry));
        plant();
        // Runs on another thread so that an attempt blocked on the FIFO becomes a failure after 60
        // seconds.
        auto result = std::async(std::launch::async, [&] { return attempt(entry); });
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the attempt waits on what was planted";
            ::close(::open(part(entry).c_str(), O_RDONLY | O_NONBLOCK));  // lets a blocked writer go on
        }
        // get() waits without a limit, which is why a blocked writer had to be released first.
        EXPECT_EQ(result.get(), "ok");
        EXPECT_FALSE(fs::is_symlink(part(entry)));
        EXPECT_TRUE(read_bytes(part(entry)) == content);
        EXPECT_TRUE(read_bytes(precious) == prefix) << "written through to a file outside";
        // Writing through the dangling link would have created this file.
        EXPECT_FALSE(fs::exists(outside.path() / "absent"));
    }
}

TEST(DownloadTransport, UnreachableServerIsANetworkText) {
    // The server is destroyed when the lambda returns, which leaves a well-formed URL with nothing
    // listening behind it.
    const std::string url = [] {
        FaultServer gone;
        return gone.base_url();
    }();
    const auto client = client_for(url, brelix::test::make_throwaway_pki().ca_pem, std::chrono::seconds(60));
    TempDir folder;
    std::atomic<std::uint64_t> bytes{0};
    const auto result = download_object(client, folder.path(), entry_for("abc"), bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("network: ", 0), 0u) << result.error();
}

// nginx serving a real store layout, over HTTP/2.
class NginxDownload : public ::testing::Test {
protected:
    // Puts the object where nginx will look for it but leaves the download folder alone, so a test
    // plants its own part files.
    FileEntry publish(const std::string& content, const std::string& p) {
        const FileEntry entry = entry_for(content, p);
        const fs::path object = store.path() / brelix::common::object_path(entry.h);
        fs::create_directories(object.parent_path());
        write_bytes(object, content);
        return entry;
    }
    // The client is only default-constructed until this runs, so it must come before the first
    // download. The server starts first because its URL and CA certificate configure the client.
    void start() {
        server = std::make_unique<NginxServer>(store.path());
        client = client_for(server->base_url(), server->ca_pem(), std::chrono::seconds(60));
    }
    // Declared before the server, so nginx is destroyed before the folder it serves is removed.
    TempDir store;
    TempDir folder;
    std::unique_ptr<NginxServer> server;
    HttpClient client;
};

TEST_F(NginxDownload, ResumesWithARangeRequest) {
    const std::string content = pattern(5'000'000);
    const FileEntry entry = publish(content, "Data/big.pak");
    start();
    // The range names the first missing byte counted from zero, so 3,000,001 bytes on disk ask for
    // "bytes=3000001-" and 1,999,999 bytes travel.
    write_bytes(part_file_path(folder.path(), entry), content.substr(0, 3'000'001));
    std::atomic<std::uint64_t> bytes{0};
    const auto result = download_object(client, folder.path(), entry, bytes);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(read_bytes(*result) == content);
    EXPECT_EQ(bytes.load(), content.size());
    const auto log = server->access_log();
    ASSERT_EQ(log.size(), 1u);
    // A large object comes over a plain HTTP/1.1 connection of its own.
    EXPECT_EQ(log[0].rfind("HTTP/1.1 \"GET /o/", 0), 0u) << log[0];
    EXPECT_NE(log[0].find(" 206 \"bytes=3000001-\""), std::string::npos) << log[0];
}

// The shape the update's loop takes: many attempts on one multi handle in one thread.
TEST_F(NginxDownload, ManyAttemptsOnOneMultiHandle) {
    std::vector<FileEntry> entries;
    // Sizes run from 50,000 to 970,000 bytes, so the transfers finish at different times.
    for (unsigned i = 0; i < 24; ++i)
        entries.push_back(publish(pattern(50'000 + i * 40'000, i), "f" + std::to_string(i)));
    // Made with entry_for and not publish, so the store has no such object and nginx answers 404.
    entries.push_back(entry_for(pattern(1000, 99), "missing"));
    start();
    // A half part file, and one whose bytes are not the content's: resumed, then refused.
    write_bytes(part_file_path(folder.path(), entries[3]), pattern(50'000 + 3 * 40'000, 3).substr(0, 60'000));
    // These 500 bytes are shorter than the entry's 250,000, so they are resumed like any others;
    // only the digest at the end shows they are wrong.
    write_bytes(part_file_path(folder.path(), entries[5]), pattern(500, 77));

    std::atomic<std::uint64_t> bytes{0};
    std::vector<DownloadAttempt> downloads;
    CURLM* multi = curl_multi_init();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto download = begin_download(client, folder.path(), entries[i], bytes);
        ASSERT_TRUE(download) << download.error();
        // Transfers finish in any order, so each handle carries its index, stored in the pointer
        // value itself, to find its attempt and entry again.
        curl_easy_setopt(download_handle(*download), CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
        curl_multi_add_handle(multi, download_handle(*download));
        // Keeps the attempt alive while its handle is in the multi handle, at the same index as
        // its entry.
        downloads.push_back(std::move(download).value());
    }
    std::map<std::size_t, std::string> outcomes;
    int running = 1;
    while (running > 0) {
        ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
        int queued = 0;
        // Emptied after every perform call, including the last one, where running drops to 0 and
        // the outer loop ends.
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            char* index_text = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &index_text);
            const auto index = reinterpret_cast<std::size_t>(index_text);
            // Copied out first, because libcurl's message is no longer valid once its handle is
            // removed.
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, message->easy_handle);
            const auto result = finish_download(downloads[index], code);
            // Hashes the finished file again, independently of the check inside the download.
            const bool intact = result && brelix::test::sha256_hex(read_bytes(*result)) == entries[index].h;
            outcomes[index] = result ? (intact ? "ok" : "damaged") : result.error();
        }
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_cleanup(multi);

    ASSERT_EQ(outcomes.size(), entries.size());
    std::uint64_t expected_bytes = 0;
    // Stops before the last entry, the missing one, which is checked after the loop.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        EXPECT_EQ(outcomes[i], i == 5 ? "f5 failed its check; it will be downloaded again" : "ok") << i;
        // Entry 3 counts its full 170,000 bytes, the 60,000 already on disk included. The 24
        // published files come to 12,240,000 bytes, and without entry 5's 250,000 the counter must
        // read 11,990,000.
        if (i != 5) expected_bytes += entries[i].s;  // a failed attempt took its bytes back
    }
    EXPECT_EQ(outcomes[entries.size() - 1], "patch server: 404 Not Found for missing");
    EXPECT_EQ(bytes.load(), expected_bytes);
}

}  // namespace
