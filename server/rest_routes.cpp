// "/rest/v1/rpc/…": the account summary and the telemetry the program sends.
#include "core/backend_routes.h"
#include "server/http_util.h"
#include "server/meter.h"
#include "server/service.h"

namespace nelta::server {
namespace {

// The 400 answer in store_telemetry states this limit as 16 KiB, so the two must change together.
constexpr size_t kMaxTelemetryBody = 16 * 1024;

void my_account(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto user = service.require_user(req, res, Family::Rest);
    // require_user has already written the refusal into res.
    if (!user) return;
    // One reading of the clock serves both the plan and the week, so the two cannot fall on
    // different sides of a boundary.
    const int64_t t = service.now();
    const std::string plan = effective_plan(user->plan, user->pro_until, t);
    auto used = service.store().words_used(user->id, week_start(t));
    if (!used) return rest_error(res, 500, "XX000", "The account could not be read.");
    send_json(res, 200,
              Json{{"effective_plan", plan},
                   {"words_used", used.value()},
                   {"words_limit", words_limit(plan)},
                   {"pro_until", user->pro_until ? Json(*user->pro_until) : Json(nullptr)}});
}

// Keeps the parameters the procedure takes, checked for their types.
void store_telemetry(Service& service, const httplib::Request& req, httplib::Response& res,
                     bool report) {
    const auto body = json_object(req, kMaxTelemetryBody);
    if (!body) return rest_error(res, 400, "PGRST102", "The body must be a JSON object of at most 16 KiB.");
    // The two kinds of telemetry differ only in these parameter lists and in the store call at the
    // end; every listed parameter is required.
    const std::vector<const char*> strings =
        report ? std::vector<const char*>{"p_install", "p_version", "p_os", "p_kind", "p_message", "p_stack"}
               : std::vector<const char*>{"p_install", "p_version", "p_os"};
    const std::vector<const char*> integers =
        report ? std::vector<const char*>{"p_at"} : std::vector<const char*>{"p_reads", "p_errors"};
    // Built afresh rather than copied from the body, so parameters outside the lists are dropped
    // and never stored.
    Json kept = Json::object();
    // The first missing or mistyped parameter ends the request, before anything reaches the store.
    for (const char* key : strings) {
        if (!string_field(*body, key))
            return rest_error(res, 400, "PGRST202", std::string("Missing or mistyped parameter ") + key + ".");
        kept[key] = (*body)[key];
    }
    for (const char* key : integers) {
        const auto it = body->find(key);
        // Accepts 3 but neither 3.0, which the JSON library keeps as floating point, nor the
        // string "3".
        if (it == body->end() || !it->is_number_integer())
            return rest_error(res, 400, "PGRST202", std::string("Missing or mistyped parameter ") + key + ".");
        kept[key] = *it;
    }
    const std::string text = kept.dump(-1, ' ', false, Json::error_handler_t::replace);
    const Status stored = report ? service.store().add_error_report(text, service.now())
                                 : service.store().add_heartbeat(text, service.now());
    if (!stored) return rest_error(res, 500, "XX000", "The report could not be stored.");
    // Success is told by the status alone; 204 stands for an answer without a body.
    res.status = 204;
}

}  // namespace

void install_rest_routes(Service& service, GuardedServer& server) {
    // The handlers are called after this function has returned, so they capture a copy of this
    // pointer. The service must live for as long as the server can call them.
    Service* s = &service;
    using namespace backend_routes;
    server.post(kMyAccount, [s](const auto& req, auto& res) { my_account(*s, req, res); });
    server.post(kHeartbeat,
                [s](const auto& req, auto& res) { store_telemetry(*s, req, res, false); });
    server.post(kReportError,
                [s](const auto& req, auto& res) { store_telemetry(*s, req, res, true); });
}

}  // namespace nelta::server
