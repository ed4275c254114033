#include "download.hpp"

#include "files.hpp"
#include "platform/platform.hpp"

#include <brelix/digest.hpp>

#include <exception>

namespace brelix::app {

namespace fs = std::filesystem;

struct ObjectDownload {
    ObjectDownload(const HttpClient& http, const common::FileEntry& wanted, std::atomic<std::uint64_t>& done)
        : client(http), entry(wanted), progress(done) {}

    const HttpClient& client;
    common::FileEntry entry;
    AttemptBytes progress;
    fs::path part_path;
    std::uint64_t resume_offset = 0;  // bytes of the part file accepted before this attempt's body
    std::uint64_t written = 0;        // bytes in the part file, the resume offset included
    common::Sha256 digest;            // has seen exactly the part file's bytes from its start
    platform::File file;              // the part file, once the response head is judged
    bool head_judged = false;
    std::string failure;  // set inside a libcurl callback, which must not throw
    CurlEasy easy;
    char error_buffer[CURL_ERROR_SIZE] = {};
};

void ObjectDownloadFree::operator()(ObjectDownload* download) const noexcept { delete download; }

namespace {

void close_part_file(ObjectDownload& download) {
    (void)download.file.close();  // the attempt failed already; a leftover is judged again
}

void delete_part_file(ObjectDownload& download) {
    close_part_file(download);
    std::error_code ignored;  // a leftover is judged again by the next attempt's length and digest
    fs::remove(download.part_path, ignored);
}

// Feeds the part file's bytes into the digest so the attempt can continue after them.
Status hash_part_file(ObjectDownload& download) {
    auto opened = open_plain_file(download.part_path, platform::Access::read);
    if (!opened) return fail(opened.error());
    auto hashed = platform::hash_into(*opened, download.digest);
    if (!hashed) return fail(hashed.error());
    const std::uint64_t total = *hashed;
    download.resume_offset = total;
    download.written = total;
    download.progress.add(total);
    return {};
}

// Decides, once the response head is in, what the body means for the part file.
Status judge_status(ObjectDownload& download, long status) {
    download.head_judged = true;
    if (status < 200 || status > 299) return fail(status_error(status) + " for " + download.entry.p);
    const bool append = download.resume_offset > 0 && status == 206;  // the body continues the file
    if (download.resume_offset > 0 && !append) {
        // The whole content is coming again: what was kept and counted starts over.
        download.progress.roll_back();
        download.digest = common::Sha256();
        download.resume_offset = 0;
        download.written = 0;
    }
    // Never through a link or onto a FIFO planted in the folder: a write there would change a file
    // outside the game or hang the update.
    auto opened =
        append ? open_plain_file(download.part_path, platform::Access::append) : create_fresh_file(download.part_path);
    if (!opened) return fail(opened.error());
    download.file = std::move(opened).value();
    return {};
}

Status judge_reported_status(ObjectDownload& download) {
    long status = 0;
    curl_easy_getinfo(download.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return judge_status(download, status);
}

size_t on_head_line(char* data, size_t size, size_t count, void* user) {
    auto& download = *static_cast<ObjectDownload*>(user);
    const size_t length = size * count;
    if (download.head_judged) return length;
    try {
        const long status = final_head_status(download.easy.get(), std::string_view(data, length));
        if (status == 0) return length;
        if (const Status judged = judge_status(download, status); !judged) {
            download.failure = judged.error();
            return 0;
        }
    } catch (const std::exception& e) {
        download.failure = e.what();
        return 0;
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& download = *static_cast<ObjectDownload*>(user);
    const size_t length = size * count;
    try {
        if (!download.head_judged) {
            if (const Status judged = judge_reported_status(download); !judged) {
                download.failure = judged.error();
                return CURL_WRITEFUNC_ERROR;
            }
        }
        if (length > download.entry.s - download.written) {
            delete_part_file(download);
            download.failure = download.entry.p + " is larger than expected";
            return CURL_WRITEFUNC_ERROR;
        }
        download.written += length;
        if (const auto wrote = download.file.write_all(std::string_view(data, length)); !wrote) {
            download.failure = "disk: " + wrote.error();
            return CURL_WRITEFUNC_ERROR;
        }
        download.digest.update(std::string_view(data, length));
        download.progress.add(length);
    } catch (const std::exception& e) {
        download.failure = e.what();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

}  // namespace

fs::path part_file_path(const fs::path& folder, const common::FileEntry& entry) { return folder / (entry.h + ".part"); }

Result<DownloadAttempt> begin_download(const HttpClient& client, const fs::path& folder, const common::FileEntry& entry,
                                       std::atomic<std::uint64_t>& done) {
    DownloadAttempt download(new ObjectDownload(client, entry, done));
    download->part_path = part_file_path(folder, entry);

    remove_unless_plain_file(download->part_path);
    std::error_code error;
    const std::uintmax_t length = fs::file_size(download->part_path, error);
    if (!error && length > entry.s) {
        std::error_code ignored;  // a part file that cannot be removed is emptied when the body arrives
        fs::remove(download->part_path, ignored);
    } else if (!error && length > 0) {
        if (const Status hashed = hash_part_file(*download); !hashed) return fail(hashed.error());
    }

    auto easy = new_request(client, client.config.base_url + common::object_path(entry.h), download->error_buffer);
    if (!easy) return fail(easy.error());
    download->easy = std::move(easy).value();
    CURL* handle = download->easy.get();
    const std::string range = std::to_string(download->resume_offset) + "-";
    CURLcode code = CURLE_OK;
    // A complete part file is not trusted by its length: it is fetched again whole.
    if (download->resume_offset > 0 && download->resume_offset < entry.s) {
        code = curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
    }
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_head_line);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_HEADERDATA, download.get());
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_WRITEDATA, download.get());
    if (code != CURLE_OK) return fail(network_error(code, download->error_buffer));
    return download;
}

CURL* download_handle(const DownloadAttempt& download) { return download->easy.get(); }

std::uint64_t counted_bytes(const DownloadAttempt& download) { return download->progress.counted(); }

namespace {

Result<fs::path> finish_transfer(ObjectDownload& d, CURLcode transfer_result) {
    if (!d.failure.empty()) {
        close_part_file(d);
        return fail(d.failure);
    }
    if (transfer_result != CURLE_OK) {
        close_part_file(d);
        return fail(network_error(transfer_result, d.error_buffer));
    }
    if (!d.head_judged) {
        // An empty body never reached on_body; the file is still created or emptied.
        if (const Status judged = judge_reported_status(d); !judged) {
            close_part_file(d);
            return fail(judged.error());
        }
    }
    if (auto closed = d.file.close(); !closed) return fail("disk: " + closed.error());
    if (d.written == d.entry.s && d.digest.finish_hex() == d.entry.h) return d.part_path;
    delete_part_file(d);
    return fail(d.entry.p + " failed its check; it will be downloaded again");
}

}  // namespace

Result<fs::path> finish_download(DownloadAttempt& download, CURLcode transfer_result) {
    auto part_file = finish_transfer(*download, transfer_result);
    if (part_file) {
        download->progress.keep();
    } else {
        download->progress.roll_back();
    }
    return part_file;
}

}  // namespace brelix::app
