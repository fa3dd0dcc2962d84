#include "core/util/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace nelta {
namespace {

TEST(UtilRandom, FillsEveryRequestedByte) {
    EXPECT_TRUE(secure_random_bytes(0).empty());
    EXPECT_EQ(secure_random_bytes(1).size(), 1u);
    // Large requests can be served in several reads; the tail must be filled too. 64 zero bytes
    // at the end of a random megabyte would be a 2^-512 event.
    const std::string large = secure_random_bytes(1 << 20);
    ASSERT_EQ(large.size(), 1u << 20);
    EXPECT_NE(large.substr(large.size() - 64), std::string(64, '\0'));
    EXPECT_NE(secure_random_bytes(32), secure_random_bytes(32));
}

TEST(UtilRandom, UuidsAreVersion4WithRfc4122VariantAndUnique) {
    // Version nibble 4; variant bits 10xx make the first digit of the fourth group 8, 9, a or b.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    std::set<char> variant_digits;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid_v4();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
        variant_digits.insert(id[19]);
    }
    EXPECT_EQ(seen.size(), 200u);
    // The two low variant bits stay random (all four digits show up in 200 draws but for a
    // 4 * 0.75^200 chance), so only the top two bits are forced.
    EXPECT_EQ(variant_digits.size(), 4u);
}

}  // namespace
}  // namespace nelta
