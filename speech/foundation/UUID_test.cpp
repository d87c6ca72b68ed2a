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
    EXPECT_TRUE(std::regex_match(id.string(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << id.string();
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace VoxLattice
