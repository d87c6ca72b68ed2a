#pragma once
// Errors of the streaming RNN-T decoder: a model output that is absent, or present but
// unusable (wrong element type, rank or size).
//
//   throw RnntDecoderError::missingOutput("token_id");
//   // what(): "RNNT decoder missing expected output: token_id"

#include <stdexcept>
#include <string>

namespace VoxLattice {

class RnntDecoderError : public std::runtime_error {
 public:
  enum class Kind { missingOutput, invalidOutput };

  // "RNNT decoder missing expected output: <name>".
  static RnntDecoderError missingOutput(const std::string& name);
  // "RNNT decoder received an invalid output: <name> (<detail>)".
  static RnntDecoderError invalidOutput(const std::string& name, const std::string& detail);

  Kind kind() const { return kind_; }
  // The output's name.
  const std::string& name() const { return name_; }

 private:
  RnntDecoderError(Kind kind, const std::string& message, std::string name);

  Kind kind_;
  std::string name_;
};

}  // namespace VoxLattice
