/*
 * Turns URL text into a Url and a Url back into text. parse_url checks and cleans the input, then
 * a loop feeds one byte at a time to the current state of a Parser until a state finishes at the
 * end of the input or one fails. The states pass work on through the pointer, the buffer and the
 * partly filled Url, so nearly every state empties the buffer before handing over. Relative input
 * takes its missing parts from the base. serialize_url writes the parts back with the separators
 * that let them be read again.
 */
#include "url.hpp"

#include "url_host.hpp"

#include <brelix/text.hpp>

#include <cstddef>

namespace brelix::app {
namespace {

using namespace url_detail;

// Accepts "C|" as well as "C:". path() rewrites the bar to a colon when it stores the segment, so
// stored paths can be tested with the stricter check below.
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_alpha(text[0]) && text[1] == ':';
}

// The letter pair counts only as a whole segment: "C:" and "C:/x" pass, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view text) {
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
    if (text.size() == 2) return true;
    char third = text[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_single_dot(std::string_view segment) { return segment == "." || lower_ascii(segment) == "%2e"; }

// Percent-encoded dots count as dots in either letter case, so "%2E." climbs a level just as ".."
// does.
bool is_double_dot(std::string_view segment) {
    std::string s = lower_ascii(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Drops the last segment, but a file URL never loses a lone drive: with the path ["C:"] a ".."
// changes nothing. An empty path stays empty, so ".." cannot climb above the root.
void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// Gives nullopt for "file" and for schemes outside the list. That compares unequal to every
// number, so port() then keeps whatever port was written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Each value has a Parser method of the same name, and step() connects the two. A value without a
// case there would consume input silently and report success.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// One parse, as the URL Standard's basic parser describes it: the input cleaned of tabs and
// line ends, the pointer into it, the URL being built and the buffer and flags the states
// share. Each state is one member function that reads the code point at the pointer (eof past
// the end) and may change the state and move the pointer; the loop then steps the pointer on.
// A state that sets `pointer` one back has the next state read the same code point again.
struct Parser {
    std::string input;
    // Not owned, and null when there is no base. The relative states read it unchecked, because
    // scheme() and no_scheme() enter them only after testing it.
    const Url* base = nullptr;
    Url url;
    State state = State::scheme_start;
    std::string buffer;
    // Set once an "@" has ended some credentials; from then on an empty host is an error and a
    // further "@" belongs to the credentials.
    bool at_sign_seen = false;
    // Keeps the colons of a bracketed host such as "[::1]" from starting the port.
    bool inside_brackets = false;
    // Stays set across several "@" signs, so text after the first colon keeps going to the
    // password.
    bool password_token_seen = false;
    // Signed, because rereading the first byte puts it at -1 until the loop steps it back to 0.
    std::ptrdiff_t pointer = 0;

    [[nodiscard]] std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input.size()); }
    // The cast keeps bytes from 0x80 up from turning negative, where they could be confused with
    // eof or break the comparisons.
    [[nodiscard]] int at(std::ptrdiff_t i) const {
        return i >= 0 && i < size() ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : eof;
    }
    // The input after the pointer's code point.
    [[nodiscard]] std::string_view remaining() const {
        // The test matters at eof: there pointer + 1 lies past the size, and substr would throw.
        return pointer + 1 < size() ? std::string_view(input).substr(static_cast<std::size_t>(pointer + 1))
                                    : std::string_view();
    }
    // The input from the pointer's code point on.
    [[nodiscard]] std::string_view from_pointer() const {
        // Needs a pointer from 0 to size(); at eof it gives an empty view.
        return std::string_view(input).substr(static_cast<std::size_t>(pointer));
    }
    // Depends on url.scheme, so a state must set the scheme before asking.
    [[nodiscard]] bool special() const { return is_special_scheme(url.scheme); }
    // The code points that end an authority, a host or a port.
    [[nodiscard]] bool ends_host(int c) const {
        return c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
    }

    void go(State next) { state = next; }
    // Moves to `next`, which reads the current code point again (the standard's "decrease pointer by 1").
    void reread_in(State next) {
        state = next;
        --pointer;
    }
    // An empty string differs from no query: "?" with nothing after it is kept and written back.
    // The buffer must be empty here, since query() collects into it.
    void start_query() {
        url.query = "";
        state = State::query;
    }
    void start_fragment() {
        url.fragment = "";
        state = State::fragment;
    }
    void copy_authority_of_base() {
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
    }
    // On failure the buffer is left filled, which does no harm because the error ends the parse.
    Status take_host_from_buffer() {
        auto host = parse_host(buffer, special());
        if (!host) return fail(host.error());
        url.host = std::move(*host);
        buffer.clear();
        return {};
    }

    Status step(int c);
    void scheme_start(int c);
    void scheme(int c);
    Status no_scheme(int c);
    void special_relative_or_authority(int c);
    void path_or_authority(int c);
    void relative(int c);
    void relative_slash(int c);
    void special_authority_slashes(int c);
    void special_authority_ignore_slashes(int c);
    Status authority(int c);
    Status host(int c);
    Status port(int c);
    void file(int c);
    void file_slash(int c);
    Status file_host(int c);
    void path_start(int c);
    void path(int c);
    void opaque_path(int c);
    void query(int c);
    void fragment(int c);
};

Status Parser::step(int c) {
    switch (state) {
        case State::scheme_start: scheme_start(c); return {};
        case State::scheme: scheme(c); return {};
        case State::no_scheme: return no_scheme(c);
        case State::special_relative_or_authority: special_relative_or_authority(c); return {};
        case State::path_or_authority: path_or_authority(c); return {};
        case State::relative: relative(c); return {};
        case State::relative_slash: relative_slash(c); return {};
        case State::special_authority_slashes: special_authority_slashes(c); return {};
        case State::special_authority_ignore_slashes: special_authority_ignore_slashes(c); return {};
        case State::authority: return authority(c);
        case State::host: return host(c);
        case State::port: return port(c);
        case State::file: file(c); return {};
        case State::file_slash: file_slash(c); return {};
        case State::file_host: return file_host(c);
        case State::path_start: path_start(c); return {};
        case State::path: path(c); return {};
        case State::opaque_path: opaque_path(c); return {};
        case State::query: query(c); return {};
        case State::fragment: fragment(c); return {};
    }
    return {};
}

// Empty input comes here as eof and also goes to no_scheme, where a base can still resolve it.
void Parser::scheme_start(int c) {
    if (is_alpha(c)) {
        buffer += lower(static_cast<char>(c));
        go(State::scheme);
    } else {
        reread_in(State::no_scheme);
    }
}

void Parser::scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer += lower(static_cast<char>(c));
        return;
    }
    if (c != ':') {
        // Not a scheme after all: start again from the first code point without one.
        buffer.clear();
        state = State::no_scheme;
        // The loop adds one after this step, so -1 makes the next state read index 0. For "a/b"
        // the "a" was buffered as a possible scheme and is now read again as path text.
        pointer = -1;
        return;
    }
    url.scheme = std::move(buffer);
    buffer.clear();
    if (url.scheme == "file") {
        go(State::file);
    } else if (special() && base && base->scheme == url.scheme) {
        go(State::special_relative_or_authority);
    } else if (special()) {
        go(State::special_authority_slashes);
    } else if (remaining().starts_with('/')) {
        go(State::path_or_authority);
        ++pointer;
    } else {
        url.opaque_path = "";
        go(State::opaque_path);
    }
}

// A base with an opaque path has no segments to resolve against, so it accepts nothing but a
// fragment and lends its scheme, path and query.
Status Parser::no_scheme(int c) {
    if (!base || (base->opaque_path && c != '#')) return fail("invalid url: missing scheme");
    if (base->opaque_path) {
        url.scheme = base->scheme;
        url.opaque_path = base->opaque_path;
        url.query = base->query;
        start_fragment();
    } else {
        reread_in(base->scheme == "file" ? State::file : State::relative);
    }
    return {};
}

void Parser::special_relative_or_authority(int c) {
    if (c == '/' && remaining().starts_with('/')) {
        go(State::special_authority_ignore_slashes);
        ++pointer;
    } else {
        reread_in(State::relative);
    }
}

// One slash has already been consumed. A second one starts an authority; anything else is the
// first byte of the path.
void Parser::path_or_authority(int c) {
    if (c == '/')
        go(State::authority);
    else
        reread_in(State::path);
}

void Parser::relative(int c) {
    // Must come first, as special() below depends on it to decide whether a backslash is a slash.
    url.scheme = base->scheme;
    if (c == '/' || (special() && c == '\\')) {
        go(State::relative_slash);
        return;
    }
    copy_authority_of_base();
    url.path = base->path;
    // Kept when the input is empty or just a fragment. Any path text drops it together with the
    // last segment: "c" against "/a/b?q" gives "/a/c".
    url.query = base->query;
    if (c == '?') {
        start_query();
    } else if (c == '#') {
        start_fragment();
    } else if (c != eof) {
        url.query.reset();
        shorten_path(url);
        reread_in(State::path);
    }
}

// Two slashes bring a new authority. After a single one the base's authority stays, but its path
// was never copied, so the new path starts at the root.
void Parser::relative_slash(int c) {
    if (special() && (c == '/' || c == '\\')) {
        go(State::special_authority_ignore_slashes);
    } else if (c == '/') {
        go(State::authority);
    } else {
        copy_authority_of_base();
        reread_in(State::path);
    }
}

void Parser::special_authority_slashes(int c) {
    state = State::special_authority_ignore_slashes;
    if (c == '/' && remaining().starts_with('/'))
        ++pointer;
    else
        --pointer;
}

void Parser::special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') reread_in(State::authority);
}

// Until an "@" or the end of the authority it is unknown whether the text is credentials or a
// host, so it is buffered first. For "h:80/" the buffer holds four bytes at the slash; the pointer
// goes back five, the loop adds one, and host() starts at "h".
Status Parser::authority(int c) {
    if (c == '@') {
        // The earlier "@" turned out to be part of the credentials. In "a@b@h" the username is
        // already "a", and the buffer becomes "%40b" before it is appended.
        if (at_sign_seen) buffer.insert(0, "%40");
        at_sign_seen = true;
        for (char b : buffer) {
            // Only the first colon separates the username from the password; later ones are
            // password text.
            if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           EncodeSet::userinfo);
        }
        buffer.clear();
    } else if (ends_host(c)) {
        if (at_sign_seen && buffer.empty()) return fail("invalid url: missing host");
        // The host state reads the buffered text again, from its first code point.
        pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
        buffer.clear();
        go(State::host);
    } else {
        buffer += static_cast<char>(c);
    }
    return {};
}

Status Parser::host(int c) {
    if (c == ':' && !inside_brackets) {
        if (buffer.empty()) return fail("invalid url: missing host");
        if (Status taken = take_host_from_buffer(); !taken) return taken;
        go(State::port);
    } else if (ends_host(c)) {
        // Steps back so that path_start() reads the same terminator and can tell a slash from "?",
        // "#" or eof.
        --pointer;
        if (special() && buffer.empty()) return fail("invalid url: missing host");
        if (Status taken = take_host_from_buffer(); !taken) return taken;
        go(State::path_start);
    } else {
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        buffer += static_cast<char>(c);
    }
    return {};
}

Status Parser::port(int c) {
    if (is_digit(c)) {
        buffer += static_cast<char>(c);
        return {};
    }
    if (!ends_host(c)) return fail("invalid url: bad port");
    // A colon with no digits, as in "h:/", leaves the port unset.
    if (!buffer.empty()) {
        std::uint32_t port = 0;
        for (char d : buffer) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Checked after every digit, so the value before each multiplication is at most 65535
            // and the sum cannot overflow, however many digits follow.
            if (port > 65535) return fail("invalid url: bad port");
        }
        if (default_port(url.scheme) == port)
            url.port.reset();
        else
            url.port = static_cast<std::uint16_t>(port);
        buffer.clear();
    }
    reread_in(State::path_start);
    return {};
}

// The host is set to an empty string, not left absent, so the URL is written with "//". Input that
// is empty after the scheme keeps the base's host, path and query.
void Parser::file(int c) {
    url.scheme = "file";
    url.host = "";
    if (c == '/' || c == '\\') {
        go(State::file_slash);
        return;
    }
    if (!base || base->scheme != "file") {
        reread_in(State::path);
        return;
    }
    url.host = base->host;
    url.path = base->path;
    url.query = base->query;
    if (c == '?') {
        start_query();
    } else if (c == '#') {
        start_fragment();
    } else if (c != eof) {
        url.query.reset();
        if (!starts_with_windows_drive_letter(from_pointer()))
            shorten_path(url);
        else
            url.path.clear();
        reread_in(State::path);
    }
}

void Parser::file_slash(int c) {
    if (c == '/' || c == '\\') {
        go(State::file_host);
        return;
    }
    if (base && base->scheme == "file") {
        url.host = base->host;
        if (!starts_with_windows_drive_letter(from_pointer()) && !base->path.empty() &&
            is_normalized_windows_drive_letter(base->path[0]))
            url.path.push_back(base->path[0]);
    }
    reread_in(State::path);
}

Status Parser::file_host(int c) {
    if (c != eof && c != '/' && c != '\\' && c != '?' && c != '#') {
        buffer += static_cast<char>(c);
        return {};
    }
    // Done before the cases split, because both following states need to read the terminator.
    --pointer;
    if (is_windows_drive_letter(buffer)) {
        // The drive letter quirk: the buffer is kept and becomes the first segment.
        go(State::path);
        return {};
    }
    if (buffer.empty()) {
        url.host = "";
    } else {
        auto host = parse_host(buffer, true);
        if (!host) return fail(host.error());
        // "localhost" is stored as the empty host, so both spellings of a local file give the same
        // Url.
        url.host = *host == "localhost" ? "" : std::move(*host);
        buffer.clear();
    }
    go(State::path_start);
    return {};
}

void Parser::path_start(int c) {
    if (special()) {
        state = State::path;
        if (c != '/' && c != '\\') --pointer;
    } else if (c == '?') {
        start_query();
    } else if (c == '#') {
        start_fragment();
    } else if (c != eof) {
        state = State::path;
        if (c != '/') --pointer;
    }
}

void Parser::path(int c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (!(c == eof || slash || c == '?' || c == '#')) {
        append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        return;
    }
    // A dot segment at the end leaves an empty segment, which keeps the trailing slash: "/a/b/.."
    // becomes "/a/". Before a slash nothing is added, as the next segment follows: "/a/../b"
    // becomes "/b".
    if (is_double_dot(buffer)) {
        shorten_path(url);
        if (!slash) url.path.emplace_back();
    } else if (is_single_dot(buffer) && !slash) {
        url.path.emplace_back();
    } else if (!is_single_dot(buffer)) {
        // Applies to the first segment alone, so a later "C|" in the path keeps its bar.
        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
        url.path.push_back(std::move(buffer));
    }
    // Needed on every branch: dot segments were not moved out, and query() expects an empty
    // buffer.
    buffer.clear();
    if (c == '?')
        start_query();
    else if (c == '#')
        start_fragment();
}

// The opaque path already holds a string here, since scheme() sets it before entering this state.
void Parser::opaque_path(int c) {
    if (c == '?') {
        start_query();
    } else if (c == '#') {
        start_fragment();
    } else if (c == ' ') {
        // A space just before the query or fragment would be lost to trimming on a reparse.
        std::string_view rest = remaining();
        *url.opaque_path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
    } else if (c != eof) {
        append_encoded(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::c0_control);
    }
}

// The text is encoded in one go at its end, with a set that depends on the scheme. A further "?"
// is ordinary query text.
void Parser::query(int c) {
    if (c != '#' && c != eof) {
        buffer += static_cast<char>(c);
        return;
    }
    *url.query += percent_encode(buffer, special() ? EncodeSet::special_query : EncodeSet::query);
    buffer.clear();
    if (c == '#') start_fragment();
}

// No byte leads out of this state, so a second "#" is part of the fragment.
void Parser::fragment(int c) {
    if (c != eof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
}

}  // namespace

// Compares exactly, so the scheme must be in lower case, as scheme() stores it. The answer decides
// whether a backslash acts as a slash and whether an empty host is an error.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
           scheme == "wss";
}

// Resolving against a base is kept although the product parses absolute links only: the URL
// test suite's relative cases then exercise every state of the parser, the states an absolute
// URL passes through included, against the standard's expected results.
Result<Url> parse_url(std::string_view raw, const Url* base) {
    if (!common::is_valid_utf8(raw)) return fail("invalid url: not utf-8");

    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    Parser parser;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') parser.input += c;
    parser.base = base;

    // Every state also sees eof once, after the last code point.
    for (;; ++parser.pointer) {
        if (Status stepped = parser.step(parser.at(parser.pointer)); !stepped) return fail(stepped.error());
        // Tested after the step, not before it: a state that asks for a reread at eof has moved
        // the pointer back, so the loop runs once more and the next state sees eof too.
        if (parser.pointer >= parser.size()) break;
    }
    // Moved explicitly, since a member of a local object would otherwise be copied.
    return std::move(parser.url);
}

// Each segment brings its own leading slash, so ["a", ""] gives "/a/" and an empty path gives
// nothing.
std::string serialize_path(const Url& url) {
    if (url.opaque_path) return *url.opaque_path;
    std::string out;
    for (const std::string& segment : url.path) out += '/' + segment;
    return out;
}

std::string serialize_url(const Url& url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        // A password without a username is written as ":p@", so the colon still marks it as the
        // password.
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += '@';
        }
        out += *url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    } else if (!url.opaque_path && url.path.size() > 1 && url.path[0].empty()) {
        // Keeps "//" at the start of the path from reading back as an authority.
        out += "/.";
    }
    out += serialize_path(url);
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

}  // namespace brelix::app
