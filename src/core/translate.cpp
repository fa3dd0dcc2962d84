/*
 * Posts a text to the backend's translate route, fetches the languages that the service offers,
 * and registers both as pool commands. Both calls take the same path: access token, request
 * through the Translation client, then a cautious read of the JSON answer. A failure at any step
 * ends the call with one error string, and the command handlers pass that string on unchanged.
 */
#include "core/translate.h"

#include "core/app.h"
#include "core/backend.h"
#include "core/backend_routes.h"
#include "core/commands.h"

namespace nelta {

Result<std::string> nelta_translate(App& app, const std::string& text, const std::string& target) {
    auto token = access_token(app);
    // The token error goes out as it is, without the "offline: " prefix that marks a transport
    // failure below.
    if (!token) return fail(token.error());
    auto sent = backend_send(
        app, BackendClient::Translation,
        json_request("POST", backend_url(app, backend_routes::kTranslate),
                     user_headers(app, *token), Json{{"text", text}, {"target", target}}));
    if (!sent) return fail("offline: " + sent.error());

    Json body = parse_json(sent->body);
    if (!body.is_object()) body = Json::object();  // unreadable or not an object: no fields
    // A missing key and a value of another type both give nullopt, so one lookup serves the
    // success text and the error fields alike.
    const auto string_field = [&body](const char* key) -> std::optional<std::string> {
        const auto found = body.find(key);
        if (found == body.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    if (sent->status == 200) {
        // The test is on the optional, not on the string, so {"text": ""} succeeds with an empty
        // translation while {} or {"text": null} fails.
        if (auto translated = string_field("text")) return *translated;
        return fail("translate: Translation came back empty.");
    }
    // Each half has its own default: {"error": "quota"} gives "quota: Translation failed.", and an
    // HTML error page gives "translate: Translation failed."
    return fail(string_field("error").value_or("translate") + ": " +
                string_field("message").value_or("Translation failed."));
}

Result<std::vector<std::string>> translate_targets(App& app) {
    auto token = access_token(app);
    if (!token) return fail(token.error());
    HttpRequest request;
    request.url = backend_url(app, backend_routes::kTranslatePairs);
    request.headers = user_headers(app, *token);
    auto sent = backend_send(app, BackendClient::Translation, std::move(request));
    if (!sent) return fail("offline: " + sent.error());
    const Json body = parse_json(sent->body);
    if (sent->status != 200) {
        const auto text = [&body](const char* key, const char* fallback) {
            const auto found = body.is_object() ? body.find(key) : body.end();
            return found != body.end() && found->is_string() ? found->get<std::string>() : fallback;
        };
        return fail(text("error", "translate") + ": " + text("message", "Translation failed."));
    }
    // An unreadable body is not an object either, so it ends here as "lists no languages". An
    // empty array passes and gives an empty list.
    const auto targets = body.is_object() ? body.find("targets") : body.end();
    if (targets == body.end() || !targets->is_array())
        return fail("translate: The translation service lists no languages.");
    std::vector<std::string> codes;
    // Entries that are not strings are skipped without failing the call: ["de", 5, "fr"] gives de
    // and fr.
    for (const auto& code : *targets)
        if (code.is_string()) codes.push_back(code.get<std::string>());
    return codes;
}

void install_translate(App&, CommandRegistry& registry) {
    registry.add("translate_targets", Execution::Pool, [](App& app, const CommandCall&) -> Result<Json> {
        auto targets = translate_targets(app);
        if (!targets) return fail(targets.error());
        return Json(*targets);
    });
    registry.add("nelta_translate", Execution::Pool, [](App& app, const CommandCall& call) -> Result<Json> {
        auto translated = nelta_translate(app, call.args["text"].get<std::string>(),
                                          call.args["target"].get<std::string>());
        if (!translated) return fail(translated.error());
        return Json(*translated);
    });
}

}  // namespace nelta
