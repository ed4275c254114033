// Built and run while configuring: normalises the configured website with the launcher's own URL
// parser, so the compiled-in host is byte for byte what the launcher makes of a link to that
// site (lower case, international names in their ASCII form).
//
//   website_address host VALUE   prints VALUE's host, and ":" and its port when it has one
//   website_address url VALUE    prints the https URL VALUE as the launcher would load it
//
// A value that is not one of those exits with status 1 and the reason on standard error.

#include "url.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

int refuse(const std::string& reason) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 1;
}

std::string authority(const brelix::app::Url& url) {
    return *url.host + (url.port ? ":" + std::to_string(*url.port) : std::string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return refuse("usage: website_address host|url VALUE");
    const std::string_view mode = argv[1];
    const std::string_view value = argv[2];
    // The URL parser drops tabs, line breaks and surrounding spaces; a configured value keeps none.
    for (const unsigned char c : value) {
        if (c <= 0x20 || c == 0x7f) return refuse("holds a space or a control character");
    }
    if (mode == "host") {
        auto url = brelix::app::parse_url("https://" + std::string(value) + "/");
        if (!url) return refuse(url.error());
        // Anything beyond a host and a port (a path, a query, a user name) shows in the full text.
        const std::string host = authority(*url);
        if (brelix::app::serialize_url(*url) != "https://" + host + "/") return refuse("not a bare host");
        // A site reached over HTTPS has a DNS name (its international labels now "xn--" ASCII) or
        // an IPv4 address, so the host can go into any literal unescaped.
        for (const char c : *url->host) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
                return refuse("not a host name");
            }
        }
        std::printf("%s\n", host.c_str());
        return 0;
    }
    if (mode == "url") {
        auto url = brelix::app::parse_url(value);
        if (!url) return refuse(url.error());
        if (url->scheme != "https" || !url->username.empty() || !url->password.empty()) {
            return refuse("not an https address without a user name");
        }
        std::printf("%s\n", brelix::app::serialize_url(*url).c_str());
        return 0;
    }
    return refuse("usage: website_address host|url VALUE");
}
