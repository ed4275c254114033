// The bridge's decisions and the page's answers, without a window.
#include "assets.hpp"
#include "bridge.hpp"
#include "gobject.hpp"
#include "js_string.hpp"
#include "web_messages.hpp"

#include <brelix/config.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace brelix::shell {
namespace {

// The token the tests give as the expected one to admit, judge_web_message and bridge_script. post
// also sends it unless told otherwise, so a test that wants a mismatch has to pass a different
// value.
constexpr std::string_view token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// With its defaults this builds a request that admit accepts, so each test overrides just the part
// it is about. std::nullopt means the value is absent, which is not the same as an empty string.
// The path is joined after a slash: "window/drag" becomes ipc_origin + "/window/drag".
IpcRequest post(std::string path, std::optional<std::string> origin = std::string(app_origin),
                std::optional<std::string> with_token = std::string(token)) {
    return IpcRequest{"POST", std::string(ipc_origin) + "/" + path, std::move(origin), std::move(with_token)};
}

TEST(ShellBridge, RefusesEveryRequestNotFromThePageWithItsToken) {
    // As long as the real token, so a refusal must come from comparing the contents; the prefix
    // row below covers a token of the wrong length.
    const std::string wrong_token(token.size(), '0');
    // Each row spoils one part of a request that would otherwise be admitted, so a row fails if
    // that one check is lost. The look-alike origin begins with the page's own origin, which a
    // prefix comparison would let through.
    const struct {
        const char* why;
        IpcRequest request;
    } refused[] = {
        {"no Origin (a no-cors fetch)", post("set_music", std::nullopt)},
        {"the news frame's origin", post("set_music", "https://brelix.example")},
        {"an opaque origin", post("set_music", "null")},
        {"a look-alike origin", post("set_music", "brelix://app.evil")},
        {"no token", post("set_music", std::string(app_origin), std::nullopt)},
        {"a wrong token", post("set_music", std::string(app_origin), wrong_token)},
        {"a token prefix", post("set_music", std::string(app_origin), std::string(token.substr(0, 10)))},
        {"a GET", IpcRequest{"GET", std::string(ipc_origin) + "/info", std::string(app_origin), std::string(token)}},
        {"another host", IpcRequest{"POST", "brelix-ipc://evil/info", std::string(app_origin), std::string(token)}},
    };
    for (const auto& [why, request] : refused) {
        const auto admitted = admit(request, token);
        ASSERT_FALSE(admitted) << why;
        // The text is the same for every cause, so the answer does not tell the sender which check
        // refused it.
        EXPECT_EQ(admitted.error(), "not allowed") << why;
    }
}

TEST(ShellBridge, AdmitsThePermissionListOnly) {
    for (const char* name :
         {"info", "check", "update", "self_update", "play", "settings", "set_lang", "set_music", "bgm", "open_link"}) {
        const auto admitted = admit(post(name), token);
        ASSERT_TRUE(admitted) << name << ": " << admitted.error();
        EXPECT_EQ(admitted->kind, IpcCall::Kind::command);
        EXPECT_EQ(admitted->command, name);
    }
    // Window operations come back as Kind::window with an op to switch on, not as a command name.
    const struct {
        const char* path;
        WindowOp op;
    } window_ops[] = {
        {"window/minimize", WindowOp::minimize}, {"window/close", WindowOp::close}, {"window/drag", WindowOp::drag}};
    for (const auto& [path, op] : window_ops) {
        const auto admitted = admit(post(path), token);
        ASSERT_TRUE(admitted) << path;
        EXPECT_EQ(admitted->kind, IpcCall::Kind::window);
        EXPECT_EQ(admitted->op, op);
    }
    // Near misses sent with the right origin and token, so only the name can refuse them: matching
    // is case-sensitive, and takes the whole path ("info/x" is not "info"). An empty path is
    // reported with nothing between the backticks.
    for (const char* name : {"Info", "infoo", "window/maximize", "open_in_browser", "", "info/x"}) {
        const auto admitted = admit(post(name), token);
        ASSERT_FALSE(admitted) << name;
        EXPECT_EQ(admitted.error(), "unknown command `" + std::string(name) + "`");
    }
    // A preflight carries no token; it only learns that the page may call.
    auto preflight = post("info", std::string(app_origin), std::nullopt);
    // Only the method differs from the POST without a token that is refused above.
    preflight.method = "OPTIONS";
    ASSERT_TRUE(admit(preflight, token));
    EXPECT_EQ(admit(preflight, token)->kind, IpcCall::Kind::preflight);
    // The origin still counts for a preflight, even though the token does not.
    preflight.origin = "https://brelix.example";
    EXPECT_FALSE(admit(preflight, token));
}

TEST(ShellBridge, OutcomesTravelAsJsonBytesOrErrorText) {
    const IpcResponse null_result = response_for({app::Outcome::Kind::json, "null"});
    EXPECT_EQ(null_result.status, 200);
    EXPECT_EQ(null_result.content_type, "application/json");
    EXPECT_EQ(null_result.body, "null");

    // The length is given because the literal holds a NUL after "ID3"; without it the string would
    // end at three bytes and the body comparison would not cover binary data.
    const std::string mp3("ID3\0\xff\xfb", 6);
    const IpcResponse bytes = response_for({app::Outcome::Kind::bytes, mp3});
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(bytes.content_type, "application/octet-stream");
    EXPECT_EQ(bytes.body, mp3);

    // The page shows the error text, so it must be able to read the body despite the failing
    // status. The exact status is left open, as long as it is 400 or more.
    const IpcResponse error = response_for({app::Outcome::Kind::error, "in use: close the game and try again"});
    EXPECT_GE(error.status, 400);
    EXPECT_EQ(error.body, "in use: close the game and try again");
    EXPECT_TRUE(error.readable_by_page);

    EXPECT_FALSE(refusal("not allowed", false).readable_by_page);
}

// The WebView2 window's bridge: web messages judged by the posting document and this launch's token.
TEST(WebMessages, OnlyThePageWithItsTokenReachesTheBridge) {
    const std::string page = std::string(web_start_page);
    // Stops right after "call": so that each case adds the call's value, any args and the closing
    // brace.
    const std::string good = R"({"id":7,"token":")" + std::string(token) + R"(","call":)";
    using Kind = WebMessageVerdict::Kind;
    // The two failing verdicts differ in whether an answer can be addressed. A message from
    // another document, or one without a whole-number id, is dropped with no error text, even when
    // its token is right. One from the page with a usable id is refused with a text.
    const struct {
        const char* why;
        std::string message;
        std::string source;
        Kind kind;
        std::string error;
    } cases[] = {
        {"the news frame's document", good + R"("info"})", "https://brelix.example/news", Kind::drop, ""},
        {"a look-alike origin", good + R"("info"})", "https://brelix.invalid.evil/index.html", Kind::drop, ""},
        {"a blank document", good + R"("info"})", "about:blank", Kind::drop, ""},
        {"the GTK window's origin", good + R"("info"})", "brelix://app/index.html", Kind::drop, ""},
        {"not an object", "[1]", page, Kind::drop, ""},
        {"no id", R"({"token":"x","call":"info"})", page, Kind::drop, ""},
        {"a fractional id", R"({"id":1.5,"call":"info"})", page, Kind::drop, ""},
        {"no token", R"({"id":7,"call":"info"})", page, Kind::refuse, "not allowed"},
        {"a token prefix", R"({"id":7,"token":")" + std::string(token.substr(0, 9)) + R"(","call":"info"})", page,
         Kind::refuse, "not allowed"},
        {"an unknown command", good + R"("open_in_browser"})", page, Kind::refuse, "unknown command `open_in_browser`"},
        {"no command", R"({"id":7,"token":")" + std::string(token) + R"("})", page, Kind::refuse, "unknown command ``"},
        {"arguments that are no object", good + R"("bgm","args":[0]})", page, Kind::refuse, "bad request: args"},
    };
    for (const auto& c : cases) {
        const WebMessageVerdict verdict = judge_web_message(c.message, c.source, web_app_origin, token);
        EXPECT_EQ(verdict.kind, c.kind) << c.why;
        EXPECT_EQ(verdict.error, c.error) << c.why;
        // A refusal is answered, and the page matches answers to calls by id, so the id has to
        // survive the failure.
        if (c.kind == Kind::refuse) {
            EXPECT_EQ(verdict.call.id, 7u) << c.why;
        }
    }

    // A query and fragment on the posting document's address do not stop it from being the page.
    // The args come back as JSON text for the command to parse.
    const WebMessageVerdict call = judge_web_message(good + R"("set_music","args":{"on":true,"volume":0.5}})",
                                                     page + "?x#y", web_app_origin, token);
    ASSERT_EQ(call.kind, Kind::run);
    EXPECT_EQ(call.call.call.kind, IpcCall::Kind::command);
    EXPECT_EQ(call.call.call.command, "set_music");
    EXPECT_EQ(call.call.args_json, R"({"on":true,"volume":0.5})");
    const WebMessageVerdict drag = judge_web_message(good + R"("window/drag"})", page, web_app_origin, token);
    ASSERT_EQ(drag.kind, Kind::run);
    EXPECT_EQ(drag.call.call.kind, IpcCall::Kind::window);
    EXPECT_EQ(drag.call.call.op, WindowOp::drag);
    // A call without args yields an empty object, so the receiver has an object to parse either
    // way.
    EXPECT_EQ(drag.call.args_json, "{}");
}

TEST(WebMessages, AnswersAndEventsAreJsonThePageReads) {
    EXPECT_EQ(web_reply(3, {app::Outcome::Kind::json, "null"}), R"({"id":3,"ok":null})");
    // An empty body becomes null, since "ok": with nothing after it would not be JSON.
    EXPECT_EQ(web_reply(3, {app::Outcome::Kind::json, ""}), R"({"id":3,"ok":null})");
    // A JSON outcome is inserted as it is, not quoted, so the page receives an object and not a
    // string holding one.
    EXPECT_EQ(web_reply(4, {app::Outcome::Kind::json, R"({"serial":2})"}), R"({"id":4,"ok":{"serial":2}})");
    // Bytes travel as Base64, because a JSON message cannot carry them raw: "ID3" gives SUQz, and
    // 00 ff fb gives AP/7.
    EXPECT_EQ(web_reply(5, {app::Outcome::Kind::bytes, std::string("ID3\0\xff\xfb", 6)}),
              R"({"id":5,"bytes":"SUQzAP/7"})");
    // Error text is plain text, so unlike a JSON body it is quoted and escaped.
    EXPECT_EQ(web_reply(6, {app::Outcome::Kind::error, "disk: \"Data\" is full"}),
              R"({"id":6,"error":"disk: \"Data\" is full"})");
    EXPECT_EQ(web_event("progress", R"({"phase":"done"})"), R"({"event":"progress","payload":{"phase":"done"}})");
}

TEST(ShellBridge, TheScriptRunsOnlyInThePagesTopFrameAtItsOrigin) {
    const std::string fetch = bridge_script(token, Transport::fetch);
    const std::string messages = bridge_script(token, Transport::web_message);
    EXPECT_NE(fetch.find("location.origin !== 'brelix://app') return;"), std::string::npos);
    EXPECT_NE(messages.find("location.origin !== 'https://brelix.invalid') return;"), std::string::npos);
    for (const std::string& script : {fetch, messages}) {
        // The guard comes before the token, so no other frame's script can find it.
        EXPECT_LT(script.find("window !== window.top"), script.find(std::string(token)));
        // The check covers the whole script, so no '@' may appear in it for any other purpose, not
        // even in a comment.
        EXPECT_EQ(script.find('@'), std::string::npos) << "a placeholder is left";
    }
    // This transport must do without fetch: the policy tested below for its window has connect-src
    // 'none'.
    EXPECT_EQ(messages.find("fetch("), std::string::npos);
    EXPECT_NE(messages.find("chrome.webview"), std::string::npos);
}

TEST(ShellPage, TheWebView2OriginServesThePageAndNothingElse) {
    // The second argument sets the connect-src sources; the other tests leave it at its default.
    const std::string policy = content_security_policy(config::news_origin, "'none'");
    EXPECT_NE(policy.find("connect-src 'none';"), std::string::npos);
    const PageResponse page = page_response(web_start_page, policy, web_app_origin);
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(page.preload.empty());
    // The served origin is the one passed in, so the other window's address is not found here.
    EXPECT_EQ(page_response("brelix://app/index.html", policy, web_app_origin).status, 404);
    EXPECT_EQ(page_response("https://brelix.invalid.evil/index.html", policy, web_app_origin).status, 404);
}

TEST(ShellPage, EveryAssetIsServedWithThePolicy) {
    const std::string policy = content_security_policy(config::news_origin);
    // Without this the loop would pass on an empty asset table.
    ASSERT_FALSE(page_assets().empty());
    for (const Asset& asset : page_assets()) {
        const PageResponse answer = page_response(std::string(app_origin) + std::string(asset.path), policy);
        EXPECT_EQ(answer.status, 200) << asset.path;
        EXPECT_EQ(answer.policy, policy) << asset.path;
        EXPECT_EQ(answer.content_type, asset.mime) << asset.path;
        // size is the length of the served body, not of the bytes as stored.
        EXPECT_EQ(answer.body.size(), asset.size) << asset.path;
    }
    // Named by hand because the loop above only sees assets that are present and cannot notice one
    // that went missing.
    for (const char* path : {"/index.html", "/style.css", "/app.js", "/img/sky.jpg", "/img/wordmark.png",
                             "/fonts/mulish-latin.woff2", "/fonts/OFL.txt"})
        EXPECT_NE(find_asset(path), nullptr) << path;
    EXPECT_EQ(find_asset("/make-assets.sh"), nullptr);

    // The query and fragment are cut off before the look-up.
    const PageResponse start = page_response("brelix://app/index.html?x=1#top", policy);
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(start.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page_response("brelix://app/", policy).body, start.body);

    // A ".." is not resolved: "/../index.html" is not found, although normalising it would give
    // the start page. Failed answers carry the policy too.
    for (const char* uri : {"brelix://app/missing.js", "brelix://other/index.html", "brelix://app/../index.html",
                            "brelix://app.evil/index.html"}) {
        const PageResponse missing = page_response(uri, policy);
        EXPECT_EQ(missing.status, 404) << uri;
        EXPECT_EQ(missing.policy, policy) << uri;
    }
}

TEST(ShellPage, TheStartPageAsksForTheFacesOfItsFirstPaintAlongWithIt) {
    const std::string policy = content_security_policy(config::news_origin);
    const std::string preload = page_response("brelix://app/index.html", policy).preload;
    EXPECT_EQ(page_response("brelix://app/", policy).preload, preload);
    const auto style = asset_bytes(*find_asset("/style.css"));
    ASSERT_TRUE(style);

    // Each hint names a served face the style sheet uses, fetched as the style sheet fetches it.
    std::size_t faces = 0;
    // Takes the hints apart at each '<'. In "</a.woff2>; rel=preload" the '<' is at 0 and the '>'
    // at 9, so the path is the 8 characters "/a.woff2". The last hint has no comma after it: find
    // gives npos, and substr then stops at the end of the string.
    for (std::size_t at = preload.find('<'); at != std::string::npos; at = preload.find('<', at + 1)) {
        const std::string path = preload.substr(at + 1, preload.find('>', at) - at - 1);
        const std::string hint = preload.substr(at, preload.find(',', at) - at);
        const Asset* face = find_asset(path);
        ASSERT_NE(face, nullptr) << path;
        EXPECT_EQ(face->mime, "font/woff2") << path;
        // The style sheet names its faces by relative, unquoted addresses, so the leading slash is
        // dropped before searching.
        EXPECT_NE(style->find("url(" + path.substr(1)), std::string::npos) << path;
        EXPECT_NE(hint.find("; rel=preload; as=font;"), std::string::npos) << hint;
        // Browsers fetch fonts in CORS mode; a preload without crossorigin would not match that
        // request, and the face would be fetched twice.
        EXPECT_NE(hint.find("; crossorigin"), std::string::npos) << hint;
        ++faces;
    }
    // The loop would accept an empty header, so the count is fixed here and has to change along
    // with the set of preloaded faces.
    EXPECT_EQ(faces, 2U) << preload;

    for (const char* uri : {"brelix://app/style.css", "brelix://app/app.js", "brelix://app/missing.html"})
        EXPECT_EQ(page_response(uri, policy).preload, "") << uri;
}

TEST(ShellPage, PlaceholdersAreReplacedByTheBuildsNewsAddress) {
    const auto script = asset_bytes(*find_asset("/app.js"));
    ASSERT_TRUE(script);
    // That the placeholders are gone does not show what took their place, so the configured
    // addresses are looked for as well.
    EXPECT_EQ(script->find("@BRELIX_NEWS_URL@"), std::string::npos);
    EXPECT_EQ(script->find("@BRELIX_NEWS_ORIGIN@"), std::string::npos);
    // As escaped string literals: a quote or backslash in the configured address cannot end them.
    EXPECT_NE(script->find("'" + embed::js_string_body(config::news_url) + "'"), std::string::npos);
    EXPECT_NE(script->find("'" + embed::js_string_body(config::news_origin) + "'"), std::string::npos);
}

TEST(ShellPage, ADamagedAssetIsAnErrorNotAPage) {
    // Four bytes that cannot yield the 100 the asset declares. asset_bytes must report the path
    // and not return partial content.
    const unsigned char garbage[] = {1, 2, 3, 4};
    const Asset broken{"/broken.js", "text/javascript", garbage, 100};
    const auto bytes = asset_bytes(broken);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "corrupt asset /broken.js");
}

TEST(ShellOwners, GiveBackEachReferenceExactlyOnceMovedOrNot) {
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    gpointer alive = object;
    // GObject sets alive to null when the object goes away, so the end of its life can be seen
    // without touching freed memory.
    g_object_add_weak_pointer(object, &alive);
    {
        const ObjectRef<GObject> created(object);
        ObjectRef<GObject> added = add_ref(object);
        const ObjectRef<GObject> moved = std::move(added);
        // created takes over the reference from g_object_new, add_ref adds the second, and the
        // move adds none. The moved-from owner must be left empty, or its destructor would release
        // a third.
        EXPECT_EQ(object->ref_count, 2u);
    }
    EXPECT_EQ(alive, nullptr);
}

TEST(ShellOwners, PostToMainRunsATaskOnceOnTheLoopAndFreesWhatItCarries) {
    // Counts destructions. It cannot be copied, so one object must give exactly one.
    struct Counted {
        explicit Counted(int* ended) : ended(ended) {}
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        ~Counted() { ++*ended; }
        int* ended;
    };
    int ran = 0;
    int ended = 0;
    std::thread::id ran_on;
    std::thread([&] {
        // The unique_ptr makes the task move-only, so post_to_main must not need to copy it. The
        // locals captured by reference stay valid because the loop below runs the task before the
        // test ends.
        post_to_main([&, carried = std::make_unique<Counted>(&ended)] {
            ++ran;
            ran_on = std::this_thread::get_id();
        });
    }).join();
    // Joining the thread ensures the task is already posted, yet nothing has run: posting must
    // neither call the task on the posting thread nor destroy it.
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(ended, 0);
    // Runs the default context without blocking until nothing is ready to dispatch.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace brelix::shell
