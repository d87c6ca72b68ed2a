/*
 * Converts TokenTiming to and from both nlohmann::json and nlohmann::ordered_json through shared
 * templates. encode writes the five fields as one object; decode reads each one as a required
 * field through the internal readers.
 */
#include "speech/asr/TokenTiming.h"

#include "speech/asr/internal/JsonFields.h"

namespace VoxLattice {
namespace {

template <class Json>
void encode(Json& json, const TokenTiming& timing) {
  json = Json::object();
  json["token"] = timing.token;
  json["tokenId"] = timing.tokenId;
  json["startTime"] = timing.startTime;
  json["endTime"] = timing.endTime;
  json["confidence"] = timing.confidence;
}

template <class Json>
void decode(const Json& json, TokenTiming& timing) {
  using namespace internal;
  // Fields are read into a local and moved in at the end, so if any read throws, the target keeps
  // its old value.
  TokenTiming result;
  result.token = readString(requiredField(json, "token"));
  result.tokenId = readInteger(requiredField(json, "tokenId"));
  result.startTime = readNumber(requiredField(json, "startTime"));
  result.endTime = readNumber(requiredField(json, "endTime"));
  // Read as a generic number, then narrowed to the field's float.
  result.confidence = static_cast<float>(readNumber(requiredField(json, "confidence")));
  timing = std::move(result);
}

}  // namespace

void to_json(nlohmann::json& json, const TokenTiming& timing) { encode(json, timing); }
void to_json(nlohmann::ordered_json& json, const TokenTiming& timing) { encode(json, timing); }
void from_json(const nlohmann::json& json, TokenTiming& timing) { decode(json, timing); }
void from_json(const nlohmann::ordered_json& json, TokenTiming& timing) { decode(json, timing); }

}  // namespace VoxLattice
