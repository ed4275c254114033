// The writing half of strict JSON: compact or pretty text built call by call.

#include <brelix/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace brelix::common::json {

// Values and keys first pass through before_value, which settles the comma, line break and indent
// they need, and then append their own text to out_. has_items_ keeps one flag per open container,
// so its size is the nesting depth and its last flag tells whether a comma is due. after_key_
// carries over from key() to the next value, which then follows the colon directly. Callers pair
// every begin with its end and follow each key with one value.
void Writer::new_line() {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
}

// In a compact array, u64(1) finds the flag false and sets it, then u64(2) finds it true and adds
// the comma: [1,2. A top-level value gets no separator.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (layout_ == Layout::pretty) new_line();
}

Writer& Writer::open_container(char bracket) {
    // Must come before the push: the comma and indent belong to the parent, whose flag is still
    // the last one.
    before_value();
    out_ += bracket;
    has_items_.push_back(false);
    return *this;
}

Writer& Writer::close_container(char bracket) {
    // Needs an open container, since back() on an empty vector is undefined.
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    // After the pop, so the bracket lines up with the parent's indent; an empty container stays on
    // one line as [] or {}.
    if (had_items && layout_ == Layout::pretty) new_line();
    out_ += bracket;
    return *this;
}

Writer& Writer::begin_object() { return open_container('{'); }
Writer& Writer::end_object() { return close_container('}'); }
Writer& Writer::begin_array() { return open_container('['); }
Writer& Writer::end_array() { return close_container(']'); }

Writer& Writer::key(std::string_view name) {
    before_value();
    append_quoted(name);
    out_ += layout_ == Layout::pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_value();
    append_quoted(text);
    return *this;
}

void Writer::append_quoted(std::string_view text) {
    out_ += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, or UTF-8 bytes from 0x80 up could compare as negative and be escaped as
        // control characters.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out_.append(text, run, i - run);
        run = i + 1;
        switch (byte) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default: {
                static constexpr char digits[] = "0123456789abcdef";
                out_ += "\\u00";
                out_ += digits[byte >> 4];
                out_ += digits[byte & 0xF];
            }
        }
    }
    out_.append(text, run, text.size() - run);
    out_ += '"';
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::u64(std::uint64_t value) {
    before_value();
    // The largest value, 18446744073709551615, has exactly 20 digits.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
    return *this;
}

Writer& Writer::u128(uint128 value) {
    // Most values (times in ns until the year 2554) fit 64 bits, whose digits come without a
    // 128-bit division per digit.
    if (value <= std::numeric_limits<std::uint64_t>::max()) return u64(static_cast<std::uint64_t>(value));
    // Called only on this path, because u64 makes its own call and a second one would add another
    // comma.
    before_value();
    char digits[40];
    char* start = digits + sizeof digits;
    do {
        *--start = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    out_.append(start, digits + sizeof digits);
    return *this;
}

Writer& Writer::f64(double value) {
    before_value();
    if (!std::isfinite(value)) {
        out_ += "null";
        return *this;
    }
    // signbit also catches negative zero, which is written as -0.0.
    if (std::signbit(value)) out_ += '-';
    value = std::fabs(value);
    if (value == 0) {
        out_ += "0.0";
        return *this;
    }
    // The shortest round-trip digits come from to_chars as d.ddde±x; they are re-laid out here.
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = scientific.find('e');
    std::string digits(scientific.substr(0, e));
    // 12.5 arrives as 1.25e+01, leaving digits 125 and exponent 1.
    if (digits.size() > 1) digits.erase(1, 1);
    int exponent = 0;
    // from_chars rejects a leading plus, so it is skipped; a minus is kept.
    const std::string_view exponent_text = scientific.substr(e + (scientific[e + 1] == '+' ? 2 : 1));
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    // Plain notation runs from 0.00001 up to below 1e16; 1e-6 and 1e16 keep an exponent.
    if (exponent >= -5 && exponent < 16) {
        if (exponent < 0) {
            out_ += "0.";
            // 0.00125 has exponent -3: two zeros, then 125.
            out_.append(static_cast<std::size_t>(-exponent - 1), '0');
            out_ += digits;
        } else {
            const auto whole = static_cast<std::size_t>(exponent) + 1;
            // 1200 has digits 12 and whole 4, so two zeros are added: 1200.0.
            if (digits.size() <= whole) {
                out_ += digits;
                out_.append(whole - digits.size(), '0');
                out_ += ".0";
            } else {
                out_.append(digits, 0, whole);
                out_ += '.';
                out_.append(digits, whole);
            }
        }
    } else {
        out_ += digits.front();
        if (digits.size() > 1) {
            out_ += '.';
            out_.append(digits, 1);
        }
        out_ += 'e';
        out_ += std::to_string(exponent);
    }
    return *this;
}

Writer& Writer::value(const Value& value) {
    switch (value.type) {
        case Type::null: return null();
        case Type::boolean: return boolean(value.boolean);
        case Type::number:
            before_value();
            // Copied unquoted and unchecked, so the text must already be a JSON number; its digits
            // stay exactly as stored.
            out_ += value.text;
            return *this;
        case Type::string: return string(value.text);
        case Type::array:
            begin_array();
            // The parameter hides the method's name, hence this->.
            for (const Value& item : value.items) this->value(item);
            return end_array();
        case Type::object:
            begin_object();
            for (const Member& member : value.members) {
                key(member.key);
                this->value(member.value);
            }
            return end_object();
    }
    return *this;
}

}  // namespace brelix::common::json
