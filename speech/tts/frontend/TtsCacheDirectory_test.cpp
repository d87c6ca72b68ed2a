/*
 * Tests the cache folder under a temporary HOME set through a scoped environment override. The
 * first call creates the folder, and a second call leaves its contents alone. A plain file already
 * at the folder's path is returned as it is. A HOME that is itself a plain file makes creation
 * throw.
 */
#include "speech/tts/frontend/TtsCacheDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

TEST(TtsCacheDirectory, createsTheFolderOnceUnderHome) {
  voxl::testing::TempDir home;
  voxl::testing::ScopedEnvironment env({{"HOME", home.path().string()}});
  const auto expected = home.path() / ".cache" / "voxlattice";
  EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  std::ofstream(expected / "marker") << "x";
  EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
  EXPECT_TRUE(std::filesystem::exists(expected / "marker"));
}

TEST(TtsCacheDirectory, aFileInTheWayCountsAsPresentAndAnUncreatableFolderFails) {
  voxl::testing::TempDir home;
  {
    voxl::testing::ScopedEnvironment env({{"HOME", home.path().string()}});
    std::filesystem::create_directory(home.path() / ".cache");
    std::ofstream(home.path() / ".cache" / "voxlattice") << "not a folder";
    EXPECT_EQ(TtsCacheDirectory::ensure(), home.path() / ".cache" / "voxlattice");
  }
  // From here HOME names a file, so no folder can be created beneath it.
  std::ofstream(home.path() / "plain") << "x";
  voxl::testing::ScopedEnvironment env({{"HOME", (home.path() / "plain").string()}});
  EXPECT_THROW(TtsCacheDirectory::ensure(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace VoxLattice
