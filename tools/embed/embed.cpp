// brelix-embed: compiles page files into one C++ source, each Brotli-compressed under its
// path with its MIME type, so the launcher reads nothing from disk at run time.
//
//   brelix-embed OUTPUT.cpp [--replace KEY=VALUE]... [--values FILE]... [--root DIR] FILE...
//
// FILE is relative to the last --root and becomes the asset path "/FILE". KEY is replaced by
// VALUE in text assets (HTML, CSS, script). In a script KEY stands inside a quoted string literal
// and VALUE is escaped for it; elsewhere VALUE may hold only URL characters that need no escaping.
// A --values file holds one KEY=VALUE a line, for values that cannot pass through a build tool's
// argument lists (";", a final "\").

#include "js_string.hpp"

#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct Replacement {
    std::string key;
    std::string value;
};

struct Input {
    std::string root;
    std::string relative;
};

std::string_view extension_of(std::string_view name) {
    const auto slash = name.rfind('/');
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return name.substr(dot + 1);
}

// Empty for an unknown kind: the build fails rather than serving a guess.
std::string_view mime_of(std::string_view name) {
    const auto ext = extension_of(name);
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"html", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"mp3", "audio/mpeg"},
    };
    for (const auto& [e, mime] : table)
        if (e == ext) return mime;
    return {};
}

bool is_text(std::string_view mime) {
    return mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
}

// Outside scripts values land in HTML attributes or style sheets: only URL characters that need no
// escaping there are allowed.
bool safe_value(std::string_view value) {
    for (const unsigned char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("-._~:/?#[]@!$&()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return !in.bad();
}

// Fails with the key whose value this kind of file cannot take.
bool replace_all(std::string& text, const std::vector<Replacement>& replacements, bool script, std::string& refused) {
    for (const auto& r : replacements) {
        if (text.find(r.key) == std::string::npos) continue;
        if (!script && !safe_value(r.value)) {
            refused = r.key;
            return false;
        }
        const std::string value = script ? brelix::embed::js_string_body(r.value) : r.value;
        for (std::size_t at = text.find(r.key); at != std::string::npos; at = text.find(r.key, at + value.size()))
            text.replace(at, r.key.size(), value);
    }
    return true;
}

bool compress(const std::string& input, std::string& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

// A C++ string literal of the asset path or MIME type; both are plain ASCII checked above.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool plain_path(std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || relative.find("..") != std::string_view::npos) return false;
    for (const unsigned char c : relative)
        if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') return false;
    return true;
}

int usage() {
    std::cerr << "usage: brelix-embed OUTPUT.cpp [--replace KEY=VALUE]... [--values FILE]... [--root DIR] FILE...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string output = argv[1];
    std::vector<Replacement> replacements;
    std::vector<Input> inputs;
    std::string root = ".";
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--root" || arg == "--replace" || arg == "--values") {
            if (i + 1 >= argc) return usage();
            const std::string value = argv[++i];
            if (arg == "--root") {
                root = value;
                continue;
            }
            std::vector<std::string> lines{value};
            if (arg == "--values") {
                std::string text;
                if (!read_file(value, text)) {
                    std::cerr << "brelix-embed: cannot read " << value << "\n";
                    return 1;
                }
                lines.clear();
                std::istringstream in(text);
                for (std::string line; std::getline(in, line);) {
                    if (!line.empty()) lines.push_back(line);
                }
            }
            for (const auto& line : lines) {
                const auto equals = line.find('=');
                if (equals == std::string::npos || equals == 0) return usage();
                replacements.push_back(Replacement{line.substr(0, equals), line.substr(equals + 1)});
            }
        } else {
            inputs.push_back({root, std::string(arg)});
        }
    }

    std::ostringstream source;
    source << "// Generated by brelix-embed; do not edit.\n#include \"assets.hpp\"\n\nnamespace brelix::shell "
              "{\nnamespace {\n";
    std::ostringstream table;
    std::size_t index = 0;
    for (const auto& input : inputs) {
        if (!plain_path(input.relative)) {
            std::cerr << "brelix-embed: not a plain relative path: " << input.relative << "\n";
            return 1;
        }
        const auto mime = mime_of(input.relative);
        if (mime.empty()) {
            std::cerr << "brelix-embed: unknown file kind: " << input.relative << "\n";
            return 1;
        }
        std::string content;
        if (!read_file(input.root + "/" + input.relative, content)) {
            std::cerr << "brelix-embed: cannot read " << input.root << "/" << input.relative << "\n";
            return 1;
        }
        std::string refused;
        if (is_text(mime) && !replace_all(content, replacements, mime.starts_with("text/javascript"), refused)) {
            std::cerr << "brelix-embed: the value for " << refused << " holds characters " << input.relative
                      << " cannot take\n";
            return 1;
        }
        std::string packed;
        if (!compress(content, packed)) {
            std::cerr << "brelix-embed: compression failed for " << input.relative << "\n";
            return 1;
        }
        source << "const unsigned char asset_" << index << "[] = {";
        for (std::size_t i = 0; i < packed.size(); ++i) {
            if (i % 24 == 0) source << "\n";
            source << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ",";
        }
        source << "\n};\n";
        table << "    {" << quoted("/" + input.relative) << ", " << quoted(mime) << ", {asset_" << index
              << ", sizeof asset_" << index << "}, " << content.size() << "},\n";
        ++index;
    }
    source << "const Asset table[] = {\n"
           << table.str() << "};\n}  // namespace\n\n"
           << "std::span<const Asset> page_assets() { return table; }\n\n}  // namespace brelix::shell\n";
    if (index == 0) {
        std::cerr << "brelix-embed: no files given\n";
        return 1;
    }

    // Written through a temporary file so an interrupted build never leaves half a source.
    const std::string temporary = output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << source.str();
        if (!out.flush()) {
            std::cerr << "brelix-embed: cannot write " << temporary << "\n";
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::cerr << "brelix-embed: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
