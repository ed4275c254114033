#pragma once
// Starting the launcher's command layer in a test and running its commands to the end.

#include "app.hpp"
#include "commands.hpp"

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brelix::test {

// Start-up settings for a launcher at `exe_path` (its folder is the launcher folder) whose patch
// server is `base_url`, trusted through `ca_pem` (empty: the system's store), with the release's
// user agent and the manifest key `key_hex`.
app::StartConfig start_config(const std::filesystem::path& exe_path, std::string base_url, std::string ca_pem,
                              std::string key_hex);

// Starts the command layer; a start-up failure fails the test, and throws to end it.
std::shared_ptr<app::App> start_or_fail(const app::StartConfig& config);

// The progress events of a command, kept under a lock: commands report from their own threads.
struct Recorded {
    std::mutex lock;
    std::vector<app::Progress> events;

    // The events of one phase, in their order.
    std::vector<app::Progress> of_phase(const std::string& phase) {
        std::lock_guard guard(lock);
        std::vector<app::Progress> found;
        for (const auto& event : events) {
            if (event.phase == phase) found.push_back(event);
        }
        return found;
    }
};

// Dispatches a command; the future holds its outcome. Events go to `recorded` when given.
std::future<app::Outcome> begin_command(const std::shared_ptr<app::App>& app, std::string_view name,
                                        std::string_view args, Recorded* recorded = nullptr);

// Dispatches a command and waits for its outcome.
app::Outcome run_command(const std::shared_ptr<app::App>& app, std::string_view name, std::string_view args,
                         Recorded* recorded = nullptr);

}  // namespace brelix::test
