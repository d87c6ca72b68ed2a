/*
 * Tests that random identifiers print in version-4 form and do not repeat, and that the default
 * identifier prints as all zeros. Parsing must round-trip and must reject wrong lengths, missing
 * or misplaced hyphens and non-hex characters.
 */
#include "speech/foundation/UUID.h"

#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

namespace VoxLattice {
namespace {

TEST(UUID, randomIdsAreVersionFourAndDistinct) {
  std::unordered_set<UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    const UUID id = UUID::random();
    EXPECT_TRUE(std::regex_match(id.string(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << id.string();
    // insert returns false on a repeat, so any duplicate among the thousand fails here. This
    // relies on std::hash<UUID> and operator== agreeing.
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, parsesItsTextFormAndRefusesOthers) {
  const UUID id = UUID::random();
  EXPECT_EQ(UUID::fromString(id.string()), id);
  // Lower-case input parses, and printing it back shows that output is always upper case.
  const auto lower = UUID::fromString("1b4e28ba-2fa1-4d2c-883f-0016d3cca427");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->string(), "1B4E28BA-2FA1-4D2C-883F-0016D3CCA427");
  for (const char* bad : {"", "1B4E28BA2FA14D2C883F0016D3CCA427", "1B4E28BA-2FA1-4D2C-883F-0016D3CCA42",
                          "1B4E28BA-2FA1-4D2C-883F-0016D3CCA4277", "1B4E28BA-2FA1-4D2C-883F_0016D3CCA427",
                          "1B4E28BA-2FA1-4D2C-883F-0016D3CCA42G"}) {
    EXPECT_FALSE(UUID::fromString(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace VoxLattice
