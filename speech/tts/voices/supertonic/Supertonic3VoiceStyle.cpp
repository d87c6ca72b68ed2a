/*
 * Reads a voice style JSON file into two three-level nested float tensors and flattens them for
 * model input. Helper readers check each key and each level of nesting, and name the failing path
 * in their std::invalid_argument message. fromJson uses them for both components, and toJson
 * writes the same layout back. load reads the file, turns decode failures into Supertonic3Error,
 * and requires the exact dims. It then flattens data in row-major order and names the style after
 * the file stem.
 */
#include "speech/tts/voices/supertonic/Supertonic3VoiceStyle.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "speech/tts/voices/supertonic/Supertonic3Constants.h"
#include "speech/tts/voices/supertonic/Supertonic3Error.h"

namespace VoxLattice {
namespace {

using nlohmann::json;

// The where text prefixes every message, for example "style_ttl.data", so a failure names its
// location in the file.
const json& member(const json& object, const char* key, const std::string& where) {
  if (!object.is_object()) throw std::invalid_argument(where + " is not an object");
  const auto found = object.find(key);
  if (found == object.end()) throw std::invalid_argument("key \"" + std::string(key) + "\" is missing in " + where);
  return *found;
}

const json& array(const json& value, const std::string& where) {
  if (!value.is_array()) throw std::invalid_argument(where + " is not an array");
  return value;
}

Supertonic3VoiceStyleData::Component component(const json& object, const std::string& where) {
  Supertonic3VoiceStyleData::Component out;
  // Each of the three nesting levels must be an array. The inner arrays may differ in length;
  // nothing here checks them against dims.
  for (const json& outer : array(member(object, "data", where), where + ".data")) {
    auto& middleList = out.data.emplace_back();
    for (const json& middle : array(outer, where + ".data")) {
      auto& innerList = middleList.emplace_back();
      for (const json& value : array(middle, where + ".data")) {
        // nlohmann treats booleans as non-numbers, so true or false is rejected here.
        if (!value.is_number()) throw std::invalid_argument(where + ".data holds a value that is not a number");
        // Read wide: a number beyond the float range has no float to become.
        const double number = value.get<double>();
        // Written as a negated comparison so that a NaN also fails the test.
        if (!(std::abs(number) <= std::numeric_limits<float>::max())) {
          throw std::invalid_argument(where + ".data holds " + value.dump() + ", outside the float range");
        }
        innerList.push_back(static_cast<float>(number));
      }
    }
  }
  for (const json& dim : array(member(object, "dims", where), where + ".dims")) {
    // Integer-only: a fractional dim such as 50.0 is refused.
    if (!dim.is_number_integer()) throw std::invalid_argument(where + ".dims holds a value that is not an integer");
    out.dims.push_back(dim.get<std::int64_t>());
  }
  const json& type = member(object, "type", where);
  if (!type.is_string()) throw std::invalid_argument(where + ".type is not a string");
  out.type = type.get<std::string>();
  return out;
}

json toJson(const Supertonic3VoiceStyleData::Component& part) {
  // nlohmann converts the nested vectors to nested arrays, giving the layout component reads back.
  return json{{"data", part.data}, {"dims", part.dims}, {"type", part.type}};
}

std::vector<float> flattened(const Supertonic3VoiceStyleData::Component& part) {
  // Room for the values the dims announce (within reason: the file is not trusted); the
  // count itself is checked when the style is used.
  std::int64_t announced = 1;
  // The cap is 16777216 values. It limits only the up-front reservation; the insert loop below
  // still grows the vector for whatever data holds.
  constexpr std::int64_t kMostReserved = 1 << 24;
  for (const std::int64_t dim : part.dims) {
    // Any non-positive dim makes the announced count 0. Once 0, it stays 0.
    if (dim <= 0 || announced == 0) {
      announced = 0;
    } else {
      // Checking against the cap before multiplying avoids overflow. [1, 50, 256] gives 1, 50,
      // then 12800.
      announced = dim > kMostReserved / announced ? kMostReserved : announced * dim;
    }
  }
  std::vector<float> values;
  values.reserve(static_cast<size_t>(announced));
  // Values are appended in nesting order, which is row-major for the dims given.
  for (const auto& middle : part.data) {
    for (const auto& inner : middle) values.insert(values.end(), inner.begin(), inner.end());
  }
  return values;
}

}  // namespace

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::fromJson(std::string_view text) {
  json parsed;
  // JSON syntax errors become std::invalid_argument, so callers handle a single exception type for
  // every decode failure.
  try {
    parsed = json::parse(text);
  } catch (const json::exception& error) {
    throw std::invalid_argument(error.what());
  }
  Supertonic3VoiceStyleData out;
  // Keys other than the two components are ignored.
  out.styleTtl = component(member(parsed, "style_ttl", "the voice style"), "style_ttl");
  out.styleDp = component(member(parsed, "style_dp", "the voice style"), "style_dp");
  return out;
}

std::string Supertonic3VoiceStyleData::toJson() const {
  // Qualified because, inside this member, an unqualified toJson would find the member itself,
  // which takes no component.
  return json{{"style_ttl", VoxLattice::toJson(styleTtl)}, {"style_dp", VoxLattice::toJson(styleDp)}}.dump();
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed open need not set errno, so 0 is replaced with ENOENT to give strerror a meaningful
    // code.
    const int code = errno != 0 ? errno : ENOENT;
    throw Supertonic3Error::voiceStyleLoadFailed(path.string(), std::strerror(code));
  }
  // The whole file is read into memory before parsing. Only bad() counts as a read failure, since
  // reaching the end sets failbit and eofbit.
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Supertonic3Error::voiceStyleLoadFailed(path.string(), "read error");

  Supertonic3VoiceStyleData data;
  try {
    data = Supertonic3VoiceStyleData::fromJson(content);
  } catch (const std::exception& error) {
    // The "decode: " prefix separates content errors from open and read errors in the message.
    throw Supertonic3Error::voiceStyleLoadFailed(path.string(), std::string("decode: ") + error.what());
  }
  using namespace Supertonic3Constants;
  const std::vector<std::int64_t> ttlShape = {1, ttlStyleTokens, ttlStyleDim};
  const std::vector<std::int64_t> dpShape = {1, dpStyleTokens, dpStyleDim};
  // Exact vector comparison, so a different rank or batch size fails as well as a different size.
  if (data.styleTtl.dims != ttlShape) {
    throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlShape, data.styleTtl.dims);
  }
  if (data.styleDp.dims != dpShape)
    throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpShape, data.styleDp.dims);

  // The stem drops the directory and the last extension: "voices/voice-a.json" is named "voice-a".
  return Supertonic3VoiceStyle{.name = path.stem().string(),
                               .ttlValues = flattened(data.styleTtl),
                               .ttlDims = data.styleTtl.dims,
                               .dpValues = flattened(data.styleDp),
                               .dpDims = data.styleDp.dims};
}

}  // namespace VoxLattice
