/*
 * Checks that `defaultConfiguration` keeps the given units and enables low precision, and that
 * `defaultModelsDirectory` follows the data-home order. An absolute `XDG_DATA_HOME` wins, and a
 * relative or unset one falls back to HOME. `ScopedEnv` objects fix each variable for a scope and
 * put back what the process had.
 */
#include "speech/foundation/MLModelConfigurationUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace VoxLattice {
namespace {

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before `setenv`, because that call may invalidate the
    // pointer `getenv` returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was absent before is unset again rather than left holding the test value.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard. The string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(MLModelConfigurationUtils, defaultConfigurationKeepsTheUnitsAndAllowsLowPrecision) {
  auto config = MLModelConfigurationUtils::defaultConfiguration(platform::ml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(config.computeUnits, platform::ml::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
}

TEST(MLModelConfigurationUtils, modelsDirectoryLivesUnderTheDataHome) {
  // HOME is pinned so the fallback branches give a predictable path whatever the machine's
  // environment holds.
  ScopedEnv home("HOME", "/home/tester");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/data/VoxLattice/Models");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory("parakeet-tdt-0.6b-v3"),
              "/data/VoxLattice/Models/parakeet-tdt-0.6b-v3");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory("ls-eend/dih3"),
              "/data/VoxLattice/Models/ls-eend/dih3");
  }
  {
    // A relative value must be ignored, which leads to HOME's ".local/share".
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/home/tester/.local/share/VoxLattice/Models");
  }
  // This guard is declared after the inner scopes end. Destructors run in reverse order, so
  // XDG_DATA_HOME is restored before HOME.
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/home/tester/.local/share/VoxLattice/Models");
}

}  // namespace
}  // namespace VoxLattice
