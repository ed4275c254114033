// brelix-publish: the operator's tool; everything but reading argv lives in the brelix_publish library.

#include "cli.hpp"

#include <cstddef>
#include <span>

int main(int argc, char** argv) {
    return brelix::publish::run_command_line(
        std::span<char*>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
}
