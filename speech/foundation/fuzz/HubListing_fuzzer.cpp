// libFuzzer target for the hub's tree listings: every input is the body of one listing.
// The HTML check, the parse and the path rules must each finish with a result or the
// listing errors (HuggingFaceDownloadError, the JSON parser's error); anything else is
// a finding, and so is a path the rules pass that could leave the folder.
//
// Build (clang) and run, from the repository root:
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVOXL_SANITIZE=ON -DVOXL_BUILD_FUZZERS=ON \
//     -DVOXL_BUILD_TESTS=OFF -DVOXL_BUILD_BENCHMARKS=OFF && cmake --build build/fuzz --target hub_listing_fuzzer
//   mkdir -p /tmp/listing-corpus && build/fuzz/bin/hub_listing_fuzzer /tmp/listing-corpus \
//     speech/foundation/fuzz/seeds -max_total_time=600 -rss_limit_mb=3072

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "speech/foundation/HuggingFaceDownloadError.h"
#include "speech/foundation/internal/HubListing.h"

using namespace VoxLattice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    internal::validateJSONResponse(body, "folder");
    const internal::KeepRules rules("160ms", {"Encoder.mlmodelc", "config.json"});
    const internal::KeepRules rootRules(std::nullopt, {"Encoder.mlmodelc"});
    for (const internal::ListingEntry& entry : internal::parseListing(body)) {
      if (internal::isSafeRelativePath(entry.path)) {
        // A safe path stays below the folder it is joined to.
        const std::filesystem::path normal = std::filesystem::path(entry.path).lexically_normal();
        if (normal.is_absolute() || normal.empty() || *normal.begin() == ".." ||
            entry.path.find('\0') != std::string::npos) {
          __builtin_trap();
        }
      }
      static_cast<void>(internal::isBelowFolder(entry.path, "160ms"));
      static_cast<void>(rules.descends(entry.path) || rules.keeps(entry.path));
      static_cast<void>(rootRules.descends(entry.path) || rootRules.keeps(entry.path));
      static_cast<void>(internal::quotedForLog(entry.path));
      static_cast<void>(internal::firstCharacters(entry.path, 100));
    }
  } catch (const HuggingFaceDownloadError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
