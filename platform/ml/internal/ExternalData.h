#pragma once
// Tensor data kept in files beside the graph (`location`, `offset`, `length` in a
// tensor's external_data): each file is memory-mapped read-only once, every tensor is
// bounds-checked against the file's real size, and a location must name a regular
// file inside the model folder (no absolute path, no "..", no link leading out).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/internal/Tensor.h"

namespace onnx {
class TensorProto;
}

namespace platform::ml::internal {

class ExternalData {
 public:
  // `folder` is the model folder; empty: external data is refused.
  explicit ExternalData(std::filesystem::path folder);

  // The data of a tensor whose proto says it is external: a view of the mapped file
  // (or a copy when the offset does not suit the element type's alignment). Throws
  // MLError::invalidModel or unsupportedModel.
  Tensor read(const onnx::TensorProto& proto, ElementType type, std::vector<std::int64_t> dims,
              const std::string& where);

  // The locations read so far, as written in the graph.
  std::vector<std::string> locations() const;

 private:
  struct Mapping {
    std::shared_ptr<void> base;  // unmaps when the last tensor over it goes
    std::uint64_t size = 0;
  };
  const Mapping& map(const std::string& location, const std::string& where);

  std::filesystem::path folder_;
  std::map<std::string, Mapping> files_;
};

}  // namespace platform::ml::internal
