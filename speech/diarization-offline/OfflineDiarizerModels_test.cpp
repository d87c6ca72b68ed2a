/*
 * Tests how the model set finds and decodes the PLDA psi vector, and how it loads the full set
 * from a model hub. The psi tests write a parameter file into a temporary folder and check either
 * the decoded values or the exact OfflineDiarizationError text. The candidate test adds files one
 * location at a time to show which one wins. The last test publishes built models to a fake hub,
 * so load() has to download them into an empty store.
 */
#include "speech/diarization-offline/OfflineDiarizerModels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "testing/Base64.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;

// Builds the smallest parameter file loadPLDAPsi accepts, with `bytes` as the Base64 text. The
// shape stays [1] whatever the byte count, and the cases below expect the values to follow the
// bytes, not the shape.
std::string psiFile(const std::vector<std::uint8_t>& bytes) {
  return R"({"tensors": {"psi": {"shape": [1], "data_base64": ")" + voxl::testing::base64Encode(bytes) + R"("}}})";
}

// Copies four bytes per float as they sit in memory, which matches the little-endian layout
// loadPLDAPsi decodes only on a little-endian host.
std::vector<std::uint8_t> floatBytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());  // little-endian machine
  return bytes;
}

// Creates missing parent folders first, so files can go into the candidate subfolders.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(OfflineDiarizerModels, psiFromTheParameterFile) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<double> psi;
    std::string error;
  };
  // Eight bytes with the last one removed. The three bytes of the incomplete second float are
  // expected to be dropped, which leaves 1.5.
  auto seven = floatBytes({1.5f, 2.0f});
  seven.pop_back();
  std::string wrapped = psiFile(floatBytes({0.25f, 3.0f, 7.0f}));
  // `data_base64": "` is 11 plus 4 characters, so +16 lands after the first Base64 character. The
  // JSON escape becomes a real line break in the string, and the decoder must skip it.
  wrapped.insert(wrapped.find("data_base64") + 16, "\\n");  // a line break inside the text
  const Case cases[] = {
      {"seven bytes: one value", psiFile(seven), {1.5}, ""},
      {"line breaks skipped", wrapped, {0.25, 3.0, 7.0}, ""},
      {"three bytes", psiFile({1, 2, 3}), {}, "Processing failed: PLDA psi tensor is empty"},
      {"a number",
       R"({"tensors": {"psi": {"data_base64": 5}}})",
       {},
       "Processing failed: Failed to decode PLDA psi parameters"},
      {"psi an array", R"({"tensors": {"psi": []}})", {}, "Processing failed: Failed to decode PLDA psi parameters"},
      {"not base64",
       R"({"tensors": {"psi": {"data_base64": "QUJDR"}}})",
       {},
       "Processing failed: Failed to decode PLDA psi parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    write(dir.path() / "plda-parameters.json", c.file);
    // A case passes either by returning the expected values with no expected error, or by throwing
    // exactly the expected message.
    try {
      EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path()), c.psi);
      EXPECT_EQ(c.error, "");
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

// Files are added from the lowest-priority location to the highest, so each new file must take
// over from the previous one: the -offline folder, then -coreml, then the base folder itself.
TEST(OfflineDiarizerModels, parameterFileCandidatesInOrder) {
  voxl::testing::TempDir dir;
  // With no candidate present, the error message names the base folder that was searched.
  try {
    OfflineDiarizerModels::loadPLDAPsi(dir.path());
    ADD_FAILURE() << "found";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.what(), "Processing failed: PLDA parameters file not found in " + dir.path().string());
  }
  write(dir.path() / "speaker-diarization-offline" / "plda-parameters.json", psiFile(floatBytes({4.0f})));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path()), std::vector<double>{4.0});
  write(dir.path() / "speaker-diarization-coreml" / "plda-parameters.json", psiFile(floatBytes({3.0f})));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path()), std::vector<double>{3.0});
  write(dir.path() / "plda-parameters.json", psiFile(floatBytes({1.0f})));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path()), std::vector<double>{1.0});
}

TEST(OfflineDiarizerModels, loadsTheSetFromTheHub) {
  voxl::testing::FakeModelHub hub;
  voxl::testing::FakeHubEnvironment env{hub};
  voxl::testing::TempDir source;
  voxl::testing::writeOfflineToneSegmentationModel(source.path(), {});
  voxl::testing::writeOfflineFbankModel(source.path(), {});
  voxl::testing::writeOfflineSpectrumEmbeddingModel(source.path(), {});
  voxl::testing::writeOfflinePldaRhoModel(source.path(), {});
  write(source.path() / "plda-parameters.json", psiFile(floatBytes({0.5f, 2.0f})));
  voxl::testing::publishFolder(hub, "Orvellan/speaker-diarization-coreml", source.path());

  voxl::testing::TempDir store;
  // The store starts empty, so every model and the parameter file come through the hub download.
  const OfflineDiarizerModels models = OfflineDiarizerModels::load(store.path());
  EXPECT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel && models.pldaRhoModel);
  // FBANK is expected on the CPU only, while segmentation may use all compute units.
  EXPECT_EQ(models.fbankModel->configuration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, platform::ml::MLComputeUnits::all);
  EXPECT_EQ(models.pldaPsi, (std::vector<double>{0.5, 2.0}));
  EXPECT_GE(models.compilationDuration, 0.0);
  // The compiled models land in a "speaker-diarization" subfolder of the given store.
  EXPECT_TRUE(fs::exists(store.path() / "speaker-diarization" / "PldaRho.mlmodelc"));
}

}  // namespace
}  // namespace VoxLattice
