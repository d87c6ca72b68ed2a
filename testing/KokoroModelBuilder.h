#pragma once
// A small Kokoro voice for tests and benchmarks: the seven stage models with the real
// feature names, a phoneme vocabulary, voice packs and the English grapheme-to-phoneme
// files, written to a folder or served by a FakeModelHub as "Orvellan/kokoro-82m-coreml".
//
//   voxl::testing::FakeModelHub hub;
//   voxl::testing::TempDir scratch;
//   voxl::testing::addKokoroRepository(hub, scratch.path());
//
// What the stages do, cheaply and predictably:
//   albert, postAlbert  carry each id forward; every token lasts style_s[0, 0] / speed
//                       frames (the first prosody value of the voice-pack row)
//   alignment           repeats each token over its frames (CumSum, Range, Gather)
//   prosody, noise      a frame's id becomes the frequency kokoroToneHz(id)
//   vocoder, tail       600 samples per frame of a sine at that frequency
// So audio is one tone per phoneme, each lasting its frames × 600 samples.
//
// The standard set: phoneme characters "a" ... "z" have ids 1 ... 26 in "vocab.json"
// (the blank has none); the English G2P model spells a word letter by letter, each
// letter its own phoneme, except "q" and "x", which it does not know (a word of only
// those gives no phonemes).

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace voxl::testing {

class FakeModelHub;

inline constexpr int kKokoroSamplesPerFrame = 600;
inline constexpr const char* kKokoroRepository = "Orvellan/kokoro-82m-coreml";

// 100 + 50 × id Hz.
double kokoroToneHz(int id);

// Writes the seven "Kokoro*.mlmodelc" folders into `folder`.
void writeKokoroStageModels(const std::filesystem::path& folder);

// "vocab.json" of the standard set.
std::string kokoroVocabJson();

// The 522,240 bytes of a voice pack whose row r has `framesForRow(r)` as its first
// prosody value (and r / 1000 elsewhere).
std::string kokoroVoicePackBytes(const std::function<float(int row)>& framesForRow);
// The frames per token of the standard voices' rows: "af_heart" 2 × (1 + r % 3),
// "af_bella" 5.
float kokoroHeartFrames(int row);

// Writes the stage models, "vocab.json" and "af_heart.bin" into `folder` (an English
// variant folder).
void writeKokoroEnglishFolder(const std::filesystem::path& folder);

// Adds to `hub` under "Orvellan/kokoro-82m-coreml": "ANE/" with the stage models,
// "vocab.json", "af_heart.bin" and "af_bella.bin"; "ANE-zh/" with the stage models,
// the Mandarin "vocab.json" (kokoroMandarinVocabJson, MandarinModelBuilder.h),
// "voices/zf_001.bin" and a placeholder "g2pw/g2pw.mlmodelc" (addKokoroMandarinAssets
// puts a working one there); and at the top the English G2P files. `scratch` is a folder for building them.
void addKokoroRepository(FakeModelHub& hub, const std::filesystem::path& scratch);

}  // namespace voxl::testing
