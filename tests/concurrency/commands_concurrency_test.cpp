// The busy rule between long commands, in one process and across two.

#include "app.hpp"
#include "commands.hpp"
#include "platform/platform.hpp"
#include "test_app.hpp"
#include "test_files.hpp"

#include <brelix/config.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace brelix::app;
using brelix::test::write_file;
namespace fs = std::filesystem;

Outcome call(const std::shared_ptr<App>& app, std::string_view name, std::string_view args) {
    return brelix::test::run_command(app, name, args);
}

Outcome ok_json(std::string body) { return {Outcome::Kind::json, std::move(body)}; }
Outcome error(std::string text) { return {Outcome::Kind::error, std::move(text)}; }

// A launcher folder whose patch server cannot be reached.
class Commands : public ::testing::Test {
protected:
    brelix::test::TempDir folder;
    std::shared_ptr<App> app = brelix::test::start_or_fail(brelix::test::start_config(
        folder.path() / "brelix-launcher", "https://127.0.0.1:9/", "", std::string(brelix::config::manifest_key_hex)));
};

TEST_F(Commands, LongCommandsAreKeptApartInOneProcessAndAcrossProcesses) {
    write_file(folder.path() / "Game" / "Brelix.exe", "#!/bin/sh\necho \"game $PWD $#\" >> \"$PWD/../started.log\"\n");
    write_file(folder.path() / "Game" / "opensetup.exe", "#!/bin/sh\nsleep 1\n");
    std::promise<Outcome> first;
    dispatch(app, "play", "{}", nullptr, [&](Outcome outcome) { first.set_value(std::move(outcome)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the setup tool is running now
    EXPECT_EQ(call(app, "check", R"({"repair":false})"), error("busy"));
    EXPECT_EQ(call(app, "update", "{}"), error("busy"));
    EXPECT_EQ(call(app, "settings", "{}"), error("busy"));
    EXPECT_EQ(call(app, "set_music", R"({"on":true,"volume":0.2})"), ok_json("null"));  // quick ones answer
    EXPECT_EQ(first.get_future().get(), ok_json("null"));

    // Another process holding the launcher folder makes a long command busy here too.
    pid_t child = ::fork();
    if (child == 0) {
        auto lock = platform::try_lock_folder(folder.path());
        ::sleep(lock && platform::folder_locked(folder.path()) ? 2 : 0);
        ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(call(app, "play", "{}"), error("busy"));
    EXPECT_EQ(call(app, "settings", "{}"), error("busy"));  // the tool must not run beside another's update
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(call(app, "play", "{}"), ok_json("null"));
    EXPECT_EQ(call(app, "settings", "{}"), ok_json("null"));
}

}  // namespace
