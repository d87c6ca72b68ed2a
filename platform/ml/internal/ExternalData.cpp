/*
 * Serves external tensor data straight from memory-mapped files. read parses a tensor's
 * external_data entries and checks the declared length against the dimensions. It then asks map
 * for the file, which validates the location both lexically and after resolving links, and maps
 * each location once into the files_ cache. A tensor either wraps the mapping and shares ownership
 * of it, or gets a copy when the offset is misaligned.
 */
#include "platform/ml/internal/ExternalData.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "platform/ml/MLError.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <onnx/onnx_pb.h>
#pragma GCC diagnostic pop

namespace platform::ml::internal {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void invalid(const std::string& where, const std::string& detail) {
  throw MLError::invalidModel(where, detail);
}

// Accepts only plain decimal digits filling the whole string: "4096" gives 4096, while "12ab",
// "-1" and "" fail. The 19-character cap keeps values below 10^19, inside uint64.
bool parseCount(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Whether `path` lies inside `root` (both absolute and without links or dots).
bool inside(const fs::path& path, const fs::path& root) {
  // Walks root's components with path's in step. The result is true only when path has at least
  // one component beyond root, so /m/w.bin lies inside /m but /m itself does not.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

}  // namespace

ExternalData::ExternalData(fs::path folder) : folder_(std::move(folder)) {}

std::vector<std::string> ExternalData::locations() const {
  std::vector<std::string> names;
  for (const auto& [name, mapping] : files_) names.push_back(name);
  return names;
}

const ExternalData::Mapping& ExternalData::map(const std::string& location, const std::string& where) {
  // A cached location skips all checks. The returned reference stays valid because std::map never
  // moves its entries.
  if (auto it = files_.find(location); it != files_.end()) return it->second;
  const std::string what = "external data file '" + location + "'";
  if (location.empty() || location.find('\0') != std::string::npos)
    invalid(where, "an external data location is empty");
  const fs::path relative(location);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    invalid(where, what + " is an absolute path");
  // Any ".." is refused, even one that would stay inside, such as "a/../w.bin".
  for (const auto& part : relative)
    if (part == "..") invalid(where, what + " leads out of the model folder");
  std::error_code ec;
  // Both paths are made canonical, so links are resolved and inside compares real locations. A
  // link leading out of the folder is caught below.
  const fs::path root = fs::canonical(folder_, ec);
  if (ec) invalid(where, "cannot resolve the model folder: " + ec.message());
  const fs::path resolved = fs::canonical(root / relative, ec);
  if (ec) invalid(where, what + " cannot be read: " + ec.message());
  if (resolved == root) invalid(where, what + " is not a regular file");
  if (!inside(resolved, root)) invalid(where, what + " leads out of the model folder");

  // O_NOFOLLOW refuses the open if the last component is a link at open time. fstat then checks
  // the file actually opened rather than the path.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) invalid(where, what + " cannot be opened: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    invalid(where, what + " is not a regular file");
  }
  Mapping m;
  m.size = static_cast<std::uint64_t>(st.st_size);
  // An empty file is not mapped: base stays null and size 0.
  if (m.size > 0) {
    void* p = ::mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      ::close(fd);
      invalid(where, what + " cannot be mapped: " + std::strerror(errno));
    }
    const std::uint64_t size = m.size;
    // munmap needs the length, so the deleter keeps it. Tensors wrapping the data keep the mapping
    // alive after this object is gone.
    m.base = std::shared_ptr<void>(p, [size](void* q) { ::munmap(q, size); });
  }
  ::close(fd);
  // Keyed by the string as written, so "w.bin" and "./w.bin" are mapped separately.
  return files_.emplace(location, std::move(m)).first->second;
}

Tensor ExternalData::read(const onnx::TensorProto& proto, ElementType type, std::vector<std::int64_t> dims,
                          const std::string& where) {
  const std::string what = "tensor '" + proto.name() + "'";
  if (folder_.empty()) throw MLError::unsupportedModel(where, what + " keeps its data in an external file");
  if (proto.has_raw_data() || proto.float_data_size() || proto.int32_data_size() || proto.int64_data_size() ||
      proto.double_data_size())
    invalid(where, what + " has both external and embedded data");
  std::string location;
  std::uint64_t offset = 0, length = 0;
  bool hasLocation = false, hasLength = false;
  // A repeated key overwrites the earlier one. offset defaults to 0, and checksum is accepted but
  // not checked.
  for (const auto& entry : proto.external_data()) {
    const std::string& key = entry.key();
    if (key == "location") {
      location = entry.value();
      hasLocation = true;
    } else if (key == "offset") {
      if (!parseCount(entry.value(), offset)) invalid(where, what + " has an invalid external data offset");
    } else if (key == "length") {
      if (!parseCount(entry.value(), length)) invalid(where, what + " has an invalid external data length");
      hasLength = true;
    } else if (key != "checksum") {
      invalid(where, what + " has an unknown external data key '" + key + "'");
    }
  }
  if (!hasLocation) invalid(where, what + " has external data without a location");
  std::int64_t count = 0;
  if (!checkedCount(dims, count, std::int64_t{1} << 40)) invalid(where, what + " has invalid dimensions");
  const std::uint64_t expected = static_cast<std::uint64_t>(count) * sizeOf(type);
  // length is optional, but when present it must match exactly: dims {2, 3} of float32 need 24
  // bytes, so a length of 20 fails.
  if (hasLength && length != expected)
    invalid(where, what + " has " + std::to_string(length) + " bytes of external data for " + std::to_string(count) +
                       " elements of " + nameOf(type));
  const Mapping& m = map(location, where);
  // Tested as expected > size - offset once offset <= size, so no sum can overflow: with size 100,
  // offset 90 and 24 bytes, 24 > 10 fails.
  if (offset > m.size || expected > m.size - offset)
    invalid(where,
            what + " lies outside its external data file '" + location + "' (" + std::to_string(m.size) + " bytes)");
  // Returns before touching the mapping, whose base is null for an empty file.
  if (expected == 0) return Tensor::zeros(type, std::move(dims));
  auto* data = static_cast<std::byte*>(m.base.get()) + offset;
  // mmap returns a page-aligned base, so alignment rests on the offset: float32 at offset 6 is
  // copied, while at offset 8 it is wrapped.
  if (reinterpret_cast<std::uintptr_t>(data) % sizeOf(type) == 0)
    return Tensor::wrap(type, std::move(dims), data, m.base);
  Tensor t = Tensor::allocateLoaded(type, std::move(dims));
  std::memcpy(t.data, data, expected);
  return t;
}

}  // namespace platform::ml::internal
