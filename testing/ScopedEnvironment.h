#pragma once
// Sets environment variables for its lifetime and restores them afterwards; a value of
// std::nullopt unsets the variable.
//
//   voxl::testing::ScopedEnvironment env({{"NO_PROXY", "127.0.0.1"}, {"HF_TOKEN", std::nullopt}});

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace voxl::testing {

class ScopedEnvironment {
 public:
  using Values = std::initializer_list<std::pair<std::string, std::optional<std::string>>>;

  explicit ScopedEnvironment(Values values);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace voxl::testing
