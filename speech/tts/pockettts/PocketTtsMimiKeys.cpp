/*
 * Works out how a streaming Mimi decoder's inputs and outputs pair up, by name and by shape.
 * discover first picks the audio output. It then records every shaped input other than "latent".
 * Finally it pairs each known state input, in stateNames() order, with an output: the output of
 * its own name when one exists, else the lowest-numbered unused output of the same shape. Errors
 * carry a kind and a message that names the input and its shape.
 */
#include "speech/tts/pockettts/PocketTtsMimiKeys.h"

#include <deque>

#include "speech/tts/pockettts/PocketTtsLayerKeys.h"

namespace VoxLattice {
namespace {

using Shape = std::vector<std::int64_t>;
const Shape kAudioShape{1, 1, 1920};

// Formats {1, 4} as "[1, 4]", and an empty shape as "[]".
std::string shapeText(const Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

}  // namespace

using DiscoveryError = PocketTtsMimiKeys::DiscoveryError;

DiscoveryError DiscoveryError::unmatchedStateInput(const std::string& name, const std::vector<std::int64_t>& shape) {
  return {Kind::unmatchedStateInput,
          "PocketTTS Mimi decoder: no output of shape " + shapeText(shape) + " for state input '" + name + "'"};
}

DiscoveryError DiscoveryError::missingAudioOutput() {
  return {Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

// The order matters: it fixes the order of stateMapping and decides which input takes the
// lower-numbered output when several inputs share a shape.
const std::vector<std::string>& PocketTtsMimiKeys::stateNames() {
  static const std::vector<std::string> names = {
      "upsample_partial", "attn0_cache",      "attn0_offset",    "attn1_cache",     "attn1_offset",
      "conv0_prev",       "conv0_first",      "convtr0_partial", "res0_conv0_prev", "res0_conv0_first",
      "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial", "res1_conv0_prev", "res1_conv0_first",
      "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial", "res2_conv0_prev", "res2_conv0_first",
      "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev", "conv_final_first"};
  return names;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ml::MLModel& model) {
  return discover(model.modelDescription());
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ml::MLModelDescription& description) {
  PocketTtsMimiKeys keys;
  bool foundAudio = false;
  // The first output of exactly [1, 1, 1920] wins. Later outputs of that shape stay free to serve
  // state inputs.
  for (const auto& output : description.outputDescriptions()) {
    if (output.multiArrayConstraint && output.multiArrayConstraint->shape == kAudioShape) {
      keys.audioOutput = output.name;
      foundAudio = true;
      break;
    }
  }
  // Thrown before any state input is examined, so a decoder without audio reports that even if its
  // states would also fail to match.
  if (!foundAudio) throw DiscoveryError::missingAudioOutput();

  for (const auto& input : description.inputDescriptions()) {
    if (input.name == "latent" || !input.multiArrayConstraint) continue;
    keys.stateShapes[input.name] = input.multiArrayConstraint->shape;
  }

  // Used as a set. Outputs that share an input's name, whatever their shape, are kept out of the
  // shape groups, so no other input can take them.
  std::map<std::string, bool> sameName;
  std::map<Shape, std::vector<std::string>> groups;
  for (const auto& output : description.outputDescriptions()) {
    if (output.name == keys.audioOutput) continue;
    if (keys.stateShapes.contains(output.name)) {
      sameName[output.name] = true;
    } else if (output.multiArrayConstraint) {
      groups[output.multiArrayConstraint->shape].push_back(output.name);
    }
  }
  std::map<Shape, std::deque<std::string>> queues;
  for (auto& [shape, names] : groups) {
    PocketTtsLayerKeys::sortByKey(names, &PocketTtsLayerKeys::trailingNumber);
    queues[shape] = std::deque<std::string>(names.begin(), names.end());
  }

  // Inputs missing from stateNames() stay in stateShapes but get no mapping. Each grouped output
  // is popped once used. Example: inputs conv0_prev, res0_conv0_prev and res0_conv1_prev are all
  // [1, 4], with outputs a1 and a2. The first two take a1 and a2, and the third throws.
  for (const std::string& name : stateNames()) {
    const auto shape = keys.stateShapes.find(name);
    if (shape == keys.stateShapes.end()) continue;
    if (sameName.contains(name)) {
      keys.stateMapping.emplace_back(name, name);
      continue;
    }
    auto queue = queues.find(shape->second);
    if (queue == queues.end() || queue->second.empty()) throw DiscoveryError::unmatchedStateInput(name, shape->second);
    keys.stateMapping.emplace_back(name, queue->second.front());
    queue->second.pop_front();
  }
  return keys;
}

}  // namespace VoxLattice
