#include "commands.hpp"

#include "check.hpp"
#include "links.hpp"
#include "play.hpp"
#include "prefs.hpp"
#include "preload.hpp"
#include "update.hpp"

#include <brelix/json.hpp>

#include <openssl/crypto.h>

#include <array>
#include <exception>
#include <thread>

namespace brelix::app {

namespace json = common::json;

namespace {

// The text must already be valid JSON, because front ends embed it as it stands; error_result
// takes plain text, which they quote themselves.
Outcome json_result(std::string text) { return {Outcome::Kind::json, std::move(text)}; }
Outcome error_result(std::string text) { return {Outcome::Kind::error, std::move(text)}; }
Outcome null_or_error(const Status& status) { return status ? json_result("null") : error_result(status.error()); }

void write_preload_status(json::Writer& out, const PreloadStatus& status) {
    out.begin_object().key("serial").u64(status.serial).key("release_at");
    if (status.release_at.empty()) {
        out.null();
    } else {
        out.string(status.release_at);
    }
    out.key("total_bytes")
        .u64(status.total_bytes)
        .key("here_bytes")
        .u64(status.here_bytes)
        .key("total_files")
        .u64(status.total_files)
        .key("here_files")
        .u64(status.here_files)
        .end_object();
}

std::string plan_json(const Plan& plan) {
    json::Writer out;
    out.begin_object()
        .key("serial")
        .u64(plan.serial)
        .key("get_files")
        .u64(plan.get_files)
        .key("get_bytes")
        .u64(plan.get_bytes)
        .key("delete_files")
        .u64(plan.delete_files)
        .key("launcher_update")
        .boolean(plan.launcher_update)
        .key("offline")
        .boolean(plan.offline);
    if (plan.reusable_bytes != 0) out.key("reusable_bytes").u64(plan.reusable_bytes);
    if (plan.preload) {
        out.key("preload");
        write_preload_status(out, *plan.preload);
    }
    if (!plan.preload_ignored.empty()) out.key("preload_ignored").string(plan.preload_ignored);
    if (!plan.offline_reason.empty()) out.key("offline_reason").string(plan.offline_reason);
    out.end_object();
    return out.take();
}

std::string info_json(const Info& info) {
    json::Writer out;
    out.begin_object().key("version").string(info.version).key("lang").string(info.lang).key("langs").begin_array();
    for (const auto& option : info.langs) {
        out.begin_object().key("code").string(option.code).key("name").string(option.name).end_object();
    }
    out.end_array()
        .key("music")
        .boolean(info.music)
        .key("volume")
        .f64(info.volume)
        .key("installed")
        .boolean(info.installed)
        .key("first_play_done")
        .boolean(info.first_play_done)
        .key("speed_limit")
        .u64(info.speed_limit)
        .end_object();
    return out.take();
}

// The arguments of one call, with the bridge's own texts for what is missing or mistyped.
class Arguments {
public:
    Arguments(std::string_view command, json::Value object) : command_(command), object_(std::move(object)) {}

    [[nodiscard]] bool has(std::string_view name) const { return object_.find(name) != nullptr; }
    // The getters share one pattern: an absent member and one of another type get different
    // errors, and no default is ever put in place of either.
    Result<bool> boolean(std::string_view name) const {
        const json::Value* value = object_.find(name);
        if (!value) return missing(name);
        if (auto flag = value->as_bool()) return *flag;
        return mistyped(name, "a boolean");
    }
    Result<std::string> string(std::string_view name) const {
        const json::Value* value = object_.find(name);
        if (!value) return missing(name);
        if (const std::string* text = value->as_string()) return *text;
        return mistyped(name, "a string");
    }
    Result<double> number(std::string_view name) const {
        const json::Value* value = object_.find(name);
        if (!value) return missing(name);
        if (auto number = value->as_double()) return *number;
        return mistyped(name, "a number");
    }
    // Whole numbers beyond 64 bits are still whole: they saturate rather than fail.
    Result<std::uint64_t> whole_number(std::string_view name) const {
        const json::Value* value = object_.find(name);
        if (!value) return missing(name);
        // The number's own text is tested, so a sign, a point or an exponent is refused: 3 passes,
        // while -1, 1.5 and 1e3 are mistyped. 18446744073709551616 is all digits but one too large
        // for 64 bits, so it becomes UINT64_MAX.
        if (value->type == json::Type::number && !value->text.empty() &&
            value->text.find_first_not_of("0123456789") == std::string::npos) {
            return value->as_u64().value_or(UINT64_MAX);
        }
        return mistyped(name, "a non-negative whole number");
    }

private:
    [[nodiscard]] Error missing(std::string_view name) const {
        return fail("missing argument `" + std::string(name) + "` for command `" + std::string(command_) + "`");
    }
    [[nodiscard]] Error mistyped(std::string_view name, std::string_view expected) const {
        return fail("bad argument `" + std::string(name) + "` for command `" + std::string(command_) + "`: expected " +
                    std::string(expected));
    }

    // A view, not a copy: the command name given to dispatch must outlive this object, so it must
    // not be carried into a worker thread.
    std::string_view command_;
    json::Value object_;
};

Result<Arguments> parse_arguments(std::string_view command, std::string_view args_json) {
    // Blank text counts as an object without members, so "info" runs with no arguments at all,
    // while "check" still answers that "repair" is missing.
    if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return Arguments(command, json::Value{json::Type::object, false, {}, {}, {}});
    }
    auto value = json::parse(args_json);
    if (!value) return fail("bad arguments for command `" + std::string(command) + "`: " + value.error());
    // Valid JSON that is not an object, such as [] or 3, has no named members to look up and is
    // refused here.
    if (value->type != json::Type::object) {
        return fail("bad arguments for command `" + std::string(command) + "`: expected an object");
    }
    return Arguments(command, std::move(value).value());
}

constexpr std::array<std::string_view, 14> command_names = {
    "info",      "check", "update",    "self_update", "play",   "settings",  "set_lang",
    "set_music", "bgm",   "open_link", "pause",       "resume", "set_limit", "preload",
};

// A long command runs on its own thread; it owns a share of the App until just before it replies.
template <class Work>
void run_long(const std::shared_ptr<App>& app, Reply reply, Work work) {
    // The lambda owns its share of the App, the reply and the work, since the caller's frame may
    // be gone while it runs. It is mutable because it resets the share and moves the outcome.
    std::thread([app = app, reply = std::move(reply), work = std::move(work)]() mutable {
        Outcome outcome;
        // An exception leaving a thread's function would terminate the process, so whatever the
        // work throws becomes an error reply.
        try {
            outcome = work(*app);
        } catch (const std::exception& error) {
            outcome = error_result(std::string("internal error: ") + error.what());
        } catch (...) {
            outcome = error_result("internal error");
        }
        // The App and this thread's OpenSSL state (its random generators, its error queue) go
        // before the answer: a front end that ends the process on the answer (brelixctl) must
        // not race this thread's teardown through exit.
        app.reset();
        OPENSSL_thread_stop();
        reply(std::move(outcome));
    }).detach();
}

}  // namespace

bool is_command(std::string_view name) {
    for (auto known : command_names) {
        if (known == name) return true;
    }
    return false;
}

std::string preload_status_json(const PreloadStatus& status) {
    json::Writer out;
    write_preload_status(out, status);
    return out.take();
}

std::string progress_json(const Progress& progress) {
    json::Writer out;
    out.begin_object()
        .key("phase")
        .string(progress.phase)
        .key("done")
        .u64(progress.done)
        .key("total")
        .u64(progress.total)
        .key("files_done")
        .u64(progress.files_done)
        .key("files_total")
        .u64(progress.files_total)
        .key("file")
        .string(progress.file);
    if (progress.fetched) out.key("fetched").u64(*progress.fetched);
    if (progress.reused) out.key("reused").u64(*progress.reused);
    if (progress.preloaded) out.key("preloaded").u64(*progress.preloaded);
    out.end_object();
    return out.take();
}

void dispatch(const std::shared_ptr<App>& app, std::string_view name, std::string_view args_json, EventSink events,
              Reply reply) {
    if (!is_command(name)) {
        reply(error_result("unknown command `" + std::string(name) + "`"));
        return;
    }
    auto parsed = parse_arguments(name, args_json);
    if (!parsed) {
        reply(error_result(parsed.error()));
        return;
    }
    const Arguments& args = *parsed;

    if (name == "info") {
        reply(json_result(info_json(info(*app))));
    } else if (name == "set_lang") {
        auto code = args.string("code");
        if (!code) return reply(error_result(code.error()));
        reply(null_or_error(set_lang(*app, *code)));
    } else if (name == "set_music") {
        auto on = args.boolean("on");
        if (!on) return reply(error_result(on.error()));
        auto volume = args.number("volume");
        if (!volume) return reply(error_result(volume.error()));
        set_music(*app, *on, *volume);
        reply(json_result("null"));
    } else if (name == "bgm") {
        auto n = args.whole_number("n");
        if (!n) return reply(error_result(n.error()));
        auto bytes = bgm(*app, *n);
        if (!bytes) return reply(error_result(bytes.error()));
        reply({Outcome::Kind::bytes, std::move(bytes).value()});
    } else if (name == "pause" || name == "resume") {
        // Quick: the running update's loop looks at the flag within a tenth of a second.
        app->pause_update = name == "pause";
        reply(json_result("null"));
    } else if (name == "set_limit") {
        auto rate = args.whole_number("bytes_per_second");
        if (!rate) return reply(error_result(rate.error()));
        set_speed_limit(*app, *rate);
        reply(json_result("null"));
    } else if (name == "settings") {
        reply(null_or_error(settings(*app)));
    } else if (name == "open_link") {
        auto url = args.string("url");
        if (!url) return reply(error_result(url.error()));
        reply(null_or_error(open_link(*url, app->link_opener)));
    } else if (name == "check") {
        auto repair = args.boolean("repair");
        if (!repair) return reply(error_result(repair.error()));
        run_long(app, std::move(reply), [events = std::move(events), repair = *repair](App& app) {
            auto plan = check(app, repair, events);
            return plan ? json_result(plan_json(*plan)) : error_result(plan.error());
        });
    } else if (name == "update") {
        // An optional speed limit for this run only, in bytes per second (0: none); the saved one otherwise.
        std::optional<std::uint64_t> limit;
        if (args.has("limit")) {
            auto given = args.whole_number("limit");
            if (!given) return reply(error_result(given.error()));
            limit = *given;
        }
        run_long(app, std::move(reply),
                 [events = std::move(events), limit](App& app) { return null_or_error(update(app, events, limit)); });
    } else if (name == "self_update") {
        run_long(app, std::move(reply), [](App& app) { return null_or_error(self_update(app)); });
    } else if (name == "preload") {
        // Long, but no long command: play, check and update run beside it (each of the last two
        // stops it while it works on the store).
        run_long(app, std::move(reply),
                 [events = std::move(events)](App& app) { return null_or_error(preload(app, events)); });
    } else if (name == "play") {
        run_long(app, std::move(reply),
                 [events = std::move(events)](App& app) { return null_or_error(play(app, events)); });
    }
}

}  // namespace brelix::app
