#pragma once
// A small working PocketTTS language pack for tests:
//   cond_step    writes the conditioning token into every layer's cache at the layer's
//                position and returns position + 1;
//   flowlm_step  returns position + 1, a transformer state filled with the position and
//                an end-of-speech logit of position - eosOffset;
//   flow_decoder gives the first 32 values of the transformer state as the velocity, so
//                that at temperature 0 the latent is the step's position;
//   mimi_decoder emits 1920 samples of (frames decoded so far + latent[0]), the count
//                kept in the state "conv0_prev" and returned as "counter_next": a state
//                not fed back shows as a repeated count (it fails from frame
//                mimiFailAfter on, when that is set);
// and constants_bin with the given tokenizer, a text embedding table with one row per
// piece (row r holds r), bos_emb, an optional bos_before_voice and the voice "alba".
//
//   voxl::testing::writePocketTtsPack(root, {.tokenizerModel = bytes, .eosOffset = 20.5f});

#include <filesystem>
#include <string>
#include <vector>

namespace voxl::testing {

struct PocketTtsPackOptions {
  std::string tokenizerModel;  // bytes of tokenizer.model
  int pieces = 60;             // rows of the text embedding table
  int layers = 6;
  float eosOffset = 1000.0f;  // large: the end of speech is never reached
  int voiceSeqLen = 2;        // cached positions of "alba"
  bool bosBeforeVoice = true;
  int mimiFailAfter = 0;  // > 0: the Mimi decoder fails once it has decoded this many frames
  std::vector<std::string> flowlmNames = {"flowlm_step"};  // also "flowlm_stepv2"
};

void writePocketTtsPack(const std::filesystem::path& languageRoot, const PocketTtsPackOptions& options);

}  // namespace voxl::testing
