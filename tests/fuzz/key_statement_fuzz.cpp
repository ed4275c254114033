// Key statements (keys.json): whatever is accepted forms one chain of at most max_key_links links,
// with no key twice, and writes back to a text that reads as the same statement; following it
// from any key never crashes and answers its last key or a text.

#include "fuzz_check.hpp"

#include <brelix/key_chain.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

using namespace brelix::common;
using brelix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto statement = read_key_statement(bytes);
    if (!statement) {
        require(statement.error().starts_with("key statement: "), "refusals carry the statement prefix",
                statement.error());
        return 0;
    }
    const auto& links = statement->links;
    require(!links.empty() && links.size() <= max_key_links, "1 to max_key_links links");
    std::set<PublicKey> keys{links.front().from};
    for (std::size_t i = 0; i < links.size(); ++i) {
        require(i == 0 || links[i].from == links[i - 1].to, "each link starts where the one before ends");
        require(keys.insert(links[i].to).second, "no key comes twice");
        require(is_point_encoding(links[i].from) && is_point_encoding(links[i].to), "keys are curve points");
    }

    const std::string text = write_key_statement(*statement);
    auto again = read_key_statement(text);
    require(again && *again == *statement, "the written statement reads as the same one", text);

    for (const PublicKey& trusted : {links.front().from, links.back().to}) {
        auto last = follow_key_chain(*statement, trusted);
        require(!last || *last == links.back().to, "trust passes only to the last key");
    }
    return 0;
}
