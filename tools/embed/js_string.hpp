#pragma once
// How brelix-embed writes a configured value into a script's string literal.

#include <cstdio>
#include <string>
#include <string_view>

namespace brelix::embed {

// `text` (UTF-8) as the inside of a JavaScript string literal in single or double quotes: quotes
// and backslashes are escaped, and so are control characters, "<" (a script may sit in a page)
// and the line separators U+2028 and U+2029; everything else is kept as it is.
inline std::string js_string_body(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '\'' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f || c == '<') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9") {
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace brelix::embed
