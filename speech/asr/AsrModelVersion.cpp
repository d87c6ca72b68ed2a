/*
 * Maps each AsrModelVersion to one row of a constant table, and every per-version query below
 * reads a single field of that row.
 */
#include "speech/asr/AsrModelVersion.h"

namespace VoxLattice {

namespace {

struct VersionRow {
  int blankId;
  int decoderLayers;
  int encoderHiddenSize;
  bool hasFusedEncoder;
  bool isCtcOnly;
  Repo repo;
  std::string_view caseName;
};

// Indexes the table by the enum's underlying value, so the rows must stay in the enum's
// declaration order (v2, v3, tdtCtc110m, ctcZhCn, tdtJa), and `version` must be one of those five
// cases. For example, v3 has value 1, so it reads the second row and gets blank id 8192.
const VersionRow& row(AsrModelVersion version) {
  static constexpr VersionRow kRows[] = {
      {1024, 2, 1024, false, false, Repo::parakeetV2, "v2"},
      {8192, 2, 1024, false, false, Repo::parakeetV3, "v3"},
      {1024, 1, 512, true, false, Repo::parakeetTdtCtc110m, "tdtCtc110m"},
      {7000, 2, 1024, false, true, Repo::parakeetCtcZhCn, "ctcZhCn"},
      {3072, 2, 1024, false, false, Repo::parakeetJa, "tdtJa"},
  };
  return kRows[static_cast<int>(version)];
}

}  // namespace

int blankId(AsrModelVersion version) { return row(version).blankId; }
int decoderLayers(AsrModelVersion version) { return row(version).decoderLayers; }
int encoderHiddenSize(AsrModelVersion version) { return row(version).encoderHiddenSize; }
bool hasFusedEncoder(AsrModelVersion version) { return row(version).hasFusedEncoder; }
bool isCtcOnly(AsrModelVersion version) { return row(version).isCtcOnly; }
Repo repo(AsrModelVersion version) { return row(version).repo; }
std::string_view caseName(AsrModelVersion version) { return row(version).caseName; }

}  // namespace VoxLattice
