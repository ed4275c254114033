// The document value: a whole JSON text read through the cursor into a small tree.

#include <brelix/json.hpp>

#include <charconv>

namespace brelix::common::json {

namespace {

// Calls itself once per nesting level, bounded by the reader's depth limit. `bytes` must be the
// text the reader was built on, since numbers are cut out of it by offset. On failure `value`
// stays partly filled, and parse discards it.
Status parse_value(Reader& reader, std::string_view bytes, Value& value) {
    auto kind = reader.peek();
    if (!kind) return Error{kind.error()};
    value.type = *kind;
    bool more = false;
    switch (*kind) {
        case Type::null: return reader.skip_value();
        case Type::boolean: return reader.read_bool(value.boolean);
        case Type::number: {
            // peek has skipped the whitespace, so this is the number's first byte. The digits are
            // kept as written and converted on request, so no precision is lost here.
            const std::size_t start = reader.offset();
            if (Status status = reader.skip_value(); !status) return status;
            value.text.assign(bytes.substr(start, reader.offset() - start));
            return {};
        }
        case Type::string: return reader.read_string(value.text);
        case Type::array:
            if (Status status = reader.begin_array(""); !status) return status;
            for (;;) {
                if (Status status = reader.next_element(more); !status || !more) return status;
                // Appended first and filled in place; the reference holds because the nested call
                // adds nothing to this vector.
                value.items.emplace_back();
                if (Status status = parse_value(reader, bytes, value.items.back()); !status) return status;
            }
        case Type::object:
            if (Status status = reader.begin_object(""); !status) return status;
            for (;;) {
                std::string_view key;
                if (Status status = reader.next_member(more, key); !status || !more) return status;
                // The key is copied because its view may point into a buffer the reader reuses.
                value.members.push_back(Member{std::string(key), {}});
                if (Status status = parse_value(reader, bytes, value.members.back().value); !status) return status;
            }
    }
    return {};
}

}  // namespace

Result<Value> parse(std::string_view bytes) {
    Reader reader(bytes);
    Value value;
    if (Status status = parse_value(reader, bytes, value); !status) return Error{status.error()};
    if (Status status = reader.finish(); !status) return Error{status.error()};
    return value;
}

const Value* Value::find(std::string_view key) const {
    // Searches from the back, so the last duplicate wins: {"a":1,"a":2} gives 2. Other types have
    // no members and give null.
    for (auto member = members.rbegin(); member != members.rend(); ++member)
        if (member->key == key) return &member->value;
    return nullptr;
}

std::optional<bool> Value::as_bool() const {
    if (type != Type::boolean) return std::nullopt;
    return boolean;
}

std::optional<std::uint64_t> Value::as_u64() const {
    if (type != Type::number) return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must convert, so 1.5, 1e3 and -1 yield nothing.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return number;
}

std::optional<double> Value::as_double() const {
    if (type != Type::number) return std::nullopt;
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // A number too large for a double, such as 1e999, also yields nothing.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return number;
}

const std::string* Value::as_string() const { return type == Type::string ? &text : nullptr; }

}  // namespace brelix::common::json
