#pragma once
// A small CTC companion folder for custom-vocabulary tests ("MelSpectrogram.mlmodelc",
// "AudioEncoder.mlmodelc", "vocab.json", "tokenizer.json") with the real feature names and
// shapes, whose per-frame token a test writes into the audio.
//
//   voxl::testing::TempDir dir;
//   auto ctc = voxl::testing::writeCtcCompanionFolder(dir.path() / "companions" / "ctc");
//   auto audio = voxl::testing::ctcTokenAudio(voxl::testing::ctcWordBursts("valen", 40), 100);
//   // the spotter finds ctcLetterTokens("valen") with its last token on frame 45
//
// Behaviour. One CTC frame covers 1000 samples (0.0625 s), so a full 15-s pass has 240
// frames. A frame whose samples alternate ±(k+1)/2000 carries token k; a silent frame is
// the blank (1024). The encoder's logits are 10 for the frame's token and 0 for the other
// 1024 classes, so its log-softmax is about -0.05 for that token and -10.05 elsewhere.
//   MelSpectrogram  "audio" Float32 [240000] (or [1, 240000]), "audio_length" Int32 [1] ->
//                   "melspectrogram_features" Float32 [1, 1, 240] (each frame's mean |x|),
//                   "mel_length" Int32 [1] (ceil(audio_length / 1000))
//   AudioEncoder    "melspectrogram_features", "mel_length", "input_1" Float16 [1, 1, 1, 1] ->
//                   "ctc_head_raw_output" Float32 [1, 240, 1025] (see CtcCompanionOptions)
//   Tokens          U+2581 is 0, "a".."z" are 1..26, "<unk>" 27; vocab.json names ids 0..1023
//                   (28 and up are "<extra_N>"); tokenizer.json is a letter-level BPE table.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace voxl::testing {

inline constexpr int kCtcSamplesPerFrame = 1000;
inline constexpr int kCtcFramesPerPass = 240;
inline constexpr int kCtcBlankId = 1024;
inline constexpr int kCtcClassCount = 1025;

struct CtcCompanionOptions {
  enum class Head {
    raw,      // "ctc_head_raw_output": the logits
    softmax,  // "ctc_head_output" only: the logits after a softmax
    none,     // an output of another name ("logits"): neither CTC output
  };
  Head head = Head::raw;
  int outputRank = 3;       // 3: [1, T, V]; 4: [1, V, 1, T]; 2: [1, T] (a malformed head)
  bool audioRank2 = false;  // declare "audio" as [1, 240000]
  bool writeVocabulary = true;
  bool writeTokenizer = true;
  // The front end takes each frame's mean sample instead of its mean |x|, so that the
  // tokens ride on the signs of a louder carrier (see ctcSignTokens).
  bool signedLevels = false;
};

// Writes the folder (created when missing) and returns it.
std::filesystem::path writeCtcCompanionFolder(const std::filesystem::path& folder,
                                              const CtcCompanionOptions& options = {});

struct CtcBurst {
  int frame = 0;
  int frames = 1;
  int token = 0;  // 0..1023
};

// `totalFrames` frames of audio, silent (blank) except for the bursts.
std::vector<float> ctcTokenAudio(const std::vector<CtcBurst>& bursts, int totalFrames);
// The word's tokens: U+2581 then one token per letter a-z (other characters are skipped).
std::vector<std::int64_t> ctcLetterTokens(std::string_view word);
// One frame per token of ctcLetterTokens(word), from `firstFrame` on.
std::vector<CtcBurst> ctcWordBursts(std::string_view word, int firstFrame);

// For a folder written with signedLevels: writes the bursts into `carrier` by changing
// only the signs of its samples, so a model that reads magnitudes (the Parakeet-shaped
// recogniser) still sees the carrier as it was. Every aligned pair of samples becomes
// (+|x|, -|x|), which makes each frame the blank when the two magnitudes are equal; a
// burst frame then turns pairs positive until its mean sample reaches (token + 1) / 2000.
// A carrier of magnitude 0.25 carries every token exactly. Throws std::invalid_argument
// when a burst frame is too quiet (or its magnitudes too coarse) for its token.
void ctcSignTokens(std::vector<float>& carrier, const std::vector<CtcBurst>& bursts);

}  // namespace voxl::testing
