#include "core/translate.h"

#include "core/app.h"
#include "core/backend.h"
#include "core/backend_routes.h"
#include "core/commands.h"

namespace nelta {

Result<std::string> nelta_translate(App& app, const std::string& text, const std::string& target) {
    auto token = access_token(app);
    if (!token) return fail(token.error());
    auto sent = backend_send(
        app, BackendClient::Translation,
        json_request("POST", backend_url(app, backend_routes::kTranslate),
                     user_headers(app, *token), Json{{"text", text}, {"target", target}}));
    if (!sent) return fail("offline: " + sent.error());

    Json body = parse_json(sent->body);
    if (!body.is_object()) body = Json::object();  // unreadable or not an object: no fields
    const auto string_field = [&body](const char* key) -> std::optional<std::string> {
        const auto found = body.find(key);
        if (found == body.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    if (sent->status == 200) {
        if (auto translated = string_field("text")) return *translated;
        return fail("translate: Translation came back empty.");
    }
    return fail(string_field("error").value_or("translate") + ": " +
                string_field("message").value_or("Translation failed."));
}

void install_translate(App&, CommandRegistry& registry) {
    registry.add("nelta_translate", Execution::Pool, [](App& app, const CommandCall& call) -> Result<Json> {
        auto translated = nelta_translate(app, call.args["text"].get<std::string>(),
                                          call.args["target"].get<std::string>());
        if (!translated) return fail(translated.error());
        return Json(*translated);
    });
}

}  // namespace nelta
