#pragma once
// Strict JSON (RFC 8259) over raw bytes: a cursor that reads typed records in one pass without
// building a document, a small document value for little argument objects, and a writer
// (json_reader.cpp, json_value.cpp and json_writer.cpp).
//
// Reading refuses comments, trailing commas, leading zeros, lone surrogates, ill-formed UTF-8,
// and nesting deeper than max_depth. Every failure text ends with " at line L column C": the
// 1-based line and the 1-based byte column where the problem was found.

#include <brelix/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelix::common::json {

__extension__ typedef unsigned __int128 uint128;

enum class Type : unsigned char { null, boolean, number, string, array, object };

// Arrays and objects nested deeper than this fail with "nesting deeper than 128 levels".
inline constexpr unsigned max_depth = 128;

// A cursor over one JSON document. Each read consumes one value (after any whitespace) or fails;
// after a failure the cursor's position is unspecified and the document should be dropped.
// Wrong kinds fail with "invalid type: <found>, expected <what>", where <found> is null,
// boolean `true`, integer `5`, number `1.5`, string "x", sequence or map.
class Reader {
public:
    explicit Reader(std::string_view bytes) noexcept;

    // The kind of the next value, judged by its first byte; nothing is consumed.
    // Fails with "expected a value, found ..." (also at the end of the input).
    Result<Type> peek();

    Status read_bool(bool& out);
    // Unsigned integers: digits only. A minus sign or a value beyond the type's range fails with
    // "invalid value: integer `N`, expected an unsigned 64-bit integer" (32, 128 likewise);
    // a fraction or exponent with "invalid type: number `1.5`, expected ...".
    Status read_u32(std::uint32_t& out);
    Status read_u64(std::uint64_t& out);
    Status read_u128(uint128& out);
    // Any JSON number; one beyond double's range fails with "number `N` out of range".
    Status read_double(double& out);
    Status read_string(std::string& out);
    // Consumes a null and answers true; answers false and consumes nothing before any other value.
    bool skip_null();
    // Consumes one whole value of any kind, checking its syntax all the same.
    Status skip_value();

    // Enters an array; `expected` names what was wanted in the "invalid type" text (e.g. "a sequence").
    Status begin_array(std::string_view expected);
    // Steps to the next element of the innermost array: `more` is true with the cursor before the
    // element, or false once the closing bracket is consumed.
    Status next_element(bool& more);
    // Enters an object, as begin_array does.
    Status begin_object(std::string_view expected);
    // Steps to the next member of the innermost object: `more` is true with `key` set (valid until
    // the next member of this same object is read) and the cursor before the value, or false
    // after the closing brace.
    Status next_member(bool& more, std::string_view& key);
    // Where the key last returned by next_member starts (its opening quote).
    [[nodiscard]] std::size_t key_offset() const noexcept { return key_offset_; }

    // Succeeds when nothing but whitespace is left; otherwise "trailing characters".
    Status finish();

    [[nodiscard]] std::size_t offset() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }
    // `description` + " at line L column C" for the byte at `offset`.
    [[nodiscard]] Error error_at(std::size_t offset, std::string_view description) const;
    // "invalid type: <found>, expected <expected>" at the next value; when that value is itself
    // malformed, its syntax error instead.
    Error invalid_type(std::string_view expected);

private:
    template <class T>
    Status read_unsigned(T& out, T max, std::string_view expected);
    Status scan_string(std::string_view& out, std::string& storage);
    Status scan_number(bool& integer);
    Status scan_literal(std::string_view word);
    Status enter(char open, std::string_view expected);
    Status step(char close, bool& more);
    void skip_whitespace() noexcept;
    Error syntax_error(std::string_view expected);

    const char* begin_;
    const char* cur_;
    const char* end_;
    unsigned depth_ = 0;
    bool first_ = false;  // the innermost container has not yet given an element or member
    std::size_t key_offset_ = 0;
    std::deque<std::string> key_storage_;  // decoded keys, one buffer per level; a deque never moves them
    std::string scratch_;
};

// One field of a record: its JSON key, whether it must be present, and how to read its value
// (a callable taking the Reader& and returning Status).
template <class Read>
struct Field {
    std::string_view name;
    bool required;
    Read read;
};

template <class Read>
Field<Read> required(std::string_view name, Read read) {
    return {name, true, std::move(read)};
}

template <class Read>
Field<Read> optional(std::string_view name, Read read) {
    return {name, false, std::move(read)};
}

namespace detail {
Error missing_field(const Reader& reader, std::size_t offset, std::string_view field);
Error duplicate_field(const Reader& reader, std::size_t offset, std::string_view field);
Error too_short(const Reader& reader, std::size_t offset, std::size_t index, std::string_view record,
                std::size_t fields);
Error too_long(const Reader& reader, std::size_t offset, std::string_view record, std::size_t fields);
std::string struct_name(std::string_view record);

// The steps of read_record. Each field has a number, its place in the order given: its bit in
// `seen` in the object form, its position in the array form.

// Object form, per member: reads the value into `field` when the key is the field's, and
// answers whether it was. A key seen before fails at the key, before its value is looked at.
template <class Read>
bool read_if_named(Reader& reader, std::string_view key, std::uint64_t& seen, std::size_t bit, Field<Read>& field,
                   Status& status) {
    if (key != field.name) return false;
    if (seen >> bit & 1) {
        status = duplicate_field(reader, reader.key_offset(), field.name);
        return true;
    }
    seen |= std::uint64_t{1} << bit;
    status = field.read(reader);
    return true;
}

// Object form, per member: the value read into the field the key names, or skipped when the
// key names none.
template <class... Reads, std::size_t... Bits>
Status read_member(Reader& reader, std::string_view key, std::uint64_t& seen, std::index_sequence<Bits...>,
                   Field<Reads>&... fields) {
    Status status;
    if (!(read_if_named(reader, key, seen, Bits, fields, status) || ...)) status = reader.skip_value();
    return status;
}

// Object form, once the closing brace at `close` is read: the first required field, in the
// order given, that no member named.
template <class... Reads, std::size_t... Bits>
Status check_required(const Reader& reader, std::size_t close, std::uint64_t seen, std::index_sequence<Bits...>,
                      const Field<Reads>&... fields) {
    const std::array<std::pair<bool, std::string_view>, sizeof...(Reads)> absent{
        {{fields.required && !(seen >> Bits & 1), fields.name}...}};
    for (const auto& [is_absent, name] : absent)
        if (is_absent) return missing_field(reader, close, name);
    return {};
}

// The object form. Which error wins: the first failure met while reading the members in document
// order (syntax, a repeated key, a field's own value); only after the whole object, a missing field.
template <class... Reads>
Status read_object_form(Reader& reader, std::index_sequence_for<Reads...> bits, Field<Reads>&... fields) {
    if (Status status = reader.begin_object(""); !status) return status;
    std::uint64_t seen = 0;
    for (;;) {
        bool more = false;
        std::string_view key;
        if (Status status = reader.next_member(more, key); !status) return status;
        if (!more) break;
        if (Status status = read_member(reader, key, seen, bits, fields...); !status) return status;
    }
    return check_required(reader, reader.offset() - 1, seen, bits, fields...);
}

// Array form, per field: reads the next element into `field`. Once the array has ended (its
// closing bracket just before the cursor), an optional field keeps its default and a required
// one fails with "invalid length".
template <class Read>
Status read_position(Reader& reader, bool& ended, std::size_t position, Field<Read>& field, std::string_view record,
                     std::size_t fields) {
    if (!ended) {
        bool more = false;
        if (Status status = reader.next_element(more); !status) return status;
        ended = !more;
        if (more) return field.read(reader);
    }
    if (field.required) return too_short(reader, reader.offset() - 1, position, record, fields);
    return {};
}

// The array form. Which error wins: the first failure in position order (syntax, a field's own
// value, a required field past the end); then, with every field read, an element too many.
template <class... Reads, std::size_t... Positions>
Status read_array_form(Reader& reader, std::string_view record, std::index_sequence<Positions...>,
                       Field<Reads>&... fields) {
    if (Status status = reader.begin_array(""); !status) return status;
    bool ended = false;
    Status status;
    ((status = read_position(reader, ended, Positions, fields, record, sizeof...(Reads))) && ...);
    if (!status || ended) return status;
    bool more = false;
    if (status = reader.next_element(more); !status) return status;
    if (more) return too_long(reader, reader.offset(), record, sizeof...(Reads));
    return {};
}

}  // namespace detail

// Reads the record `record` (texts say "struct <record>") in one of two forms:
// - an object: keys matched exactly, unknown keys skipped with their values; fails with
//   "duplicate field `x`" at the repeated key, or "missing field `x`" (the first absent
//   required field in the order given) at the closing brace;
// - an array of the field values in the order given: a missing value of an optional field
//   keeps its default, a missing required one fails with "invalid length <index>, expected
//   struct <record> with <N> elements" at the closing bracket; a value beyond the last field
//   fails with "invalid length: too many elements, expected struct <record> with <N> elements".
// Anything else fails with "invalid type: ..., expected struct <record>".
template <class... Reads>
Status read_record(Reader& reader, std::string_view record, Field<Reads>... fields) {
    static_assert(sizeof...(Reads) <= 64);
    auto kind = reader.peek();
    if (!kind) return Error{kind.error()};
    const auto order = std::index_sequence_for<Reads...>{};
    if (*kind == Type::object) return detail::read_object_form(reader, order, fields...);
    if (*kind == Type::array) return detail::read_array_form(reader, record, order, fields...);
    return reader.invalid_type(detail::struct_name(record));
}

// Reads an array, calling element(reader) with the cursor before each element in turn.
// Anything else fails with "invalid type: ..., expected a sequence".
template <class Element>
Status read_array(Reader& reader, Element element) {
    if (Status status = reader.begin_array("a sequence"); !status) return status;
    for (;;) {
        bool more = false;
        if (Status status = reader.next_element(more); !status) return status;
        if (!more) return {};
        if (Status status = element(reader); !status) return status;
    }
}

// Reads an object as a map, calling member(key, reader) with the cursor before each value; the
// key stays valid while the value is read. Anything else fails with "invalid type: ..., expected
// a map". Keys are not checked for repeats here; the callee decides.
template <class Member>
Status read_map(Reader& reader, Member member) {
    if (Status status = reader.begin_object("a map"); !status) return status;
    for (;;) {
        bool more = false;
        std::string_view key;
        if (Status status = reader.next_member(more, key); !status) return status;
        if (!more) return {};
        if (Status status = member(key, reader); !status) return status;
    }
}

struct Member;

// A parsed document, for small inputs such as a command's arguments.
struct Value {
    Type type = Type::null;
    bool boolean = false;
    std::string text;             // a string's content, or a number exactly as written
    std::vector<Value> items;     // an array's elements
    std::vector<Member> members;  // an object's members, in document order

    // The member named `key` (the last one when repeated, as a browser's JSON.parse keeps), or null.
    [[nodiscard]] const Value* find(std::string_view key) const;
    [[nodiscard]] std::optional<bool> as_bool() const;
    // A number written with digits only (no sign, fraction or exponent) that fits in 64 bits.
    [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
    [[nodiscard]] std::optional<double> as_double() const;
    [[nodiscard]] const std::string* as_string() const;
};

struct Member {
    std::string key;
    Value value;
};

// Parses one whole document (whitespace around it allowed). Fails with the reader's texts.
Result<Value> parse(std::string_view bytes);

enum class Layout : unsigned char {
    compact,  // no whitespace at all
    pretty,   // each member or element on its own line, indented two spaces per level; {} and [] when empty
};

// Builds JSON text. Calls must form one well-nested value (key() before each object member);
// texts must be valid UTF-8. Strings get the standard escapes (\" \\ \b \f \n \r \t, \u00xx for
// other control characters); other characters are written as they are.
class Writer {
public:
    explicit Writer(Layout layout = Layout::compact) : layout_(layout) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& string(std::string_view text);
    Writer& boolean(bool value);
    Writer& null();
    Writer& u64(std::uint64_t value);
    Writer& u128(uint128 value);
    // The shortest form that reads back to the same double: decimal when 1e-5 <= |v| < 1e16, with
    // ".0" on whole numbers (0.35, 1.0, 0.0); otherwise digits and exponent (1e-7, 1.5e-7, 1e16).
    // NaN and infinities, which JSON cannot hold, are written as null.
    Writer& f64(double value);
    Writer& value(const Value& value);

    // Makes room for `bytes` of text up front, so a large document is not copied as it grows.
    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    [[nodiscard]] const std::string& text() const noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }

private:
    void before_value();
    void new_line();
    Writer& open_container(char bracket);
    Writer& close_container(char bracket);
    void append_quoted(std::string_view text);

    Layout layout_;
    std::string out_;
    std::vector<bool> has_items_;  // per open container
    bool after_key_ = false;
};

}  // namespace brelix::common::json
