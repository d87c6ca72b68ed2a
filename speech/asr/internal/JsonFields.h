#pragma once
// Strict readers for the JSON form of the recognition types: a required key must be present
// and non-null, a number must be a JSON number (not a boolean or a string), an integer must
// be a JSON integer that fits. Failures are the JSON library's own errors, so callers see one
// kind of decoding error. Works for nlohmann::json and nlohmann::ordered_json alike.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace VoxLattice::internal {

// The value of a required key; throws out_of_range (403) when the key is missing.
template <class Json>
const Json& requiredField(const Json& object, const char* key) {
  return object.at(key);
}

// The value of an optional key, or nullptr when the key is missing or null.
template <class Json>
const Json* optionalField(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class Json>
double readNumber(const Json& value) {
  if (!value.is_number()) {
    throw Json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
  }
  return value.template get<double>();
}

template <class Json>
int readInteger(const Json& value) {
  if (!value.is_number_integer()) {
    throw Json::type_error::create(302, std::string("type must be integer, but is ") + value.type_name(), &value);
  }
  const bool fits =
      value.is_number_unsigned()
          ? value.template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
          : value.template get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                value.template get<std::int64_t>() <= std::numeric_limits<int>::max();
  if (!fits) throw Json::out_of_range::create(406, "integer out of range: " + value.dump(), &value);
  return value.template get<int>();
}

template <class Json>
std::string readString(const Json& value) {
  return value.template get<std::string>();  // type_error (302) for any other type
}

}  // namespace VoxLattice::internal
