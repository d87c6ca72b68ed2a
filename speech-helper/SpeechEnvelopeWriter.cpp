#include "speech-helper/SpeechEnvelopeWriter.h"

#include <nlohmann/json.hpp>

#include "platform/jsonlines/JsonLineEmitter.h"

namespace QuorvalenSpeechHelper {

std::string SpeechEnvelopeWriter::encode(const SpeechEnvelope& envelope) {
  return platform::concurrency::JsonLineEmitter::serialize(nlohmann::ordered_json(envelope));
}

bool SpeechEnvelopeWriter::write(const SpeechEnvelope& envelope) {
  std::lock_guard guard(lock_);
  std::string line = encode(envelope);
  if (line.empty()) return false;
  line += '\n';
  // A front end that stopped reading is not this request's failure; the line is lost either way.
  platform::concurrency::writeFully(fd_, line);
  return true;
}

}  // namespace QuorvalenSpeechHelper
