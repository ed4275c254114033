/*
 * Wraps the callback-based command layer in futures, so a test can start a command and then wait
 * for its outcome. A test builds a configuration, starts the app with it and passes the app to
 * begin_command or run_command.
 */
#include "test_app.hpp"

#include <gtest/gtest.h>

namespace brelix::test {

app::StartConfig start_config(const std::filesystem::path& exe_path, std::string base_url, std::string ca_pem,
                              std::string key_hex) {
    app::StartConfig config;
    config.exe_path = exe_path;
    config.http.base_url = std::move(base_url);
    config.http.ca_pem = std::move(ca_pem);
    config.http.user_agent = "Brelix-Launcher/1.0.4";
    config.manifest_key_hex = std::move(key_hex);
    return config;
}

std::shared_ptr<app::App> start_or_fail(const app::StartConfig& config) {
    auto app = app::start_app(config);
    EXPECT_TRUE(app) << app.error();
    return std::move(app).value();
}

std::future<app::Outcome> begin_command(const std::shared_ptr<app::App>& app, std::string_view name,
                                        std::string_view args, Recorded* recorded) {
    // Shared: the reply may come after the caller has stopped waiting (a test that gave up).
    auto promise = std::make_shared<std::promise<app::Outcome>>();
    auto future = promise->get_future();
    // The sink keeps the raw pointer, so `recorded` must live until the command has sent its last
    // event, even if the caller stops waiting.
    app::EventSink events = [recorded](const app::Progress& progress) {
        if (!recorded) return;
        std::lock_guard guard(recorded->lock);
        recorded->events.push_back(progress);
    };
    app::dispatch(app, name, args, events, [promise](app::Outcome outcome) { promise->set_value(std::move(outcome)); });
    return future;
}

app::Outcome run_command(const std::shared_ptr<app::App>& app, std::string_view name, std::string_view args,
                         Recorded* recorded) {
    // get() blocks with no time limit; a test that may have to give up should hold the future from
    // begin_command instead.
    return begin_command(app, name, args, recorded).get();
}

}  // namespace brelix::test
