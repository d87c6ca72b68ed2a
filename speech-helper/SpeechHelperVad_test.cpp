// The built program's voice-activity commands: whole-file segmentation and live streams,
// on a small probe model (exact numbers) and on the real Silero graph (a spoken recording).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "speech-helper/SpeechEngine.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/foundation/AudioWAV.h"
#include "testing/ChildProcess.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/RequiredService.h"
#include "testing/SileroChunkModel.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace QuorvalenSpeechHelper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using voxl::testing::ChildProcess;
using voxl::testing::TempDir;

// The helper program under test; the VAD tests start it in serve mode as a child process.
const std::string kVadProgram = voxl::testing::programPath("quorvalen-speech-helper");
// Folder name under companions/vad. Its ".mlmodelc" directory must hold coremldata.bin, and
// without that file the model counts as incomplete.
const std::string kVadFolder = "silero-vad-unified-256ms-v6.0.0";

// Probability: the chunk's last sample. States pass through unchanged.
void writeProbeModels(const fs::path& models) {
  // The probe graph takes 4160 samples and returns the slice [4159, 4160), so the probability is
  // the window's last sample. A chunk of ones gives exactly 1 and zeros give 0. The 128-wide
  // hidden and cell states pass through unchanged, so the probe keeps no memory between calls.
  voxl::testing::writeModelFolder(models / "companions/vad", kVadFolder, R"(
    <ir_version: 8, opset_import: ["" : 17]>
    probe (float[1, 4160] audio_input, float[1, 128] hidden_state, float[1, 128] cell_state)
        => (float[1, 1] vad_output, float[1, 128] new_hidden_state, float[1, 128] new_cell_state) {
      last_start = Constant <value = int64[1] {4159}> ()
      last_end = Constant <value = int64[1] {4160}> ()
      axis = Constant <value = int64[1] {1}> ()
      vad_output = Slice(audio_input, last_start, last_end, axis)
      new_hidden_state = Identity(hidden_state)
      new_cell_state = Identity(cell_state)
    }
  )");
}

// Writes the samples as a 16 kHz WAV, the rate the time checks divide by.
void writeWav(const fs::path& file, const std::vector<float>& samples) {
  const auto bytes = VoxLattice::AudioWAV::data(samples, 16000.0);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The replies to the requests, one per request, heartbeats left out.
std::vector<std::string> serve(const std::vector<ordered_json>& requests) {
  // Runs one child for all requests, so stream state carries from one request to the next.
  // Heartbeats are dropped, stderr is shown if the exit fails, and exactly one reply per request
  // is expected.
  ChildProcess child({kVadProgram, "serve"});
  for (const auto& request : requests) child.write(request.dump() + "\n");
  child.closeInput();
  std::vector<std::string> replies;
  while (auto line = child.readLine(120s)) {
    // Heartbeats are recognized by substring, which relies on the compact form
    // `"event":"heartbeat"` with no spaces.
    if (line->find(R"("event":"heartbeat")") == std::string::npos) replies.push_back(*line);
  }
  EXPECT_EQ(child.wait(30s), 0) << child.standardError();
  EXPECT_EQ(replies.size(), requests.size());
  return replies;
}

ordered_json open(const std::string& id, const fs::path& models) {
  return {{"command", "vad_stream_open"}, {"vad_stream_id", id}, {"model_directory", models.string()}};
}

ordered_json chunk(const std::string& id, const fs::path& models, const std::vector<float>& audio,
                   const ordered_json& config = nullptr) {
  // A null config leaves the vad_config key out entirely, so the helper's defaults apply.
  ordered_json request{{"command", "vad_stream_chunk"},
                       {"vad_stream_id", id},
                       {"vad_audio", audio},
                       {"model_directory", models.string()}};
  if (!config.is_null()) request["vad_config"] = config;
  return request;
}

// Runs of constant samples, in order: {value, count}.
std::vector<float> runs(std::initializer_list<std::pair<float, std::size_t>> parts) {
  // For example, runs({{1, 2}, {0, 3}}) gives 1, 1, 0, 0, 0.
  std::vector<float> samples;
  for (const auto& [value, count] : parts) samples.insert(samples.end(), count, value);
  return samples;
}

// The expected failure reply in compact form; ordered_json keeps "ok" ahead of "error".
std::string failure(const std::string& error) { return ordered_json{{"ok", false}, {"error", error}}.dump(); }

class SpeechHelperVad : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = dir_.path() / "models";
    // Every test in this fixture starts with a complete probe model in dir_/models.
    writeProbeModels(models_);
  }
  TempDir dir_;
  fs::path models_;
};

TEST_F(SpeechHelperVad, errorsCarryTheirExactTexts) {
  const fs::path empty = dir_.path() / "empty";
  // The folder exists but lacks coremldata.bin, which is the "incomplete" case, as distinct from a
  // missing directory.
  fs::create_directories(empty / "companions/vad" / (kVadFolder + ".mlmodelc"));  // no coremldata.bin
  const fs::path silent = dir_.path() / "silent.wav";
  writeWav(silent, std::vector<float>(16000, 0.0f));
  const std::string m = models_.string();
  // Request and exact reply pairs, served in order in a single process. Stream "a" is opened, fed
  // rejected configs, closed, and then found closed.
  const struct {
    ordered_json request;
    std::string reply;
  } cases[] = {
      {{{"command", "vad_segment"}, {"model_directory", m}}, failure("vad_segment requires audio_path")},
      {{{"command", "vad_stream_open"}, {"model_directory", m}}, failure("vad_stream_open requires vad_stream_id")},
      {{{"command", "vad_stream_chunk"}, {"vad_stream_id", "a"}, {"model_directory", m}},
       failure("vad_stream_chunk requires vad_stream_id and vad_audio")},
      {{{"command", "vad_stream_chunk"}, {"vad_audio", {0.5}}, {"model_directory", m}},
       failure("vad_stream_chunk requires vad_stream_id and vad_audio")},
      // The stream is looked up before the folder is.
      {{{"command", "vad_stream_chunk"}, {"vad_stream_id", "x"}, {"vad_audio", {0.5}}},
       failure("vad stream x is not open")},
      {{{"command", "vad_stream_close"}}, failure("vad_stream_close requires vad_stream_id")},
      {{{"command", "vad_stream_close"}, {"vad_stream_id", "never-opened"}}, R"({"ok":true})"},
      {{{"command", "vad_stream_open"}, {"vad_stream_id", "a"}}, failure("Speech request requires model_directory")},
      {open("a", dir_.path() / "nowhere"),
       failure("Verified speech model directory is missing: " + (dir_.path() / "nowhere").string())},
      {open("a", empty), failure("Verified Silero VAD model is incomplete")},
      {{{"command", "vad_segment"}, {"audio_path", silent.string()}, {"model_directory", empty.string()}},
       failure("Verified Silero VAD model is incomplete")},
      // A silent file has no speech; bad settings are refused before the model runs.
      {{{"command", "vad_segment"}, {"audio_path", silent.string()}, {"model_directory", m}},
       R"({"ok":true,"vad":{"segments":[]}})"},
      {{{"command", "vad_segment"},
        {"audio_path", silent.string()},
        {"model_directory", m},
        {"vad_config", {{"max_speech_seconds", 0}}}},
       failure("Invalid VAD configuration: vad_config max_speech_seconds must be above 0 and at most 1e+09 seconds "
               "(got 0)")},
      {open("a", models_), R"({"ok":true})"},
      {chunk("a", models_, {0.5f}, {{"min_silence_seconds", -1}}),
       failure("Invalid VAD configuration: vad_config min_silence_seconds must be at least 0 and at most 1e+09 "
               "seconds (got -1)")},
      {chunk("a", models_, {0.5f}, {{"speech_padding_seconds", 1e300}}),
       failure("Invalid VAD configuration: vad_config speech_padding_seconds must be at least 0 and at most 1e+09 "
               "seconds (got 1e+300)")},
      {chunk("a", models_, {0.5f}, {{"threshold", 1.5}}),
       failure("Invalid VAD configuration: vad_config threshold must be from 0 to 1 (got 1.5)")},
      {{{"command", "vad_stream_close"}, {"vad_stream_id", "a"}}, R"({"ok":true})"},
      {chunk("a", models_, {0.5f}), failure("vad stream a is not open")},
  };
  std::vector<ordered_json> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  // All cases go through one child, so the order of the table is part of what is tested.
  const auto replies = serve(requests);
  ASSERT_EQ(replies.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Compared as parsed ordered_json, so spacing differences between the helper's output and the
    // expected text do not matter.
    EXPECT_EQ(ordered_json::parse(replies[i]), ordered_json::parse(cases[i].reply))
        << i << ": " << cases[i].request.dump();
  }

  // The exact error text for an unreadable file is not fixed here; it only has to name the file.
  const auto unreadable = serve({{{"command", "vad_segment"}, {"audio_path", "missing.wav"}, {"model_directory", m}}});
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_NE(unreadable[0].find("missing.wav"), std::string::npos) << unreadable[0];
}

// Probe model: a chunk of ones is speech, zeros silence. Default settings: speech ends
// after 0.75 s of silence; start and end move out by 0.1 s of padding.
TEST_F(SpeechHelperVad, streamsBufferChunksKeepStateOnFailureAndRestartOnReopen) {
  // A second folder holding the same probe, used to show that a stream outlives a change of model
  // folder.
  const fs::path other = dir_.path() / "other";
  writeProbeModels(other);
  const auto start = [](double time) { return ordered_json{{"kind", "speech_start"}, {"time", time}}; };
  const auto end = [](double time) { return ordered_json{{"kind", "speech_end"}, {"time", time}}; };
  // Builds a successful chunk reply: probability, plus an optional single `event` and an optional
  // `events` list.
  const auto vad = [](double probability, const ordered_json& event = nullptr, const ordered_json& events = nullptr) {
    ordered_json reply{{"ok", true}, {"vad", {{"probability", probability}}}};
    if (!event.is_null()) reply["vad"]["event"] = event;
    if (!events.is_null()) reply["vad"]["events"] = events;
    return reply.dump();
  };
  const struct {
    ordered_json request;
    std::string reply;
  } cases[] = {
      {open("s", models_), R"({"ok":true})"},
      // Less than a whole model chunk: nothing runs yet.
      {chunk("s", models_, runs({{1.0f, 100}})), vad(0.0)},
      // A failed chunk leaves the 100 buffered samples as they were.
      {chunk("s", models_, runs({{1.0f, 3996}}), {{"min_speech_seconds", -0.5}}),
       failure("Invalid VAD configuration: vad_config min_speech_seconds must be at least 0 and at most 1e+09 seconds "
               "(got -0.5)")},
      {chunk("s", models_, runs({{1.0f, 3995}})), vad(0.0)},
      // The split threshold does not change streaming decisions.
      {chunk("s", models_, runs({{1.0f, 1}}), {{"threshold", 0.9}}), vad(1.0, start(0.0))},
      // One call over silence, speech, silence, speech: every event, the last one as `event`.
      {chunk("s", models_, runs({{0.0f, 4 * 4096}, {1.0f, 4096}, {0.0f, 4 * 4096}, {1.0f, 4096}})),
       vad(1.0, start(2.46), ordered_json::array({end(0.356), start(1.18), end(1.636), start(2.46)}))},
      // A stream carries on with another folder's manager.
      {chunk("s", other, runs({{0.0f, 4 * 4096}})), vad(0.0, end(2.916))},
      {chunk("s", other, runs({{1.0f, 4096}})), vad(1.0, start(3.74))},
      // Reopening restarts the stream: position 0, not in speech.
      {open("s", models_), R"({"ok":true})"},
      {chunk("s", models_, runs({{0.0f, 4096}, {1.0f, 4096}})), vad(1.0, start(0.156))},
      {{{"command", "vad_stream_close"}, {"vad_stream_id", "s"}}, R"({"ok":true})"},
      {chunk("s", models_, runs({{1.0f, 4096}})), failure("vad stream s is not open")},
  };
  std::vector<ordered_json> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  const auto replies = serve(requests);
  ASSERT_EQ(replies.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ordered_json::parse(replies[i]), ordered_json::parse(cases[i].reply)) << "request " << i;
  }
}

// 64 distinct ids fill the limit and the 65th is refused. Reopening s0 adds nothing to the count,
// and closing s1 frees a place for the refused id.
TEST_F(SpeechHelperVad, openStreamsAreCappedAndAReopenNeverCounts) {
  std::vector<ordered_json> requests;
  for (int i = 0; i < 64; ++i) requests.push_back(open("s" + std::to_string(i), models_));
  requests.push_back(open("one-too-many", models_));
  requests.push_back(open("s0", models_));
  requests.push_back({{"command", "vad_stream_close"}, {"vad_stream_id", "s1"}});
  requests.push_back(open("one-too-many", models_));
  const auto replies = serve(requests);
  ASSERT_EQ(replies.size(), requests.size());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(replies[static_cast<std::size_t>(i)], R"({"ok":true})") << i;
  EXPECT_EQ(replies[64], failure("Too many open VAD streams (limit 64); close a stream before opening another"));
  EXPECT_EQ(replies[65], R"({"ok":true})");
  EXPECT_EQ(replies[66], R"({"ok":true})");
  EXPECT_EQ(replies[67], R"({"ok":true})");
}

// The manager is loaded once per folder: it is not looked at again while the folder
// stays, and is loaded anew after another folder was used. A chunk the model fails on
// leaves its stream as it was.
TEST_F(SpeechHelperVad, managerIsCachedPerFolderAndAFailedChunkKeepsTheStream) {
  // The "broken" folder holds a graph without the voice-activity inputs, so running a chunk on it
  // must fail inside the model.
  const fs::path broken = dir_.path() / "broken", other = dir_.path() / "other";
  voxl::testing::writeModelFolder(broken / "companions/vad", kVadFolder, R"(
    <ir_version: 8, opset_import: ["" : 17]>
    other (float[1, 4] x) => (float[1, 4] y) { y = Relu(x) }
  )");
  writeProbeModels(other);
  SpeechEngine engine;
  // The trailing slash is deliberate. The open below uses the path without it and still succeeds
  // after coremldata.bin is removed, which shows that both spellings share one cached manager.
  const SpeechRequest here{.modelDirectory = models_.string() + "/"};
  engine.cachedVadManager(here);
  fs::remove(models_ / "companions/vad" / (kVadFolder + ".mlmodelc") / "coremldata.bin");
  // An open on an incomplete folder fails elsewhere, so this success can only come from the
  // manager cached above.
  EXPECT_NO_THROW(engine.vadStreamOpen({.modelDirectory = models_.string(), .vadStreamId = "s"}));

  const auto ones = runs({{1.0f, 4096}});
  try {
    engine.vadStreamChunk({.modelDirectory = broken.string(), .vadStreamId = "s", .vadAudio = ones});
    ADD_FAILURE() << "a model without the voice-activity inputs cannot run";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Model processing failed: ", 0), 0u) << error.what();
  }
  // Still at position 0: the failed chunk was not counted.
  const auto reply = engine.vadStreamChunk({.modelDirectory = other.string(), .vadStreamId = "s", .vadAudio = ones});
  // Probability 1 with a start at 0.0 means the ones were the stream's first counted window, so
  // the failed chunk advanced nothing.
  EXPECT_EQ(reply, (VadResponse{.probability = 1.0f, .event = VadEventDTO{"speech_start", 0.0}}));

  try {
    // Using "other" replaced the cached manager. Loading the first folder again now reads it from
    // disk, where coremldata.bin is gone.
    engine.cachedVadManager(here);
    ADD_FAILURE() << "the manager of the first folder should have been dropped";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Verified Silero VAD model is incomplete");
  }
}

// The real Silero VAD v5 graph in the helper's layout, on speech spoken by espeak-ng:
// a sentence, 2 s of silence, another sentence.
class SpeechHelperVadSilero : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path v5 = voxl::testing::sileroV5Path();
    // The test is skipped rather than failed when the v5 graph has not been downloaded.
    VOXL_SKIP_UNLESS(fs::exists(v5), "no model at " << v5 << " (scripts/setup.sh fetches it)");
    models_ = dir_.path() / "models";
    // Wraps the v5 graph in the helper's folder layout, so it loads like any other companion VAD
    // model.
    voxl::testing::writeSileroChunkModelFolder(v5, models_ / "companions/vad", kVadFolder);

    const auto first = speak("first", "The quarterly numbers look much better than we expected.");
    const auto second = speak("second", "Let us schedule the review for next Tuesday afternoon.");
    // Each sentence must give more than 16000 samples, that is over 1 s, so that there is speech
    // to detect.
    ASSERT_GT(first.size(), 16000u);
    ASSERT_GT(second.size(), 16000u);
    audio_ = first;
    // 32000 zero samples put exactly 2 s of silence between the sentences.
    audio_.insert(audio_.end(), 32000, 0.0f);
    audio_.insert(audio_.end(), second.begin(), second.end());
    // The gap's bounds in seconds, which the tests compare against segment and event times.
    gapStart_ = static_cast<double>(first.size()) / 16000;
    gapEnd_ = gapStart_ + 2.0;
    recording_ = dir_.path() / "meeting.wav";
    writeWav(recording_, audio_);
  }

  std::vector<float> speak(const std::string& name, const std::string& text) {
    const fs::path wav = dir_.path() / (name + ".wav");
    // A missing espeak-ng only fails the expectation. The spoken audio then comes out empty, and
    // the size checks in SetUp stop the test.
    ChildProcess espeak({"/usr/bin/espeak-ng", "-w", wav.string(), text});
    EXPECT_EQ(espeak.wait(30s), 0) << espeak.standardError();
    return VoxLattice::AudioConverter().resampleAudioFile(wav);
  }

  TempDir dir_;
  fs::path models_;
  fs::path recording_;
  std::vector<float> audio_;
  double gapStart_ = 0, gapEnd_ = 0;
};

TEST_F(SpeechHelperVadSilero, segmentsCoverTheSpeechAndNotTheSilence) {
  const auto replies =
      serve({{{"command", "vad_segment"}, {"audio_path", recording_.string()}, {"model_directory", models_.string()}}});
  ASSERT_EQ(replies.size(), 1u);
  const auto reply = nlohmann::json::parse(replies[0]);
  ASSERT_EQ(reply.at("ok"), true) << replies[0];
  const auto& segments = reply.at("vad").at("segments");
  ASSERT_FALSE(segments.empty());
  const double total = static_cast<double>(audio_.size()) / 16000;
  double speechCovered = 0;
  for (const auto& segment : segments) {
    const double s = segment.at("start"), e = segment.at("end");
    EXPECT_DOUBLE_EQ(segment.at("duration").get<double>(), e - s);
    // Nothing inside the silence, allowing a chunk (0.256 s) and the padding (0.1 s) at its edges.
    EXPECT_FALSE(e > gapStart_ + 0.4 && s < gapEnd_ - 0.4)
        << "segment " << s << "-" << e << " covers the silence " << gapStart_ << "-" << gapEnd_;
    // Counts only the part of a segment outside the gap. For example, 1.0–4.0 s against a gap of
    // 3.5–5.5 s adds 2.5 s.
    speechCovered += std::max(0.0, std::min(e, gapStart_) - s) + std::max(0.0, e - std::max(s, gapEnd_));
  }
  // At least 80% of the non-silent time, the total minus the 2 s gap, must fall inside segments.
  EXPECT_GT(speechCovered, 0.8 * (total - 2.0)) << "most of the speech is in segments";
}

// Half-second chunks (as the audio helper sends them) and one chunk of the whole
// recording give the same events: speech, its end in the silence, speech again.
TEST_F(SpeechHelperVadSilero, streamEventsFollowTheSpeechWhateverTheChunkSize) {
  // Two streams in one process get the same audio: "live" in 8000-sample (0.5 s) pieces, the last
  // one shorter, and "whole" in one call.
  std::vector<ordered_json> requests{open("live", models_), open("whole", models_)};
  for (std::size_t at = 0; at < audio_.size(); at += 8000) {
    const auto stop = audio_.begin() + static_cast<std::ptrdiff_t>(std::min(audio_.size(), at + 8000));
    requests.push_back(
        chunk("live", models_, std::vector<float>(audio_.begin() + static_cast<std::ptrdiff_t>(at), stop)));
  }
  requests.push_back(chunk("whole", models_, audio_));
  const auto replies = serve(requests);
  ASSERT_EQ(replies.size(), requests.size());

  nlohmann::json live = nlohmann::json::array();
  // Replies 0 and 1 answer the opens and the last one answers "whole", so indexes 2 up to size−2
  // are the live chunks.
  for (std::size_t i = 2; i + 1 < replies.size(); ++i) {
    const auto reply = nlohmann::json::parse(replies[i]);
    ASSERT_EQ(reply.at("ok"), true) << replies[i];
    const auto& vad = reply.at("vad");
    ASSERT_TRUE(vad.contains("probability"));
    // A chunk reply carries either the full `events` list or just `event`, and the list is
    // preferred so that no event is counted twice.
    if (vad.contains("events")) {
      for (const auto& event : vad.at("events")) live.push_back(event);
    } else if (vad.contains("event")) {
      live.push_back(vad.at("event"));
    }
  }
  const auto whole = nlohmann::json::parse(replies.back()).at("vad");
  ASSERT_TRUE(whole.contains("events")) << replies.back();
  // In a reply with several events, `event` repeats the last one.
  EXPECT_EQ(whole.at("event"), whole.at("events").back());
  // Buffering across chunk boundaries must give exactly the same events as a single call.
  EXPECT_EQ(whole.at("events"), live);

  // Speech starts near the beginning, ends in the silence and starts again after it.
  ASSERT_GE(live.size(), 3u) << live.dump();
  EXPECT_EQ(live[0].at("kind"), "speech_start");
  EXPECT_LT(live[0].at("time").get<double>(), 0.6);
  bool endInGap = false, startAfterGap = false;
  for (std::size_t i = 1; i < live.size(); ++i) {
    const double time = live[i].at("time");
    // The end must fall between 0.3 s before the gap and 1 s into it, and the new start between
    // 0.5 s before the gap's end and 0.8 s after it.
    if (live[i].at("kind") == "speech_end" && time > gapStart_ - 0.3 && time < gapStart_ + 1.0) endInGap = true;
    if (endInGap && live[i].at("kind") == "speech_start" && time > gapEnd_ - 0.5 && time < gapEnd_ + 0.8) {
      startAfterGap = true;
    }
  }
  EXPECT_TRUE(endInGap && startAfterGap) << live.dump() << " gap " << gapStart_ << "-" << gapEnd_;
}

}  // namespace
}  // namespace QuorvalenSpeechHelper
