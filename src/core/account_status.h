// The cached account and plan as the views show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace nelta {

struct AccountStatus {
    bool signedIn = false;
    std::optional<std::string> email;
    std::string plan;  // "" until known, then "free" or "pro"
    std::optional<std::string> proUntil;
    bool offline = false;
    int64_t wordsUsed = 0;
    int64_t wordsLimit = 0;

    bool operator==(const AccountStatus&) const = default;
};

inline Json account_status_to_json(const AccountStatus& s) {
    return Json{{"signedIn", s.signedIn},
                {"email", s.email ? Json(*s.email) : Json(nullptr)},
                {"plan", s.plan},
                {"proUntil", s.proUntil ? Json(*s.proUntil) : Json(nullptr)},
                {"offline", s.offline},
                {"wordsUsed", s.wordsUsed},
                {"wordsLimit", s.wordsLimit}};
}

}  // namespace nelta
