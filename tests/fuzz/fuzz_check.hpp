#pragma once
// What a fuzz target does when a property breaks: say which, show the input's size, and abort so
// libFuzzer keeps the input as a crash file.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brelix::fuzz {

[[noreturn]] inline void broken(std::string_view property, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()), property.data());
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void require(bool holds, std::string_view property, std::string_view detail = {}) {
    if (!holds) broken(property, detail);
}

}  // namespace brelix::fuzz
