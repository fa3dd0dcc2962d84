/*
 * Builds the sign-in pages as complete HTML strings. Each public function assembles a body from
 * small fragments and passes it to one shared shell, which adds the head and the styles. Nothing
 * is remembered here between requests: the form itself carries the sign-in's parameters from one
 * step to the next in hidden fields. Values are escaped where they are inserted, since the shell
 * takes its body as finished markup.
 */
#include "server/pages.h"

#include "core/backend_routes.h"
#include "server/http_util.h"

namespace nelta::server {
namespace {

// Only the title is escaped here. head_extra and body go in as they are, so a caller must escape
// the values it puts into them.
std::string page(const std::string& title, const std::string& head_extra, const std::string& body) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width\">"
           "<title>" + html_escape(title) + "</title>" + head_extra +
           "<style>body{font-family:system-ui,sans-serif;max-width:26rem;margin:4rem auto;"
           "padding:0 1rem;color:#222}input{font-size:1rem;padding:.4rem;width:100%;"
           "box-sizing:border-box;margin:.5rem 0}button{font-size:1rem;padding:.4rem 1rem;"
           "margin-right:.5rem}.error{color:#b00020}</style></head><body>" +
           body + "</body></html>\n";
}

// Escapes the value but not the name, so names must be plain literals.
std::string hidden(const std::string& name, const std::string& value) {
    return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + html_escape(value) + "\">";
}

// Repeats the request's parameters in both forms, so that the post brings them back; step tells
// which of the two pages was submitted.
std::string form_fields_html(const ConsentForm& form, const std::string& step) {
    return hidden("redirect_to", form.redirect_to) + hidden("code_challenge", form.code_challenge) +
           hidden("code_challenge_method", form.code_challenge_method) + hidden("step", step);
}

// The consent form posts back to the authorize endpoint that served it.
std::string consent_form_start() {
    return "<form method=\"post\" action=\"" + std::string(backend_routes::kAuthorize) + "\">";
}

std::string error_html(const ConsentForm& form) {
    return form.error.empty() ? "" : "<p class=\"error\">" + html_escape(form.error) + "</p>";
}

}  // namespace

// An address already in the form is filled in again, so it can be corrected when an error is
// shown. Cancel has formnovalidate because the required field would otherwise keep the browser
// from submitting while it is empty.
std::string consent_email_page(const ConsentForm& form) {
    return page("Sign in to Nelta", "",
                "<h1>Sign in to Nelta</h1><p>Enter your e-mail address. This local service sends "
                "a sign-in code to its console and outbox.</p>" +
                    error_html(form) + consent_form_start() +
                    form_fields_html(form, "email") +
                    "<label>E-mail address<input name=\"email\" type=\"email\" autocomplete=\"email\" "
                    "required autofocus value=\"" + html_escape(form.email) + "\"></label>"
                    "<button type=\"submit\" name=\"action\" value=\"continue\">Continue</button>"
                    "<button type=\"submit\" name=\"action\" value=\"cancel\" formnovalidate>Cancel"
                    "</button></form>");
}

// The address travels as a hidden field at this step, so the post holds both the address and the
// code.
std::string consent_code_page(const ConsentForm& form) {
    return page("Sign in to Nelta", "",
                "<h1>Enter your code</h1><p>A six-digit code for " + html_escape(form.email) +
                    " is in the service's console and outbox.</p>" + error_html(form) +
                    consent_form_start() +
                    form_fields_html(form, "code") + hidden("email", form.email) +
                    "<label>Code<input name=\"code\" inputmode=\"numeric\" autocomplete=\"one-time-code\" "
                    "required autofocus></label>"
                    "<button type=\"submit\" name=\"action\" value=\"continue\">Sign in</button>"
                    "<button type=\"submit\" name=\"action\" value=\"cancel\" formnovalidate>Cancel"
                    "</button></form>");
}

std::string error_page(const std::string& message) {
    return page("Sign-in problem", "", "<h1>Sign-in problem</h1><p class=\"error\">" +
                                           html_escape(message) + "</p>");
}

// The escaped target is used twice: the refresh with a delay of 0 seconds forwards at once, and
// the link serves a browser that does not follow it. succeeded changes only the heading.
std::string landing_page(const std::string& target, bool succeeded) {
    const std::string escaped = html_escape(target);
    return page("Back to Nelta", "<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">",
                std::string("<h1>") + (succeeded ? "You're signed in" : "Sign-in didn't finish") +
                    "</h1><p><a id=\"open\" href=\"" + escaped +
                    "\">Return to Nelta</a>. You can close this tab.</p>");
}

}  // namespace nelta::server
