#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "util/random.h"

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

// xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx in lower-case hex: version nibble 4, and the variant bits
// 10xx make V one of 8, 9, a, b.
bool has_uuid_v4_shape(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(UtilRandom, UuidsAreVersion4WithRfc4122VariantAndUnique) {
    std::set<std::string> seen;
    std::set<char> variant_digits;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid_v4();
        ASSERT_TRUE(has_uuid_v4_shape(id)) << id;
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
