// Lower-casing through ICU keeps the root locale's rules whatever ICU's default locale is.
#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>

#include "util/unicode.h"

namespace nelta {
namespace {

TEST(UtilUnicode, LowerCasingIgnoresTheProcessDefaultLocale) {
    // Under Turkish rules "I" lower-cases to dotless "ı"; addresses must compare the same
    // whatever locale the user runs.
    const std::string previous = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::string lowered = to_lower_full("ILIK");
    uloc_setDefault(previous.c_str(), &status);
    EXPECT_EQ(lowered, "ilik");
}

}  // namespace
}  // namespace nelta
