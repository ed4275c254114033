// Strict JSON: a parsed document written out (compact or pretty) parses back to the same text, and
// a walk through the cursor's typed reads agrees with the document parse on every value.

#include "fuzz_check.hpp"

#include <brelix/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json = brelix::common::json;
using brelix::Status;
using brelix::fuzz::require;

namespace {

std::string written(const json::Value& value, json::Layout layout = json::Layout::compact) {
    return json::Writer(layout).value(value).take();
}

// Numbers are compared through the typed reads on a copy of the cursor, which must agree with
// the number text that the document parse kept.
void compare_number(json::Reader reader, const json::Value& value) {
    // Copied before the first read, so that read_double starts at the same number wherever
    // read_u64 leaves its cursor. The caller's cursor stays put too, because `reader` is itself
    // passed by value.
    json::Reader again = reader;
    std::uint64_t u64 = 0;
    const bool read_u64 = static_cast<bool>(reader.read_u64(u64));
    const auto as_u64 = value.as_u64();
    require(read_u64 == as_u64.has_value(), "read_u64 and as_u64 accept the same numbers", value.text);
    // The check above has shown that both sides accept or refuse together, so as_u64 holds a value
    // whenever read_u64 succeeded.
    if (read_u64) require(u64 == *as_u64, "read_u64 and as_u64 agree", value.text);

    double number = 0;
    if (again.read_double(number)) {
        const auto as_double = value.as_double();
        // Doubles are compared only where both reads accept the number; unlike u64, a difference
        // in acceptance is let through.
        if (as_double) require(number == *as_double, "read_double and as_double agree", value.text);
    }
}

// Walks one value with the cursor's typed reads and checks it against the parsed `value`.
Status walk(json::Reader& reader, const json::Value& value) {
    auto kind = reader.peek();
    // Read errors are passed up through every level of nesting rather than aborting here; the
    // entry point reports them with their text.
    if (!kind) return brelix::Error{kind.error()};
    require(*kind == value.type, "peek names the parsed kind");
    switch (*kind) {
        case json::Type::null: require(reader.skip_null(), "skip_null takes a null"); return {};
        case json::Type::boolean: {
            bool b = false;
            Status status = reader.read_bool(b);
            if (status) require(b == value.boolean, "read_bool agrees");
            return status;
        }
        // The comparison worked on copies, so the real cursor still stands before the number and
        // has to be moved past it.
        case json::Type::number: compare_number(reader, value); return reader.skip_value();
        case json::Type::string: {
            std::string text;
            Status status = reader.read_string(text);
            if (status) require(text == value.text, "read_string agrees", value.text);
            return status;
        }
        case json::Type::array: {
            std::size_t index = 0;
            return json::read_array(reader, [&](json::Reader& r) -> Status {
                // Checked before indexing, since an extra element would otherwise read beyond the
                // end of `items`.
                require(index < value.items.size(), "read_array gives no extra element");
                return walk(r, value.items[index++]);
            });
        }
        case json::Type::object: {
            std::size_t index = 0;
            return json::read_map(reader, [&](std::string_view key, json::Reader& r) -> Status {
                require(index < value.members.size(), "read_map gives no extra member");
                require(key == value.members[index].key, "read_map keys agree", key);
                // The key is only a view, and walking its value may read further keys and strings
                // through the same reader. An owned copy taken first shows whether the viewed text
                // changed meanwhile.
                const std::string kept(key);
                Status status = walk(r, value.members[index++].value);
                require(key == kept, "a key stays valid while its value is read", kept);
                return status;
            });
        }
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(bytes);
    if (!value) {
        require(value.error().find(" at line ") != std::string::npos, "every failure names its position",
                value.error());
        return 0;
    }

    // This text is the reference for both round trips. The input cannot be, since JSON allows
    // whitespace between tokens that a compact form need not keep.
    const std::string compact = written(*value);
    auto again = json::parse(compact);
    // The detail argument is evaluated even when the check holds, so error() is asked for only
    // when there is no value.
    require(again.has_value(), "the compact form parses", again ? "" : again.error());
    require(written(*again) == compact, "the compact form parses back to itself", compact);
    auto pretty = json::parse(written(*value, json::Layout::pretty));
    require(pretty && written(*pretty) == compact, "the pretty form parses back to the same document");

    json::Reader reader(bytes);
    Status walked = walk(reader, *value);
    // The walk ends after one value, so finish is needed to judge what follows it. It runs only
    // after a successful walk, which keeps the walk's own error for the report.
    if (walked) walked = reader.finish();
    require(walked.has_value(), "the typed walk accepts what the document parse accepts", walked ? "" : walked.error());
    return 0;
}
