// The reading half of strict JSON: the cursor and the record helpers' failure texts.

#include <brelix/json.hpp>
#include <brelix/text.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace brelix::common::json {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool is_whitespace(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The multiplication copies the byte into all eight lanes: 0x20 becomes 0x2020202020202020.
constexpr std::uint64_t repeated(unsigned char byte) noexcept { return 0x0101010101010101ull * byte; }

// Nonzero when some byte is zero: subtracting 1 sets the top bit of a zero lane, and ~word drops
// lanes that had it set before. A borrow can also mark the lane above a zero one, so the result
// tells whether there is a zero, not where.
constexpr std::uint64_t has_zero_byte(std::uint64_t word) noexcept {
    return (word - repeated(0x01)) & ~word & repeated(0x80);
}

// True when one of the eight bytes ends a plain run of string content: a quote, a backslash,
// a control character or a non-ASCII byte.
constexpr bool has_special_byte(std::uint64_t word) noexcept {
    // The same subtraction with 0x20 marks bytes below a space. A stray borrow can start only from
    // a lane that is itself below 0x20, so the yes or no stays right.
    const std::uint64_t below_space = (word - repeated(0x20)) & ~word & repeated(0x80);
    return (word & repeated(0x80)) | below_space | has_zero_byte(word ^ repeated('"')) |
           has_zero_byte(word ^ repeated('\\'));
}

// Fills from the right over a field of zeros, so 0x41 at width 4 gives "0041". Digits beyond the
// width would be lost, so callers pick a width that fits.
std::string hex(unsigned value, int width) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0 && value != 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return text;
}

// How a byte position reads in a message: `x` for printable ASCII, U+XXXX for any other
// character, the byte in hex when it starts no character.
std::string found_at(const char* p, const char* end) {
    if (p == end) return "end of input";
    const auto byte = static_cast<unsigned char>(*p);
    if (byte > 0x20 && byte < 0x7F) return std::string("`") + *p + '`';
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    const std::size_t length = utf8_char_length(rest);
    if (length == 0) return "byte 0x" + hex(byte, 2);
    // The mask keeps the payload bits of the lead byte, 0x1F for a two-byte character. For C3 A9
    // that leaves 3, then 3 << 6 | 0x29 gives 0xE9, shown as U+00E9.
    char32_t code = length == 1 ? byte : byte & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) code = code << 6 | (static_cast<unsigned char>(rest[i]) & 0x3Fu);
    return "U+" + hex(static_cast<unsigned>(code), code > 0xFFFFF ? 6 : code > 0xFFFF ? 5 : 4);
}

// Long values are cut in messages; the cut falls on a character boundary.
std::string_view shortened(std::string_view text, bool& cut) {
    constexpr std::size_t limit = 48;
    cut = text.size() > limit;
    if (!cut) return text;
    // text[end] is readable because the text is longer than the limit. When a three-byte character
    // covers bytes 47 to 49, end steps back from 48 to 47 and the character is left out whole.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string shown_number(std::string_view text) {
    bool cut = false;
    std::string shown(shortened(text, cut));
    if (cut) shown += "...";
    return shown;
}

std::string shown_string(std::string_view text) {
    bool cut = false;
    std::string shown = quoted_form(shortened(text, cut));
    if (cut) shown.insert(shown.size() - 1, "...");
    return shown;
}

// Writes the shortest UTF-8 form, six bits to each continuation byte: 0x20AC becomes E2 82 AC. It
// does not check for surrogates or values above 0x10FFFF; scan_string refuses the first and cannot
// produce the second.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Four hexadecimal digits at p (the caller checked they are there), or -1.
int hex4(const char* p) noexcept {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        value = value << 4 | digit;
    }
    return value;
}

}  // namespace

// The reader holds pointers into the caller's bytes and copies nothing, so the bytes must outlive
// it and the unescaped key views it hands out.
Reader::Reader(std::string_view bytes) noexcept
    : begin_(bytes.data()), cur_(bytes.data()), end_(bytes.data() + bytes.size()) {}

void Reader::skip_whitespace() noexcept {
    while (cur_ != end_ && is_whitespace(*cur_)) ++cur_;
}

Error Reader::error_at(std::size_t offset, std::string_view description) const {
    offset = std::min(offset, static_cast<std::size_t>(end_ - begin_));
    const char* at = begin_ + offset;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(begin_, at, '\n'));
    const char* line_start = at;
    while (line_start != begin_ && line_start[-1] != '\n') --line_start;
    const std::size_t column = static_cast<std::size_t>(at - line_start) + 1;
    std::string text(description);
    text += " at line " + std::to_string(line) + " column " + std::to_string(column);
    return Error{std::move(text)};
}

// Describes the byte under the cursor, so callers skip whitespace first; otherwise the message
// would name a blank.
Error Reader::syntax_error(std::string_view expected) {
    std::string text = "expected ";
    text += expected;
    text += ", found " + found_at(cur_, end_);
    return error_at(offset(), text);
}

// Judges by the first character alone and consumes just the whitespace before it. A misspelt
// literal such as `txt` therefore counts as a boolean here and fails later in scan_literal.
// Callers rely on the cursor resting on the value's first byte afterwards.
Result<Type> Reader::peek() {
    skip_whitespace();
    if (cur_ != end_) {
        switch (*cur_) {
            case '{': return Type::object;
            case '[': return Type::array;
            case '"': return Type::string;
            case 't':
            case 'f': return Type::boolean;
            case 'n': return Type::null;
            default:
                if (*cur_ == '-' || is_digit(*cur_)) return Type::number;
        }
    }
    return syntax_error("a value");
}

// The length test comes first so that memcmp stays inside the input. What follows the word is not
// examined: in `nullx` the x is left for the next step or finish to refuse.
Status Reader::scan_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - cur_) < word.size() || std::memcmp(cur_, word.data(), word.size()) != 0) {
        std::string text = "invalid literal, expected `";
        text += word;
        text += '`';
        return error_at(offset(), text);
    }
    cur_ += word.size();
    return {};
}

// Checks the JSON number grammar without converting anything. `integer` becomes false for any
// fraction or exponent, so 1.0 and 1e2 are not integers even though their values are whole.
Status Reader::scan_number(bool& integer) {
    const char* p = cur_;
    const auto fail = [&](std::string_view what) {
        // The cursor moves to the offending byte, so the error carries its position and not that
        // of the number's start.
        cur_ = p;
        std::string text = "invalid number: ";
        text += what;
        text += ", found " + found_at(p, end_);
        return error_at(offset(), text);
    };
    if (p != end_ && *p == '-') ++p;
    if (p == end_ || !is_digit(*p)) return fail("expected a digit");
    // A leading zero must stand alone before the fraction or exponent: 0 and 0.5 pass, 01 is
    // refused at the 1.
    if (*p == '0') {
        ++p;
        if (p != end_ && is_digit(*p)) return fail("leading zero");
    } else {
        while (p != end_ && is_digit(*p)) ++p;
    }
    integer = true;
    if (p != end_ && *p == '.') {
        integer = false;
        ++p;
        if (p == end_ || !is_digit(*p)) return fail("expected a digit after `.`");
        while (p != end_ && is_digit(*p)) ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
        integer = false;
        ++p;
        if (p != end_ && (*p == '+' || *p == '-')) ++p;
        if (p == end_ || !is_digit(*p)) return fail("expected a digit in the exponent");
        while (p != end_ && is_digit(*p)) ++p;
    }
    // A letter, dot or sign glued to the number would otherwise surface later as a vaguer error.
    if (p != end_ && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '+' || *p == '-'))
        return fail("unexpected character");
    cur_ = p;
    return {};
}

// Expects the cursor on the opening quote and leaves it after the closing one. Without escapes
// `out` points straight into the input; with them it points into `storage`, and then lasts only
// until that buffer changes.
Status Reader::scan_string(std::string_view& out, std::string& storage) {
    const char* const start = cur_ + 1;
    const char* p = start;
    bool decoding = false;
    for (;;) {
        // Steps over eight plain bytes at a time. The copy through memcpy allows any alignment,
        // and byte order does not matter because the test asks only whether a special byte is
        // present. The code below handles the special byte, or a tail shorter than eight, one
        // character at a time.
        while (end_ - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (has_special_byte(word)) break;
            if (decoding) storage.append(p, 8);
            p += 8;
        }
        if (p == end_) {
            cur_ = p;
            return error_at(offset(), "unterminated string");
        }
        const auto byte = static_cast<unsigned char>(*p);
        if (byte == '"') {
            out = decoding ? std::string_view(storage) : std::string_view(start, static_cast<std::size_t>(p - start));
            cur_ = p + 1;
            return {};
        }
        if (byte < 0x20) {
            cur_ = p;
            return error_at(offset(), "unescaped control character in string, found " + found_at(p, end_));
        }
        if (byte >= 0x80) {
            const std::size_t length = utf8_char_length(std::string_view(p, static_cast<std::size_t>(end_ - p)));
            if (length == 0) {
                cur_ = p;
                return error_at(offset(), "invalid UTF-8 in string, found " + found_at(p, end_));
            }
            if (decoding) storage.append(p, length);
            p += length;
            continue;
        }
        if (byte != '\\') {
            if (decoding) storage += *p;
            ++p;
            continue;
        }
        // The first escape ends the view into the input: the content so far is copied to storage,
        // and from then on each branch that advances p must also append.
        if (!decoding) {
            decoding = true;
            storage.assign(start, p);
        }
        const char* escape = p;
        const auto bad_escape = [&](std::string_view what) {
            cur_ = escape;
            return error_at(offset(), what);
        };
        if (end_ - p < 2) return bad_escape("unterminated string");
        switch (p[1]) {
            case '"': storage += '"'; break;
            case '\\': storage += '\\'; break;
            case '/': storage += '/'; break;
            case 'b': storage += '\b'; break;
            case 'f': storage += '\f'; break;
            case 'n': storage += '\n'; break;
            case 'r': storage += '\r'; break;
            case 't': storage += '\t'; break;
            case 'u': {
                const int unit = end_ - p >= 6 ? hex4(p + 2) : -1;
                if (unit < 0) return bad_escape("invalid escape: expected four hexadecimal digits after `\\u`");
                char32_t code = static_cast<char32_t>(unit);
                if (unit >= 0xDC00 && unit <= 0xDFFF) return bad_escape("lone surrogate in string");
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    const int low = end_ - p >= 12 && p[6] == '\\' && p[7] == 'u' ? hex4(p + 8) : -1;
                    if (low < 0xDC00 || low > 0xDFFF) return bad_escape("lone surrogate in string");
                    // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
                    // Accounts for the second escape; the 4 below covers the hex digits and the
                    // shared 2 at the end covers the backslash and letter.
                    p += 6;
                }
                append_utf8(storage, code);
                p += 4;
                break;
            }
            default: return bad_escape("invalid escape, found " + found_at(p + 1, end_));
        }
        p += 2;
    }
}

// Reads the scalar that was found so that the message can quote it. If that value is itself
// malformed, its syntax error is returned instead of the type mismatch. Arrays and objects are
// named without being entered.
Error Reader::invalid_type(std::string_view expected) {
    auto kind = peek();
    if (!kind) return Error{kind.error()};
    // Taken after peek has skipped whitespace and before the scan moves the cursor, so the error
    // points at the value's first byte.
    const std::size_t start = offset();
    std::string found;
    switch (*kind) {
        case Type::null:
            if (Status status = scan_literal("null"); !status) return Error{status.error()};
            found = "null";
            break;
        case Type::boolean: {
            const bool value = *cur_ == 't';
            if (Status status = scan_literal(value ? "true" : "false"); !status) return Error{status.error()};
            found = value ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Type::number: {
            bool integer = false;
            if (Status status = scan_number(integer); !status) return Error{status.error()};
            found = (integer ? "integer `" : "number `") +
                    shown_number(std::string_view(begin_ + start, offset() - start)) + '`';
            break;
        }
        case Type::string: {
            std::string_view text;
            if (Status status = scan_string(text, scratch_); !status) return Error{status.error()};
            found = "string " + shown_string(text);
            break;
        }
        case Type::array: found = "sequence"; break;
        case Type::object: found = "map"; break;
    }
    std::string text = "invalid type: " + found + ", expected ";
    text += expected;
    return error_at(start, text);
}

// When the next value is not `null`, just the whitespace is consumed, so the caller can go on to
// read the value with another method.
bool Reader::skip_null() {
    skip_whitespace();
    if (end_ - cur_ >= 4 && std::memcmp(cur_, "null", 4) == 0) {
        cur_ += 4;
        return true;
    }
    return false;
}

Status Reader::read_bool(bool& out) {
    skip_whitespace();
    if (cur_ != end_ && (*cur_ == 't' || *cur_ == 'f')) {
        // Set from the first letter before the rest of the word is checked, so `out` has meaning
        // only when the returned status is good.
        out = *cur_ == 't';
        return scan_literal(out ? "true" : "false");
    }
    return invalid_type("a boolean");
}

// Checks the grammar first and converts afterwards, writing `out` only on success. A fraction or
// exponent is reported as a wrong type, a minus sign as a wrong value, so -0 is refused too.
template <class T>
Status Reader::read_unsigned(T& out, T max, std::string_view expected) {
    skip_whitespace();
    if (cur_ == end_ || !(*cur_ == '-' || is_digit(*cur_))) return invalid_type(expected);
    const char* start = cur_;
    bool integer = false;
    if (Status status = scan_number(integer); !status) return status;
    const std::string_view text(start, static_cast<std::size_t>(cur_ - start));
    const auto refuse = [&](std::string_view kind, std::string_view word) {
        std::string description(kind);
        description += word;
        description += " `" + shown_number(text) + "`, expected ";
        description += expected;
        return error_at(static_cast<std::size_t>(start - begin_), description);
    };
    if (!integer) return refuse("invalid type: ", "number");
    if (text.front() == '-') return refuse("invalid value: ", "integer");
    T value = 0;
    for (const char c : text) {
        // Only digits are left in the text at this point. The overflow builtins guard the width of
        // T, and `max` guards a narrower target: with a 32-bit limit, 4294967296 is refused at its
        // last digit, when the value becomes 429496729 * 10 + 6.
        if (__builtin_mul_overflow(value, T{10}, &value) || __builtin_add_overflow(value, T(c - '0'), &value) ||
            value > max)
            return refuse("invalid value: ", "integer");
    }
    out = value;
    return {};
}

Status Reader::read_u32(std::uint32_t& out) {
    std::uint64_t value = 0;
    Status status =
        read_unsigned<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer");
    // The narrowing loses nothing because the limit was applied in 64 bits; on failure `out` keeps
    // its old value.
    if (status) out = static_cast<std::uint32_t>(value);
    return status;
}

Status Reader::read_u64(std::uint64_t& out) {
    return read_unsigned<std::uint64_t>(out, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer");
}

Status Reader::read_u128(uint128& out) {
    return read_unsigned<uint128>(out, ~uint128{0}, "an unsigned 128-bit integer");
}

Status Reader::read_double(double& out) {
    skip_whitespace();
    if (cur_ == end_ || !(*cur_ == '-' || is_digit(*cur_))) return invalid_type("a number");
    const char* start = cur_;
    bool integer = false;
    if (Status status = scan_number(integer); !status) return status;
    double value = 0;
    // from_chars ignores the locale, so the decimal point is a dot everywhere. The syntax has been
    // checked by now, so what can still fail is the range, as with 1e999.
    const auto [end, error] = std::from_chars(start, cur_, value);
    if (error != std::errc{} || end != cur_) {
        const std::string text(start, cur_);
        return error_at(static_cast<std::size_t>(start - begin_), "number `" + shown_number(text) + "` out of range");
    }
    out = value;
    return {};
}

Status Reader::read_string(std::string& out) {
    skip_whitespace();
    if (cur_ == end_ || *cur_ != '"') return invalid_type("a string");
    std::string_view view;
    if (Status status = scan_string(view, out); !status) return status;
    // `out` also serves as the decoding buffer. A string with escapes is already in place, while
    // one without them is still a view into the input and has to be copied.
    if (view.data() != out.data()) out.assign(view);
    return {};
}

Status Reader::enter(char open, std::string_view expected) {
    skip_whitespace();
    if (cur_ == end_ || *cur_ != open) return invalid_type(expected);
    // Checked before the increment. This limit also bounds the recursion of skip_value and the
    // number of key buffers.
    if (depth_ == max_depth) return error_at(offset(), "nesting deeper than 128 levels");
    ++depth_;
    ++cur_;
    // Tells the next step call that no comma is due yet.
    first_ = true;
    return {};
}

Status Reader::begin_array(std::string_view expected) { return enter('[', expected); }

Status Reader::begin_object(std::string_view expected) { return enter('{', expected); }

// Handles what stands between elements for both container kinds. One `first_` flag serves all
// levels because each container's first step clears it before any inner value is read. This relies
// on callers stepping until `more` is false, which is also what lowers the depth again.
Status Reader::step(char close, bool& more) {
    skip_whitespace();
    if (first_) {
        first_ = false;
        // End of input counts as more, so the missing value or key is reported by whatever reads
        // it next.
        more = cur_ == end_ || *cur_ != close;
    } else if (cur_ != end_ && *cur_ == ',') {
        ++cur_;
        skip_whitespace();
        // Refuses a trailing comma such as `[1,]` here, where the message can say what was
        // expected after it.
        if (cur_ != end_ && *cur_ == close) return syntax_error(close == ']' ? "a value" : "a string key");
        more = true;
    } else if (cur_ != end_ && *cur_ == close) {
        more = false;
    } else {
        return syntax_error(close == ']' ? "`,` or `]`" : "`,` or `}`");
    }
    if (!more) {
        ++cur_;
        --depth_;
    }
    return {};
}

Status Reader::next_element(bool& more) { return step(']', more); }

// Needs a preceding begin_object, which makes depth_ at least 1 and depth_ - 1 a valid buffer
// index. On success the cursor is past the colon, and the caller must read or skip the value
// before asking for another member.
Status Reader::next_member(bool& more, std::string_view& key) {
    if (Status status = step('}', more); !status || !more) return status;
    if (cur_ == end_ || *cur_ != '"') return syntax_error("a string key");
    // Recorded before scan_string moves the cursor, so it marks the key's opening quote.
    key_offset_ = offset();
    // One decoding buffer per level keeps an outer key valid while its value is read.
    if (key_storage_.size() < depth_) key_storage_.resize(depth_);
    if (Status status = scan_string(key, key_storage_[depth_ - 1]); !status) return status;
    skip_whitespace();
    if (cur_ == end_ || *cur_ != ':') return syntax_error("`:`");
    ++cur_;
    return {};
}

// Uses the same scanners as the typed readers, so an ignored value must still be valid JSON. It
// calls itself once per nesting level, which enter bounds.
Status Reader::skip_value() {
    auto kind = peek();
    if (!kind) return Error{kind.error()};
    bool more = false;
    switch (*kind) {
        case Type::null: return scan_literal("null");
        case Type::boolean: return scan_literal(*cur_ == 't' ? "true" : "false");
        case Type::number: {
            bool integer = false;
            return scan_number(integer);
        }
        case Type::string: {
            std::string_view text;
            return scan_string(text, scratch_);
        }
        case Type::array:
            // The empty expectation never reaches a message: peek has already seen the bracket, so
            // enter can fail here only on depth.
            if (Status status = enter('[', ""); !status) return status;
            for (;;) {
                // Returns on an error and on the normal end alike; at the end the status is good
                // and the closing bracket has been consumed.
                if (Status status = next_element(more); !status || !more) return status;
                if (Status status = skip_value(); !status) return status;
            }
        case Type::object:
            if (Status status = enter('{', ""); !status) return status;
            for (;;) {
                std::string_view key;
                if (Status status = next_member(more, key); !status || !more) return status;
                if (Status status = skip_value(); !status) return status;
            }
    }
    return {};
}

// To be called after the top-level value. Without it, `{} x` would pass, because the value readers
// stop at the end of their own value.
Status Reader::finish() {
    skip_whitespace();
    if (cur_ != end_) return error_at(offset(), "trailing characters, found " + found_at(cur_, end_));
    return {};
}

namespace detail {

std::string struct_name(std::string_view record) {
    std::string name = "struct ";
    name += record;
    return name;
}

// The position comes from the caller and not from the cursor, so the error can point at an earlier
// place than where reading stopped.
Error missing_field(const Reader& reader, std::size_t offset, std::string_view field) {
    std::string text = "missing field `";
    text += field;
    text += '`';
    return reader.error_at(offset, text);
}

Error duplicate_field(const Reader& reader, std::size_t offset, std::string_view field) {
    std::string text = "duplicate field `";
    text += field;
    text += '`';
    return reader.error_at(offset, text);
}

// With index 2, record Point and 3 fields the text reads "invalid length 2, expected struct Point
// with 3 elements", followed by the position.
Error too_short(const Reader& reader, std::size_t offset, std::size_t index, std::string_view record,
                std::size_t fields) {
    return reader.error_at(offset, "invalid length " + std::to_string(index) + ", expected " + struct_name(record) +
                                       " with " + std::to_string(fields) + " elements");
}

Error too_long(const Reader& reader, std::size_t offset, std::string_view record, std::size_t fields) {
    return reader.error_at(offset, "invalid length: too many elements, expected " + struct_name(record) + " with " +
                                       std::to_string(fields) + " elements");
}

}  // namespace detail

}  // namespace brelix::common::json
