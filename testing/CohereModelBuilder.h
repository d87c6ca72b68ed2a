#pragma once
// Small Cohere-shaped model folders for recognition tests: the encoder and the two
// cache-external decoder variants with the real feature names and shapes, and a
// behaviour a test can predict from the audio it feeds.
//
//   voxl::testing::TempDir dir;
//   voxl::testing::writeCohereModels(dir.path(), {.staticSelfMask = true, .float16Caches = true});
//   auto audio = voxl::testing::cohereToneSeconds({40, 41, 42});   // three seconds, three tokens
//
// Behaviour.
//   Encoder  "input_features" float32 [1, 128, 3500], "feature_length" int32 [1] ->
//            "hidden_states" float32 [1, 35, 4]: one frame per second of features. Element 0
//            of frame j is the index of the mel row whose normalised value, averaged over
//            the middle of second j (mel frames 100 j + 20 ... 100 j + 80), is largest, or 0
//            when no row's average rises above 1.5.
//   Echo decoder (8 layers of key and value caches of the real shape [1, 8, 108, 128])
//            At step s >= 9 it answers the id held by encoder frame s - 9 while the cross
//            mask allows that frame (0) and the frame holds an id; otherwise id 3 (end). It
//            writes each fed id + 1 into row s of every key cache and answers 3 when row s - 1
//            of "k_cache_0" is still 0, so a loop that drops the updated caches ends early.
//            It also answers 3 when the self-attention mask is not the variant's (v2: 0 up to
//            s, -10000 after, 108 wide; v1: s + 1 zeros). "logits" [1, 1, 16384] is one-hot.
//   Scripted decoder  "logits" [1, 1, W] = row "position_id" of a table; caches pass through.
//   Vocabulary  ids 0-4 are special ("<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>",
//            "<|startoftranscript|>"); id k >= 5 is "▁w" followed by k's digits.
//
// Caches and masks are float32, or float16 as description.json declares (the graph
// computes in float either way).

#include <filesystem>
#include <string>
#include <vector>

namespace voxl::testing {

struct CohereModelOptions {
  bool staticSelfMask = true;  // v2 ("cohere_decoder_cache_external_v2") or v1
  bool float16Caches = false;
  int vocabularyCount = 128;
};

// Writes "cohere_encoder.mlmodelc", the variant's decoder and "vocab.json" into `folder`.
void writeCohereModels(const std::filesystem::path& folder, const CohereModelOptions& options = {});

std::filesystem::path writeCohereEncoder(const std::filesystem::path& parent, const std::string& name);
std::filesystem::path writeCohereEchoDecoder(const std::filesystem::path& parent, const std::string& name,
                                             bool staticSelfMask, bool float16Caches);
// `rows`: one row of W scores per position (position_id indexes it; a position past the
// table fails in the model).
std::filesystem::path writeCohereScriptedDecoder(const std::filesystem::path& parent, const std::string& name,
                                                 const std::vector<std::vector<float>>& rows, bool staticSelfMask,
                                                 bool float16Caches);
// A decoder that takes no caches (no "k_cache_0").
std::filesystem::path writeCohereCachelessDecoder(const std::filesystem::path& parent, const std::string& name);

// "▁w<k>" for k >= 5, the special pieces below.
std::string cohereTokenText(int id);
void writeCohereVocabulary(const std::filesystem::path& file, int count);

// 16 kHz audio of one second per entry: a tone (amplitude 0.3) at the FFT bin nearest the
// centre of mel row `rows[k]` (0: no tone) in white noise of the given peak level,
// deterministic. The noise keeps every row's normalisation from saturating, so that
// the tone's row, not a neighbour it leaks into, stands highest. Rows 93 to 127 (wide
// filters) are told apart reliably, each used at most once per 35 s.
std::vector<float> cohereToneSeconds(const std::vector<int>& rows, float noiseLevel = 0.6f);

}  // namespace voxl::testing
