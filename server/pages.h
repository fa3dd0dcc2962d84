// The browser pages of the sign-in: the local consent page that stands in for the identity
// provider, and the landing page that hands the result to the program's deep link.
#pragma once

#include <string>

namespace nelta::server {

struct ConsentForm {
    std::string redirect_to;
    std::string code_challenge;
    std::string code_challenge_method;
    std::string email;  // set on the code step
    std::string error;  // shown above the form, if any
};

// Step 1 asks for the e-mail address; step 2 for the code sent to it.
std::string consent_email_page(const ConsentForm& form);
std::string consent_code_page(const ConsentForm& form);
std::string error_page(const std::string& message);
// Forwards the browser to `target` (a nelta:// address) and offers a link to it.
std::string landing_page(const std::string& target, bool succeeded);

}  // namespace nelta::server
