#include "web_messages.hpp"

#include <brelix/json.hpp>

#include <openssl/evp.h>

namespace brelix::shell {

namespace json = common::json;

namespace {

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

bool at_origin(std::string_view uri, std::string_view origin) {
    if (!uri.starts_with(origin)) return false;
    const std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

WebMessageVerdict judge_web_message(std::string_view message_json, std::string_view source, std::string_view origin,
                                    std::string_view token) {
    WebMessageVerdict verdict;
    if (!at_origin(source, origin)) return verdict;
    auto parsed = json::parse(message_json);
    if (!parsed || parsed->type != json::Type::object) return verdict;
    const json::Value* id = parsed->find("id");
    const auto id_number = id ? id->as_u64() : std::nullopt;
    if (!id_number) return verdict;
    verdict.call.id = *id_number;

    verdict.kind = WebMessageVerdict::Kind::refuse;
    const json::Value* given = parsed->find("token");
    if (!given || !given->as_string() || !same_token(*given->as_string(), token)) {
        verdict.error = "not allowed";
        return verdict;
    }
    const json::Value* name = parsed->find("call");
    auto admitted = admit_path(name && name->as_string() ? std::string_view(*name->as_string()) : "");
    if (!admitted) {
        verdict.error = admitted.error();
        return verdict;
    }
    verdict.call.call = std::move(admitted).value();
    if (const json::Value* args = parsed->find("args")) {
        if (args->type != json::Type::object) {
            verdict.error = "bad request: args";
            return verdict;
        }
        verdict.call.args_json = json::Writer().value(*args).take();
    }
    verdict.kind = WebMessageVerdict::Kind::run;
    return verdict;
}

std::string web_reply(std::uint64_t id, const app::Outcome& outcome) {
    json::Writer writer;
    writer.begin_object().key("id").u64(id);
    switch (outcome.kind) {
        case app::Outcome::Kind::json: {
            // The command layer's result is compact JSON already.
            std::string reply = writer.key("ok").null().end_object().take();
            reply.replace(reply.size() - 5, 4, outcome.body.empty() ? "null" : outcome.body);
            return reply;
        }
        case app::Outcome::Kind::bytes: writer.key("bytes").string(base64(outcome.body)); break;
        case app::Outcome::Kind::error: writer.key("error").string(outcome.body); break;
    }
    return writer.end_object().take();
}

std::string web_event(std::string_view event, std::string_view payload_json) {
    std::string message =
        json::Writer().begin_object().key("event").string(event).key("payload").null().end_object().take();
    message.replace(message.size() - 5, 4, payload_json);
    return message;
}

}  // namespace brelix::shell
