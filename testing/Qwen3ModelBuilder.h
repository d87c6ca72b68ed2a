#pragma once
// Small Qwen3-shaped bundles for recognition tests: the audio encoder and the stateful
// decoder with the real feature names, a sparse embeddings file of the real size and a
// byte-level vocabulary; the transcript spells ids a test writes into the mel.
//
//   voxl::testing::TempDir dir;
//   voxl::testing::writeQwen3Bundle(dir.path());
//   // mel band 0 at frame 8 j of a window carries the id of encoder frame j
//
// Behaviour.
//   Encoder  "mel_input" [1, 128, 100] -> "audio_features" [1, 13, 1024]: frame j holds
//            1 in element 0 (an audio frame) and mel band 0 at frame 8 j in element 1.
//   Decoder  "hidden_states" [1, L, 1024], "position_cos"/"position_sin" [1, L, 128],
//            "attention_mask" [1, 1, L, L] or [1, 1, 1, P + 1]; states "memory" [512, 2]
//            (elements 0 and 1 of every prompt row) and "prompt_length" [1]. A call with
//            L > 1 is the prefill. At generation step i (0 for the prefill, P - L + 1 for
//            the step at position P) "logits" [1, 1, 151936] is one-hot at the id in the
//            i-th audio row of the prompt, or at 151645 (end) when there is none. It also
//            answers 151645 when the prefill finds a used state or an attention mask that
//            is not causal (below -10000 exactly where the key comes after the query), or
//            when the cosine row of the last position is not cos(position) in element 0.
//   Embeddings  311,164,936 bytes, written sparse: the header and the rows given.
//   Vocabulary  byte-level texts: qwen3TokenText(k) is " w<k>" in the byte-level alphabet.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace voxl::testing {

struct Qwen3BundleOptions {
  int encoderFramesPerWindow = 13;  // fewer: a faulty encoder
  bool encoderAsPackage = false;    // "qwen3_asr_audio_encoder_v2.mlpackage" instead of the compiled model
  int logitsCount = 151936;         // other: a faulty decoder
  bool float16Logits = false;
  std::map<std::string, std::int64_t> extraVocabulary;  // byte-level text -> id
  std::string encoderOutputName = "audio_features";     // other: a faulty encoder
  std::string logitsName = "logits";                    // other: a faulty decoder
};

void writeQwen3Bundle(const std::filesystem::path& folder, const Qwen3BundleOptions& options = {});

std::filesystem::path writeQwen3Encoder(const std::filesystem::path& parent, const std::string& name,
                                        int framesPerWindow = 13, bool asPackage = false,
                                        const std::string& outputName = "audio_features");
std::filesystem::path writeQwen3Decoder(const std::filesystem::path& parent, const std::string& name,
                                        int logitsCount = 151936, bool float16Logits = false,
                                        const std::string& logitsName = "logits");

// A sparse embeddings file: `vocab` and `hidden` in the header, the given rows (as
// float16), `extraBytes` more or fewer bytes than the real size.
void writeQwen3Embeddings(const std::filesystem::path& file,
                          const std::map<std::int64_t, std::vector<float>>& rows = {}, std::uint32_t vocab = 151936,
                          std::uint32_t hidden = 1024, std::int64_t extraBytes = 0);

// UTF-8 text in the byte-level alphabet (byte b as the code point of the byte-to-unicode table).
std::string qwen3ByteLevel(const std::string& utf8);
std::string qwen3TokenText(std::int64_t id);
// qwen3TokenText(k) for k in [first, last], "<asr_text>" for 151704, and `extra`.
void writeQwen3Vocabulary(const std::filesystem::path& file, std::int64_t first, std::int64_t last,
                          const std::map<std::string, std::int64_t>& extra = {});

}  // namespace voxl::testing
