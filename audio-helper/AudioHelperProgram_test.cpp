// The built program against a private PulseAudio server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "testing/Base64.h"
#include "testing/HelperProcess.h"
#include "testing/PulseAudioServer.h"
#include "testing/TestPaths.h"

namespace audiohelper {
namespace {

using namespace std::chrono_literals;
using voxl::testing::HelperProcess;
using voxl::testing::PulseAudioServer;

// Resolved once for all tests; each HelperProcess runs this program with the listed arguments.
const std::string kProgram = voxl::testing::programPath("quorvalen-audio-helper");
// The program built with its test switch (VOXL_TEST_FAIL_ECHO_CANCELLER_AFTER_FRAMES).
const std::string kProgramWithTestSwitch = voxl::testing::programPath("audio-helper-with-test-switch");

bool isType(const std::string& line, const std::string& type) {
  // A substring test on the compact JSON the helper writes, with no space around the colon.
  return line.find("\"type\":\"" + type + "\"") != std::string::npos;
}

struct Chunk {
  std::string source;
  std::vector<int16_t> samples;
  std::optional<int64_t> startMs;
};

// Every standard-output line must be a whole JSON object.
std::vector<Chunk> chunksOf(const HelperProcess& helper, const std::string& source) {
  // Chunks of one source, in output order, decoded from base64 little-endian 16-bit samples.
  std::vector<Chunk> chunks;
  for (const auto& line : helper.lines()) {
    const auto event = nlohmann::json::parse(line);
    if (event["type"] != "chunk" || event["source"] != source) continue;
    Chunk chunk{event["source"], voxl::testing::pcm16FromBase64(event["payload"].get<std::string>()), std::nullopt};
    // capture_start_ms may be absent, so the field stays empty for such chunks.
    if (event.contains("capture_start_ms")) chunk.startMs = event["capture_start_ms"].get<int64_t>();
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::vector<float> concatenate(const std::vector<Chunk>& chunks) {
  std::vector<float> all;
  for (const auto& chunk : chunks) {
    // Scaled by 32767 so that full-scale samples map to about ±1.0.
    for (int16_t s : chunk.samples) all.push_back(static_cast<float>(s) / 32767.0f);
  }
  return all;
}

// Frequency from the rising zero crossings of samples [from, to).
double frequencyOf(const std::vector<float>& samples, size_t from, size_t to, double rate) {
  int crossings = 0;
  size_t first = 0, last = 0;
  // Starts at from + 1 because each test looks at the previous sample; to is clipped to the
  // vector's size.
  for (size_t i = from + 1; i < to && i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  // (crossings - 1) whole periods over last - first samples. Example: 440 Hz at 16 kHz has a
  // crossing about every 36.4 samples, so 11 crossings span about 364 samples and give 10 × 16000
  // / 364 ≈ 439.6 Hz.
  return crossings < 2 ? 0.0 : (crossings - 1) * rate / static_cast<double>(last - first);
}

void expectOrderlyStop(HelperProcess& helper, int signal, const std::string& name) {
  // An orderly stop exits with 0, leaves no half-written output line, and logs the signal's name
  // on standard error.
  helper.signal(signal);
  EXPECT_EQ(helper.waitForExit(), 0);
  EXPECT_EQ(helper.partialLine(), "") << "a line was cut at exit";
  EXPECT_NE(helper.errorText().find("AUDIO_HELPER: Received " + name + "\n"), std::string::npos) << helper.errorText();
}

TEST(AudioHelperProgram, listsTheInputDevicesOfTheServer) {
  PulseAudioServer server(
      {.sineFrequencyHz = 440, .extraModules = {"module-sine-source source_name=second frequency=880"}});
  ASSERT_TRUE(server.running()) << server.log();
  // --list-input-devices wins over the invalid mode and ends the program with 0 after one line.
  HelperProcess helper(kProgram, {"--mode", "Bogus", "--list-input-devices"});
  EXPECT_EQ(helper.waitForExit(), 0);
  ASSERT_EQ(helper.lines().size(), 1u);
  const auto event = nlohmann::json::parse(helper.lines()[0]);
  EXPECT_EQ(event["type"], "input_devices");
  ASSERT_EQ(event["devices"].size(), 2u);
  EXPECT_EQ(event["devices"][0]["id"], "sine");
  EXPECT_EQ(event["devices"][0]["is_default"], true);
  EXPECT_EQ(event["devices"][1]["id"], "second");
  EXPECT_EQ(event["devices"][1]["is_default"], false);
  // Each device has exactly three fields.
  EXPECT_EQ(event["devices"][1].size(), 3u);
}

TEST(AudioHelperProgram, refusesBadArgumentsAndUnknownDevices) {
  PulseAudioServer server({.sineFrequencyHz = 440});
  ASSERT_TRUE(server.running()) << server.log();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Wrong-case or missing modes give the usage text; an unknown id and a sink's monitor are both
  // refused as microphones.
  const Case cases[] = {
      {{"--mode", "Microphone"},
       R"({"type":"error","message":"Invalid arguments. Use --mode microphone|system|mixed or --list-input-devices"})"},
      {{"--mode"},
       R"({"type":"error","message":"Invalid arguments. Use --mode microphone|system|mixed or --list-input-devices"})"},
      {{"--mode", "microphone", "--microphone-device-id", "no-such-device"},
       R"({"type":"error","message":"Selected microphone is unavailable."})"},
      {{"--mode", "microphone", "--microphone-device-id", "testsink.monitor"},
       R"({"type":"error","message":"Selected microphone is unavailable."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HelperProcess helper(kProgram, c.args);
    // Start-up failures exit with 1 and write exactly one error line.
    EXPECT_EQ(helper.waitForExit(), 1);
    EXPECT_EQ(helper.lines(), std::vector<std::string>{c.line});
  }
}

TEST(AudioHelperProgram, microphoneModeStreamsTheSourceAt16kHz) {
  // The source runs at 44.1 kHz, so the helper must resample to 16 kHz.
  PulseAudioServer server({.sineFrequencyHz = 440, .sineRateHz = 44100});
  ASSERT_TRUE(server.running()) << server.log();
  // The device id's surrounding spaces are trimmed before the lookup.
  HelperProcess helper(kProgram, {"--mode", "microphone", "--microphone-device-id", " sine "});
  ASSERT_TRUE(helper.waitForLines([](const std::string& l) { return isType(l, "chunk"); }, 4)) << helper.errorText();
  expectOrderlyStop(helper, SIGTERM, "SIGTERM");
  ASSERT_FALSE(helper.lines().empty());
  EXPECT_EQ(helper.lines()[0], R"({"type":"ready","mode":"microphone","sample_rate":16000,"encoding":"pcm16le"})");
  const auto chunks = chunksOf(helper, "microphone");
  ASSERT_GE(chunks.size(), 4u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // 8000 samples is 0.5 s at 16 kHz, which matches the 500 ms between chunk start times.
    EXPECT_EQ(chunks[i].samples.size(), 8000u);
    ASSERT_TRUE(chunks[i].startMs);
    if (i > 0) {
      EXPECT_EQ(*chunks[i].startMs - *chunks[i - 1].startMs, 500);
    }
  }
  // The sine source's tone (amplitude 1/8 of full scale in PulseAudio) at 16 kHz.
  const auto samples = concatenate(chunks);
  // The tone must keep its pitch through resampling, within 1 Hz.
  EXPECT_NEAR(frequencyOf(samples, 0, samples.size(), 16000), 440.0, 1.0);
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  // The threshold sits below the tone's 1/8 amplitude (0.125) and well above silence.
  EXPECT_GT(peak, 0.05f);
  const std::string errors = helper.errorText();
  EXPECT_NE(errors.find("MIC: AVCAPTURE session started\n"), std::string::npos);
  EXPECT_NE(errors.find("MIC: AVCAPTURE first buffer arrived after "), std::string::npos);
  EXPECT_NE(errors.find("MIC: Stop requested running=true buffers="), std::string::npos);
}

TEST(AudioHelperProgram, aSilentMicrophoneFailsTheStartUnlessASignalComesFirst) {
  PulseAudioServer server({.sineFrequencyHz = 440});
  ASSERT_TRUE(server.running()) << server.log();
  // A suspended source delivers nothing.
  ASSERT_EQ(server.run("pactl suspend-source sine 1"), 0);
  {
    HelperProcess helper(kProgram, {"--mode", "microphone"});
    EXPECT_EQ(helper.waitForExit(), 1);
    EXPECT_EQ(helper.lines(),
              std::vector<std::string>{
                  R"({"type":"error","message":"Microphone capture produced no audio buffers during startup."})"});
    EXPECT_NE(
        helper.errorText().find("MIC: AVCAPTURE no microphone buffers received within 1500ms running=true elapsed_ms="),
        std::string::npos)
        << helper.errorText();
  }
  {
    HelperProcess helper(kProgram, {"--mode", "microphone"});
    std::this_thread::sleep_for(400ms);
    // The signal comes at 400 ms, inside the start-up wait, so the signal thread ends the process
    // with 0 before any error line.
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.waitForExit(), 0);
    EXPECT_TRUE(helper.lines().empty());
    EXPECT_EQ(helper.partialLine(), "");
  }
}

TEST(AudioHelperProgram, systemModeStreamsWhatIsPlayed) {
  PulseAudioServer server({});
  ASSERT_TRUE(server.running()) << server.log();
  const auto wav = server.folder() / "tone.wav";
  // One second of a 1000 Hz stereo tone at 44.1 kHz, half amplitude.
  ASSERT_EQ(std::system(("sox -q -n -r 44100 -c 2 " + wav.string() + " synth 1.0 sine 1000 vol 0.5").c_str()), 0);
  HelperProcess helper(kProgram, {"--mode", "system"});
  // Playback starts only after the helper is ready, so the tone falls inside the capture.
  ASSERT_TRUE(helper.waitForLine([](const std::string& l) { return isType(l, "ready"); })) << helper.errorText();
  ASSERT_EQ(server.run("paplay " + wav.string()), 0);
  // Find the tone's onset in what was captured, and 0.5 s of tone after it.
  auto toneCaptured = [&] {
    const auto samples = concatenate(chunksOf(helper, "system"));
    for (size_t i = 0; i < samples.size(); ++i) {
      // True once the first loud sample has 8000 samples (0.5 s at 16 kHz) after it.
      if (std::fabs(samples[i]) > 0.1f) return samples.size() >= i + 8000;
    }
    return false;
  };
  // Polls for up to 5 s for the tone to be captured.
  for (int i = 0; i < 100 && !toneCaptured(); ++i) std::this_thread::sleep_for(50ms);
  expectOrderlyStop(helper, SIGINT, "SIGINT");
  EXPECT_EQ(helper.lines()[0], R"({"type":"ready","mode":"system","sample_rate":16000,"encoding":"pcm16le"})");
  const auto samples = concatenate(chunksOf(helper, "system"));
  size_t onset = 0;
  while (onset < samples.size() && std::fabs(samples[onset]) <= 0.1f) ++onset;
  ASSERT_LT(onset + 8000, samples.size()) << "the tone was not captured";
  // Skips 400 samples (25 ms) after the onset before measuring the frequency over the tone's
  // remaining 0.5 s.
  EXPECT_NEAR(frequencyOf(samples, onset + 400, onset + 8000, 16000), 1000.0, 3.0);
  const std::string errors = helper.errorText();
  EXPECT_NE(errors.find("CORE_AUDIO_TAP: started sample_rate=48000.0 channels=2\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("CORE_AUDIO_TAP: System-only capture ready\n"), std::string::npos);
}

// The echo path of a room, on the server: what the default output plays reaches the
// microphone "mic" through a loopback with its own latency.
PulseAudioServer::Options echoRoom() {
  // testsink's monitor is looped into the mono sink "room" with 60 ms latency, and "mic" is a
  // source remapped from room's monitor, so what plays on testsink reaches "mic" delayed.
  return {.extraModules = {"module-null-sink sink_name=room rate=48000 channels=1",
                           "module-remap-source source_name=mic master=room.monitor",
                           "module-loopback source=testsink.monitor sink=room latency_msec=60 "
                           "source_dont_move=true sink_dont_move=true"}};
}

double energyDb(const std::vector<int16_t>& samples) {
  // Mean square relative to full scale, in dB; the 1e-9 keeps log10 off zero and max(size, 1)
  // avoids dividing by zero. Example: a constant sample of 3277 (about 0.1 of full scale) gives
  // about -20 dB.
  double sum = 1e-9;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  return 10.0 * std::log10(sum / static_cast<double>(std::max<size_t>(samples.size(), 1)) / (32767.0 * 32767.0));
}

TEST(AudioHelperProgram, mixedModeCancelsTheEchoOfWhatIsPlayed) {
  PulseAudioServer server(echoRoom());
  ASSERT_TRUE(server.running()) << server.log();
  // The default sink must be the one the loopback reads from, so paplay's output reaches the
  // microphone.
  ASSERT_EQ(server.run("pactl set-default-sink testsink"), 0);
  const auto wav = server.folder() / "speech.wav";
  ASSERT_EQ(std::system(("espeak-ng -s 150 -w " + wav.string() +
                         " 'The quarterly numbers look good, but we still need to review the budget "
                         "for the next release.'")
                            .c_str()),
            0);
  HelperProcess helper(kProgram, {"--mode", "mixed", "--microphone-device-id", "mic"});
  ASSERT_TRUE(helper.waitForLine([](const std::string& l) { return isType(l, "ready"); })) << helper.errorText();
  ASSERT_EQ(server.run("paplay " + wav.string()), 0);
  // Lets the echo's tail arrive after playback ends.
  std::this_thread::sleep_for(500ms);
  expectOrderlyStop(helper, SIGTERM, "SIGTERM");
  EXPECT_EQ(helper.lines()[0], R"({"type":"ready","mode":"mixed","sample_rate":16000,"encoding":"pcm16le"})");
  const auto lines = helper.lines();
  // Exactly one ready event and no error event over the whole run.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return isType(l, "ready"); }), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return isType(l, "error"); }), 0);

  // Pair the two streams' chunks by their times on the shared clock; look at those
  // where the system audio is loud (the speech), after the canceller had 1.5 s of it.
  std::map<int64_t, std::vector<int16_t>> microphone;
  // Keyed by start time so each system chunk can find the nearest microphone chunk.
  for (auto& chunk : chunksOf(helper, "microphone")) microphone[*chunk.startMs] = std::move(chunk.samples);
  std::vector<int16_t> systemSpeech, microphoneSpeech;
  int loud = 0;
  for (const auto& chunk : chunksOf(helper, "system")) {
    ASSERT_TRUE(chunk.startMs);
    // Chunks below -40 dB are treated as silence between the words.
    if (energyDb(chunk.samples) < -40.0) continue;
    if (++loud <= 3) continue;
    // The streams' chunks start at different offsets: take the nearest microphone chunk.
    auto match = microphone.lower_bound(*chunk.startMs - 250);
    if (match == microphone.end() || match->first > *chunk.startMs + 250) continue;
    systemSpeech.insert(systemSpeech.end(), chunk.samples.begin(), chunk.samples.end());
    microphoneSpeech.insert(microphoneSpeech.end(), match->second.begin(), match->second.end());
  }
  // At least three paired chunks, 1.5 s at 8000 samples each.
  ASSERT_GE(systemSpeech.size(), 3u * 8000u) << "too little speech was captured in both streams";
  const double attenuation = energyDb(systemSpeech) - energyDb(microphoneSpeech);
  std::cout << "mixed mode: echo " << attenuation << " dB below the system audio\n";
  // The microphone must carry the speech more than 15 dB below the system audio.
  EXPECT_GT(attenuation, 15.0);
  EXPECT_NE(helper.errorText().find("MIXED: APM metrics delay_set_ms="), std::string::npos);
}

TEST(AudioHelperProgram, mixedModeReportsACancellerFailureOnceAndKeepsRunning) {
  PulseAudioServer server(echoRoom());
  ASSERT_TRUE(server.running()) << server.log();
  ASSERT_EQ(server.run("pactl set-default-sink testsink"), 0);
  // 3 s of audio: start-up (which ends the process on a failure) is over long before,
  // even on a loaded machine.
  setenv("VOXL_TEST_FAIL_ECHO_CANCELLER_AFTER_FRAMES", "300", 1);
  HelperProcess helper(kProgramWithTestSwitch, {"--mode", "mixed", "--microphone-device-id", "mic"});
  unsetenv("VOXL_TEST_FAIL_ECHO_CANCELLER_AFTER_FRAMES");
  ASSERT_TRUE(helper.waitForLine([](const std::string& l) { return isType(l, "ready"); })) << helper.errorText();
  ASSERT_TRUE(helper.waitForLine([](const std::string& l) { return isType(l, "error"); })) << helper.errorText();
  std::this_thread::sleep_for(500ms);
  // Waiting 10 ms without an exit shows the process still runs after the canceller's error.
  EXPECT_FALSE(helper.waitForExit(10ms)) << "a failure after start-up must not end the process";
  expectOrderlyStop(helper, SIGINT, "SIGINT");
  std::vector<std::string> types;
  for (const auto& line : helper.lines()) {
    const auto event = nlohmann::json::parse(line);
    types.push_back(event["type"]);
    // The canceller's failure reaches the output as one error event with this text.
    if (event["type"] == "error") {
      EXPECT_EQ(event["message"],
                "Mixed capture failed while processing microphone audio: Mixed capture failed: WebRTC APM capture "
                "processing error.");
    }
  }
  EXPECT_EQ(types.front(), "ready");
  // The run starts with ready and has exactly one error event.
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 1);
}

}  // namespace
}  // namespace audiohelper
