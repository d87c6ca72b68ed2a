/*
 * Exercises LS-EEND metadata parsing and the LS-EEND model wrapper against small models written by
 * the test builder. The metadata tests check key decoding, derived geometry, validation messages,
 * and that the builder's config reads back field by field. The model tests load a written model
 * folder and run a prediction whose mask drops warmup rows. They then move the recurrent state
 * through copy, restore and reset. The last test serves the model through a fake hub with the data
 * directory pointed at a temp folder, checking cache reuse and two download failures.
 */
#include "speech/diarization-streaming/LSEENDModel.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/ml/MLError.h"
#include "speech/diarization-streaming/LSEENDError.h"
#include "speech/foundation/Repo.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/LSEENDModelBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLComputeUnits;
using voxl::testing::LSEENDModelSpec;

// Builds a config from the builder's default with one key changed. An empty value removes the key;
// any other value is parsed as JSON, so "0" becomes the number 0 and a quoted value becomes a JSON
// string.
std::string configWith(const std::string& key, const std::string& value) {
  auto json = nlohmann::json::parse(LSEENDModelSpec{}.configJson());
  if (value.empty()) {
    json.erase(key);
  } else {
    json[key] = nlohmann::json::parse(value);
  }
  return json.dump();
}

TEST(LSEENDMetadata, decodesSnakeAndFieldSpelledKeysAndDerivesGeometry) {
  auto m = LSEENDMetadata::fromJson(LSEENDModelSpec{}.configJson());
  EXPECT_EQ(m.chunkSize, 10);
  EXPECT_EQ(m.sampleRate, 8000);
  EXPECT_FLOAT_EQ(m.frameDurationSeconds, 0.1f);
  EXPECT_EQ(m.melFrames(), 105);  // (10 - 1) * 10 + 2 * 7 + 1
  EXPECT_EQ(m.headDim(), 4);
  // Round trip: writing the metadata out with toJson and reading it again must give an equal
  // value.
  EXPECT_EQ(LSEENDMetadata::fromJson(m.toJson()), m);

  // The same value under the camel-case key chunkSize must decode too, so the reader accepts both
  // spellings of a key.
  auto camel = nlohmann::json::parse(m.toJson());
  camel["chunkSize"] = camel["chunk_size"];
  camel.erase("chunk_size");
  EXPECT_EQ(LSEENDMetadata::fromJson(camel.dump()).chunkSize, 10);

  // Expected nFFT for each window length: 400 rounds up to 512, 512 and 1 stay as they are, and
  // zero or negative lengths give 0.
  for (auto [win, fft] : {std::pair{400, 512}, {512, 512}, {1, 1}, {0, 0}, {-3, 0}}) {
    LSEENDMetadata g;
    g.winLength = win;
    EXPECT_EQ(g.nFFT(), fft) << win;
  }
}

TEST(LSEENDMetadata, refusesMissingMalformedAndOutOfRangeValues) {
  struct Case {
    std::string key, value, message;
  };
  // Each case edits one key of an otherwise valid config. The message is checked only as a prefix,
  // so the n_units case pins just the opening of a longer text.
  const Case cases[] = {
      {"n_heads", "", "Invalid LS-EEND metadata: key \"n_heads\" is missing"},
      {"n_heads", "0", "Invalid LS-EEND metadata: n_heads must be from 1 to 8 (got 0)"},
      {"n_heads", "3", "Invalid LS-EEND metadata: n_heads must divide n_units (8) (got 3)"},
      {"chunk_size", "-1", "Invalid LS-EEND metadata: chunk_size must be from 1 to 65536 (got -1)"},
      {"n_mels", "1e12", "Invalid LS-EEND metadata: n_mels must be from 1 to 4096 (got 1000000000000)"},
      {"hop_length", "2.5", "Invalid LS-EEND metadata: \"hop_length\" is not an integer (2.5)"},
      {"sample_rate", "\"8000\"", "Invalid LS-EEND metadata: \"sample_rate\" is not an integer (\"8000\")"},
      {"frame_duration_seconds", "0", "Invalid LS-EEND metadata: frame_duration_seconds must be above 0"},
      {"context_size", "-2", "Invalid LS-EEND metadata: context_size must be from 0 to 65536 (got -2)"},
      {"n_units", "60000", "Invalid LS-EEND metadata: the arrays it describes must hold at most"},
  };
  for (const auto& c : cases) {
    // Names the failing key and value in any assertion message from this iteration.
    SCOPED_TRACE(c.key + "=" + c.value);
    try {
      LSEENDMetadata::fromJson(configWith(c.key, c.value));
      ADD_FAILURE() << "accepted";
    } catch (const LSEENDError& e) {
      EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
      // Compares only the first c.message.size() characters of what().
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
  }
  // A JSON array and text that is not JSON must both surface as LSEENDError, not as a JSON library
  // exception.
  EXPECT_THROW(LSEENDMetadata::fromJson("[1, 2]"), LSEENDError);
  EXPECT_THROW(LSEENDMetadata::fromJson("not json"), LSEENDError);
}

// The test builder writes the config its own way: read back through the product's
// reader, every field must come back as the builder was asked (distinct values, so no
// two keys can swap).
TEST(LSEENDMetadata, readsTheTestBuildersConfigAsWritten) {
  LSEENDModelSpec spec;
  spec.chunkSize = 12;
  spec.frameDurationSeconds = 0.08f;
  spec.maxSpeakers = 3;
  spec.sampleRate = 16000;
  spec.maxNspks = 6;
  spec.hopLength = 128;
  spec.winLength = 512;
  spec.nMels = 20;
  spec.contextSize = 5;
  spec.subsampling = 9;
  spec.convDelay = 4;
  spec.nUnits = 14;
  spec.nHeads = 7;
  spec.encNLayers = 10;
  spec.decNLayers = 11;
  spec.convKernelSize = 13;
  const auto read = LSEENDMetadata::fromJson(spec.configJson());
  EXPECT_EQ(read.chunkSize, spec.chunkSize);
  EXPECT_EQ(read.frameDurationSeconds, spec.frameDurationSeconds);
  EXPECT_EQ(read.maxSpeakers, spec.maxSpeakers);
  EXPECT_EQ(read.sampleRate, spec.sampleRate);
  EXPECT_EQ(read.maxNspks, spec.maxNspks);
  EXPECT_EQ(read.hopLength, spec.hopLength);
  EXPECT_EQ(read.winLength, spec.winLength);
  EXPECT_EQ(read.nMels, spec.nMels);
  EXPECT_EQ(read.contextSize, spec.contextSize);
  EXPECT_EQ(read.subsampling, spec.subsampling);
  EXPECT_EQ(read.convDelay, spec.convDelay);
  EXPECT_EQ(read.nUnits, spec.nUnits);
  EXPECT_EQ(read.nHeads, spec.nHeads);
  EXPECT_EQ(read.encNLayers, spec.encNLayers);
  EXPECT_EQ(read.decNLayers, spec.decNLayers);
  EXPECT_EQ(read.convKernelSize, spec.convKernelSize);
}

TEST(LSEENDModel, loadsTheConfigOrFailsClearly) {
  voxl::testing::TempDir dir;
  LSEENDModelSpec spec;
  LSEENDModel model(voxl::testing::writeLSEENDModelFolder(dir.path(), "good", spec), MLComputeUnits::cpuOnly);
  // A folder written from the default spec must load, with metadata equal to the spec's parsed
  // config and the requested compute units reaching the model's configuration.
  EXPECT_EQ(model.metadata(), LSEENDMetadata::fromJson(spec.configJson()));
  EXPECT_EQ(model.model().configuration().computeUnits, MLComputeUnits::cpuOnly);

  // omitConfig writes a folder with no config entry in its metadata, and the constructor must fail
  // with exactly this text.
  spec.omitConfig = true;
  auto missing = voxl::testing::writeLSEENDModelFolder(dir.path(), "missing", spec);
  try {
    LSEENDModel bad(missing, MLComputeUnits::cpuOnly);
    ADD_FAILURE();
  } catch (const LSEENDError& e) {
    EXPECT_STREQ(e.what(), "No `config` found in model metadata");
  }
  spec.omitConfig = false;
  // A config that is present but fails validation (n_heads 0) also fails the constructor with
  // LSEENDError.
  spec.configText = configWith("n_heads", "0");
  EXPECT_THROW(LSEENDModel(voxl::testing::writeLSEENDModelFolder(dir.path(), "zero", spec), MLComputeUnits::cpuOnly),
               LSEENDError);
  // A path with no model behind it fails in the ML platform's loader, so the error type is MLError
  // rather than LSEENDError.
  EXPECT_THROW(LSEENDModel(dir.path() / "absent.mlmodelc", MLComputeUnits::cpuOnly), platform::ml::MLError);
}

TEST(LSEENDModel, predictsInPlaceAndDropsWarmupRows) {
  voxl::testing::TempDir dir;
  LSEENDModelSpec spec;  // 10 rows, 4 speakers
  LSEENDModel model(voxl::testing::writeLSEENDModelFolder(dir.path(), "m", spec), MLComputeUnits::cpuOnly);
  const auto& m = model.metadata();
  LSEENDInput input(m);
  std::vector<float> mel(static_cast<std::size_t>(m.melFrames() * m.nMels), 0.0f);
  // Speaker 0's bands high at every row centre.
  for (std::int64_t t = 0; t < m.chunkSize; ++t) {
    // Row t is centred on mel frame contextSize + t * subsampling. Bands 0 to 3 of each centre
    // frame are set to 3, and every other value stays 0.
    for (int b = 0; b < 4; ++b) mel[static_cast<std::size_t>((m.contextSize + t * m.subsampling) * m.nMels + b)] = 3;
  }
  std::vector<float> mask(10, 1.0f);
  // Zeros in the first three mask entries mark warmup rows, and loadInputs counts them into
  // warmupFrames.
  mask[0] = mask[1] = mask[2] = 0.0f;
  input.loadInputs(mel, mask);
  EXPECT_EQ(input.warmupFrames, 3);
  auto rows = model.predict(input);
  ASSERT_EQ(rows.size(), 28u);  // rows 3 ... 9
  // The model's delay line starts empty: its first convDelay (2) rows are 0; the
  // first row returned (row 3) is an active one.
  EXPECT_GT(rows[0], 0.99f);
  // Output is row-major with 4 speakers per row, so rows[1] is speaker 1 of row 3, which should
  // stay low.
  EXPECT_LT(rows[1], 0.2f);

  // enc_scale reads 1 after one prediction and 2 after the next. Its value therefore shows whether
  // a prediction ran and whether this deep copy stayed apart from the live state.
  auto saved = input.state().copy();
  EXPECT_EQ(input.state().encRetScale.value(0), 1.0);
  // When every row counts as warmup, the output is empty, but the state still advances.
  input.warmupFrames = 10;
  EXPECT_TRUE(model.predict(input).empty());
  EXPECT_EQ(input.state().encRetScale.value(0), 2.0);  // the model still ran
  EXPECT_EQ(saved.encRetScale.value(0), 1.0);

  // Copying the saved state back restores enc_scale to 1; resetState then zero-fills the arrays,
  // checked here on dec_kv.
  saved.copy(input.state());
  EXPECT_EQ(input.state().encRetScale.value(0), 1.0);
  input.resetState();
  EXPECT_EQ(input.state().decRetKv.value(0), 0.0);

  try {
    // A mask of 9 entries against a 10-row chunk is refused with invalidInputSize.
    input.loadInputs(mel, std::vector<float>(9, 1.0f));
    ADD_FAILURE();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidInputSize);
    EXPECT_STREQ(e.what(), "Input size mismatch: new=9 expected=10");
  }
}

}  // namespace
}  // namespace VoxLattice

namespace VoxLattice {
namespace {

using platform::ml::MLComputeUnits;

TEST(LSEENDModel, loadsFromTheCacheAndDownloadsWhenMissing) {
  voxl::testing::TempDir dir;
  voxl::testing::FakeModelHub hub;
  voxl::testing::FakeHubEnvironment hubEnvironment(hub);
  // Pointing XDG_DATA_HOME at the temp folder places the default model directory under it, as the
  // URL check below shows.
  voxl::testing::ScopedEnvironment env({{"XDG_DATA_HOME", (dir.path() / "data").string()}});
  const auto built = voxl::testing::writeLSEENDModelFolder(dir.path() / "built", "ls_eend_dih3_100ms", {});
  const std::string remote(remotePath(Repo::lseendDihard3));
  for (const auto& entry : std::filesystem::directory_iterator(built)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each file of the built model folder is registered on the fake hub under the repo's remote
    // path, inside the 100ms compiled-model folder.
    hub.addFile(remote, "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc/" + entry.path().filename().string(), bytes);
  }

  using ModelNames::LSEEND::StepSize;
  using ModelNames::LSEEND::Variant;
  auto model =
      LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, std::nullopt, MLComputeUnits::cpuOnly);
  // With no directory given (std::nullopt), the model lands under
  // data/VoxLattice/Models/ls-eend/dih3, followed by the hub-side path of the compiled model.
  EXPECT_EQ(model->model().modelURL(), dir.path() /
                                           "data/VoxLattice/Models/ls-eend/dih3/optimized/dih3/100ms/"
                                           "ls_eend_dih3_100ms.mlmodelc");
  EXPECT_EQ(model->metadata().chunkSize, 10);
  // The request count is taken after the first load; a second identical load must add none.
  const int requests = hub.requestCount();
  EXPECT_GT(requests, 0);
  LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, std::nullopt, MLComputeUnits::cpuOnly);
  EXPECT_EQ(hub.requestCount(), requests);  // from the cache

  // A step the hub does not have: an error of the hub passes through.
  EXPECT_THROW(LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step300ms, dir.path() / "other",
                                                MLComputeUnits::cpuOnly),
               std::runtime_error);
  // A listing without the model's files: the download brings nothing.
  hub.setHandler(
      [](const voxl::testing::FakeModelHub::Request& request) -> std::optional<voxl::testing::FakeModelHub::Reply> {
        // Only the tree listing for the 200ms folder is answered, with an empty list. Returning
        // nullopt leaves every other request unanswered by this handler.
        if (request.path.find("/tree/main/optimized/dih3/200ms") != std::string::npos) {
          return voxl::testing::FakeModelHub::Reply{.body = "[]"};
        }
        return std::nullopt;
      });
  try {
    LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step200ms, dir.path() / "other",
                                     MLComputeUnits::cpuOnly);
    ADD_FAILURE();
  } catch (const LSEENDError& e) {
    // The message names both the local path that was expected and the model's path relative to the
    // step folder on the hub.
    EXPECT_EQ(std::string(e.what()), "HF download completed but mlmodelc missing at " +
                                         (dir.path() / "other/ls-eend/dih3/optimized/dih3/200ms/"
                                                       "ls_eend_dih3_200ms.mlmodelc")
                                             .string() +
                                         ". Expected HF path: 200ms/ls_eend_dih3_200ms.mlmodelc");
  }
}

}  // namespace
}  // namespace VoxLattice
