// Speaker turns: their conversion and order, and the built program diarizing recordings
// with the small LS-EEND-shaped model.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "speech-helper/HelperError.h"
#include "speech-helper/SpeechEngine.h"
#include "speech-helper/internal/DiarizationTurns.h"
#include "testing/ChildProcess.h"
#include "testing/LSEENDModelBuilder.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "testing/WavFile.h"

namespace QuorvalenSpeechHelper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voxl::testing::ChildProcess;
using voxl::testing::TempDir;
using VoxLattice::DiarizerSegment;
using VoxLattice::DiarizerSpeaker;
using VoxLattice::DiarizerTimeline;

// A frame's time as the helper computes it: the product is taken in float and then widened to
// double. So widened(3, 0.1f) differs from 0.3, as the checks after the table confirm.
double widened(std::int64_t frame, float frameDurationSeconds) {
  return static_cast<double>(static_cast<float>(frame) * frameDurationSeconds);
}

TEST(DiarizationTurns, convertFinalizedSegmentsAndSortThem) {
  // One segment to place in a speaker's lists. slot and speakerIndex can differ, so a case can
  // show which of the two the sort uses.
  struct Run {
    std::int64_t slot;          // the speaker's key in the timeline
    std::int64_t speakerIndex;  // the segment's own index, which the turn reports
    std::int64_t start, end;    // frames
    float frameDurationSeconds = 0.1f;
    bool tentative = false;
  };
  // A NaN frame duration makes a segment's bounds non-numeric.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Expected order is by start, then by end, then by speaker index. Worked case: runs of frames 5
  // to 8 under slots 0, 1 and 2 with indices 3, 1 and 2 come out as indices 1, 2, 3. Dropped
  // segments: 7 to 7 for zero length, 9 to 4 for being reversed, the NaN one, and every tentative
  // segment.
  const struct Case {
    const char* name;
    std::vector<Run> runs;
    std::vector<DiarizationSegment> expected;
  } cases[] = {
      {"bounds are 32-bit products widened", {{0, 0, 3, 17}}, {{widened(3, 0.1f), widened(17, 0.1f), 0}}},
      {"time order across speakers",
       {{0, 0, 20, 30}, {0, 0, 40, 50}, {1, 1, 0, 10}, {1, 1, 25, 45}},
       {{0.0, widened(10, 0.1f), 1},
        {widened(20, 0.1f), widened(30, 0.1f), 0},
        {widened(25, 0.1f), widened(45, 0.1f), 1},
        {widened(40, 0.1f), widened(50, 0.1f), 0}}},
      {"same start: the shorter first",
       {{0, 0, 10, 30}, {1, 1, 10, 20}},
       {{widened(10, 0.1f), widened(20, 0.1f), 1}, {widened(10, 0.1f), widened(30, 0.1f), 0}}},
      {"same start and end: by speaker index, not by slot",
       {{0, 3, 5, 8}, {1, 1, 5, 8}, {2, 2, 5, 8}},
       {{widened(5, 0.1f), widened(8, 0.1f), 1},
        {widened(5, 0.1f), widened(8, 0.1f), 2},
        {widened(5, 0.1f), widened(8, 0.1f), 3}}},
      {"zero-length, reversed and non-numeric segments are dropped",
       {{0, 0, 7, 7}, {0, 0, 9, 4}, {1, 1, 2, 6, nan}, {1, 1, 12, 14}},
       {{widened(12, 0.1f), widened(14, 0.1f), 1}}},
      {"tentative segments are not read",
       {{0, 0, 1, 4}, {0, 0, 6, 9, 0.1f, true}, {1, 1, 2, 5, 0.1f, true}},
       {{widened(1, 0.1f), widened(4, 0.1f), 0}}},
      {"another frame duration", {{0, 0, 3, 5, 0.08f}}, {{widened(3, 0.08f), widened(5, 0.08f), 0}}},
      {"no speakers", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built fresh for each case, so no speaker leaks into the next case.
    DiarizerTimeline::SpeakerMap speakers;
    std::map<std::int64_t, std::pair<std::vector<DiarizerSegment>, std::vector<DiarizerSegment>>> lists;
    for (const auto& run : c.runs) {
      // Runs are grouped per slot into finalized and tentative lists, since each slot becomes one
      // speaker holding both lists.
      auto& [finalized, tentative] = lists[run.slot];
      (run.tentative ? tentative : finalized)
          .emplace_back(run.speakerIndex, run.start, run.end, !run.tentative, run.frameDurationSeconds, 0.9f);
    }
    for (auto& [slot, list] : lists) {
      // The speaker gets a random UUID and the run's slot as its key.
      auto speaker = std::make_shared<DiarizerSpeaker>(VoxLattice::UUID::random(), slot);
      speaker->setFinalizedSegments(list.first);
      speaker->setTentativeSegments(list.second);
      speakers[slot] = speaker;
    }
    // Compares the converted turns with the expected list, order included.
    EXPECT_EQ(internal::diarizationTurns(speakers), c.expected);
  }
  // The widened product is not the decimal value.
  EXPECT_NE(widened(3, 0.1f), 0.3);
  EXPECT_NE(widened(17, 0.1f), 1.7);
}

// The built helper program, run as a child process by the serve tests below.
const std::string kDiarizeProgram = voxl::testing::programPath("quorvalen-speech-helper");
constexpr int kRate = 16000;

struct Tone {
  double start, end, hz;
};

// 16 kHz mono 16-bit PCM: a quiet noise floor (as any microphone has) with tones of
// amplitude 0.3 over the given spans, faded in and out over 20 ms.
void writeRecording(const fs::path& file, double seconds, const std::vector<Tone>& tones) {
  // The sample count is the seconds times the rate, rounded; for example, 8.5 s gives 136000
  // samples.
  std::vector<float> samples(static_cast<std::size_t>(std::lround(seconds * kRate)));
  // A fixed seed makes every run produce the same noise.
  std::mt19937 random(5);
  std::uniform_real_distribution<float> noise(-0.002f, 0.002f);
  // Noise within ±0.002 gives a non-silent floor beneath the tones.
  for (float& v : samples) v = noise(random);
  for (const auto& tone : tones) {
    // A tone's end is clamped to the recording's length.
    const auto end = std::min(samples.size(), static_cast<std::size_t>(tone.end * kRate));
    for (auto i = static_cast<std::size_t>(tone.start * kRate); i < end; ++i) {
      const double t = static_cast<double>(i) / kRate;
      // A linear ramp: 0 at each edge of the tone, 0.5 at 10 ms in from either edge, and 1 from 20
      // ms on.
      const double fade = std::clamp(std::min(t - tone.start, tone.end - t) / 0.02, 0.0, 1.0);
      // Each tone is added onto the noise at amplitude 0.3 times the fade.
      samples[i] += static_cast<float>(0.3 * fade * std::sin(2 * M_PI * tone.hz * t));
    }
  }
  voxl::testing::writePcm16Wav(file, samples, kRate);
}

// A model folder whose diarization companion is the small model (or `spec` as given).
fs::path writeModels(const fs::path& folder, const voxl::testing::LSEENDModelSpec& spec = {}) {
  // The diarization model goes in the companions/diarization subfolder of the model folder.
  const fs::path companion = folder / "companions/diarization";
  fs::create_directories(companion);
  // The model is written under the name ls_eend_dih3_100ms, the same name the marker and
  // incomplete-folder tests build their paths from.
  voxl::testing::writeLSEENDModelFolder(companion, "ls_eend_dih3_100ms", spec);
  return folder;
}

std::string diarizeRequest(const std::optional<fs::path>& audio, const fs::path& models) {
  nlohmann::json request{{"command", "diarize"}, {"model_directory", models.string()}};
  // Leaving the audio out builds a request that must fail on its missing audio_path.
  if (audio) request["audio_path"] = audio->string();
  // One compact JSON object per line, as serve mode reads them.
  return request.dump() + "\n";
}

// The replies to the lines, heartbeats left out.
std::vector<nlohmann::json> serveReplies(const std::string& input) {
  ChildProcess child({kDiarizeProgram, "serve"});
  child.write(input);
  // Closing the input lets serve mode reach end of input, answer what it has and exit.
  child.closeInput();
  std::vector<nlohmann::json> replies;
  // Reads until the child's output ends, waiting up to 60 s for each line.
  while (auto line = child.readLine(60s)) {
    auto reply = nlohmann::json::parse(*line);
    // Heartbeats are dropped, so each remaining line answers one request, in request order.
    if (reply.value("event", "") != "heartbeat") replies.push_back(std::move(reply));
  }
  // Serve mode exits with code 0 at end of input.
  EXPECT_EQ(child.wait(30s), 0);
  return replies;
}

struct Turn {
  double start, end;
  std::int64_t speaker;
};

std::vector<Turn> turnsOf(const nlohmann::json& reply) {
  std::vector<Turn> turns;
  for (const auto& segment : reply.at("diarization").at("segments")) {
    turns.push_back({segment.at("start").get<double>(), segment.at("end").get<double>(),
                     segment.at("speaker_index").get<std::int64_t>()});
  }
  return turns;
}

// Each bound lies within two 0.1 s frames of the expected time and is a whole frame's
// 32-bit time widened.
void expectTurns(const std::vector<Turn>& turns, const std::vector<Turn>& expected) {
  // ASSERT ends the test on a size mismatch, so indexing expected stays in range.
  ASSERT_EQ(turns.size(), expected.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(turns[i].speaker, expected[i].speaker);
    // 0.2 s is two 0.1 s frames.
    EXPECT_NEAR(turns[i].start, expected[i].start, 0.2);
    EXPECT_NEAR(turns[i].end, expected[i].end, 0.2);
    for (double bound : {turns[i].start, turns[i].end}) {
      // lround(bound / 0.1) recovers the frame number, and the bound must equal that frame's float
      // product widened exactly. A bound computed in double, such as 3 * 0.1, would not match.
      EXPECT_EQ(bound, widened(std::lround(bound / 0.1), 0.1f)) << bound;
    }
    if (i > 0) {
      EXPECT_LE(turns[i - 1].start, turns[i].start);
    }
  }
}

TEST(SpeechHelperDiarize, failuresAnswerWithTheirMessagesAndTheNextRequestWorks) {
  TempDir dir;
  const fs::path audio = dir.path() / "tone.wav";
  writeRecording(audio, 1.0, {{0.2, 0.8, 300}});
  // The incomplete folder holds only an empty compiled-model directory.
  fs::create_directories(dir.path() / "incomplete/companions/diarization/ls_eend_dih3_100ms.mlmodelc");
  voxl::testing::LSEENDModelSpec noConfig;
  // The unconfigured folder has model files but no config in their metadata.
  noConfig.omitConfig = true;
  writeModels(dir.path() / "unconfigured", noConfig);
  const fs::path models = writeModels(dir.path() / "models");

  const std::string input = diarizeRequest(std::nullopt, dir.path() / "none") +  // the path is checked first
                            diarizeRequest(audio, dir.path() / "none") +
                            diarizeRequest(audio, dir.path() / "incomplete") +
                            diarizeRequest(audio, dir.path() / "unconfigured") +
                            diarizeRequest(dir.path() / "missing.wav", models) + diarizeRequest(audio, models);
  // Six requests, one per line, give six replies in the same order.
  const auto replies = serveReplies(input);
  ASSERT_EQ(replies.size(), 6u);
  // Each entry is a part of the error text to look for, not the whole message.
  const std::string expected[] = {
      "diarize requires audio_path",
      "Verified speech model directory is missing: " + (dir.path() / "none").string(),
      "Verified LS-EEND model is incomplete",
      "No `config` found in model metadata",  // the loader's error, passed on
      "missing.wav",                          // the decoder's error names the file
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(replies[i].dump());
    EXPECT_EQ(replies[i].at("ok"), false);
    EXPECT_NE(replies[i].at("error").get<std::string>().find(expected[i]), std::string::npos);
  }
  // The diarizer that failed on the missing file answers the next request.
  ASSERT_EQ(replies[5].at("ok"), true) << replies[5].dump();
  // The single tone in the recording gives one turn, speaker 0, from 0.2 to 0.8 s.
  expectTurns(turnsOf(replies[5]), {{0.2, 0.8, 0}});
}

TEST(SpeechHelperDiarize, twoToneRecordingGivesSortedTurnsAndEachRequestStandsAlone) {
  TempDir dir;
  const fs::path models = writeModels(dir.path() / "models");
  // Low tone (speaker 0) 1-3 s, high tone (speaker 1) 4-6 s, low again 6.5-8 s.
  writeRecording(dir.path() / "turns.wav", 8.5, {{1, 3, 300}, {4, 6, 2500}, {6.5, 8, 300}});
  // Only the high tone.
  writeRecording(dir.path() / "high.wav", 3.0, {{0.5, 2.5, 2500}});

  // Both files go to one serve process, so the second request runs after the first on the same
  // engine.
  const auto replies =
      serveReplies(diarizeRequest(dir.path() / "turns.wav", models) + diarizeRequest(dir.path() / "high.wav", models));
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& reply : replies) ASSERT_EQ(reply.at("ok"), true) << reply.dump();
  // The low tone is speaker 0 in both of its spans, and the high tone is speaker 1.
  expectTurns(turnsOf(replies[0]), {{1.0, 3.0, 0}, {4.0, 6.0, 1}, {6.5, 8.0, 0}});
  // The speakers of the first file are gone.
  expectTurns(turnsOf(replies[1]), {{0.5, 2.5, 1}});
}

// Drives the engine directly to observe its diarizer cache.
TEST(SpeechHelperDiarize, theDiarizerIsKeptForItsFolderOnly) {
  TempDir dir;
  const fs::path a = writeModels(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  // A file inside the compiled model. Moving it away makes loading the model fail, which shows
  // whether the model is read again.
  const fs::path marker = a / "companions/diarization/ls_eend_dih3_100ms.mlmodelc/coremldata.bin";
  SpeechEngine engine;
  VoxLattice::LSEENDDiarizer& first = engine.cachedDiarizer({.modelDirectory = a.string()});
  // The small model reports four speakers.
  EXPECT_EQ(first.numSpeakers(), 4);
  // Cached: the folder's model is not looked at again...
  fs::rename(marker, dir.path() / "marker");
  // A trailing slash names the same folder, so the cached diarizer comes back even with the model
  // file gone.
  EXPECT_EQ(&engine.cachedDiarizer({.modelDirectory = a.string() + "/"}), &first);
  // ...until another folder was verified in between.
  engine.verifiedModelDirectory({.modelDirectory = (dir.path() / "b").string()});
  EXPECT_THROW(engine.cachedDiarizer({.modelDirectory = a.string()}), HelperError);
  // With the file back in place, loading succeeds again.
  fs::rename(dir.path() / "marker", marker);
  EXPECT_EQ(engine.cachedDiarizer({.modelDirectory = a.string()}).numSpeakers(), 4);
}

}  // namespace
}  // namespace QuorvalenSpeechHelper
