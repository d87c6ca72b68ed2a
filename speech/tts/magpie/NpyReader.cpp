/*
 * Parses NumPy .npy bytes into a row-major float array. It checks the magic bytes and the version,
 * then reads the header length: 2 bytes for version 1, and 4 bytes for versions 2 and 3. The
 * header's descr, fortran_order and shape are found by substring scans of the header text, not by
 * a dictionary parser. The element count is then checked against the payload size, and each
 * element is converted to float. read loads the whole file through readMagpieFile and passes the
 * filename to parse as the label, and parse rethrows every internal HeaderError as
 * MagpieError::invalidNpyFile.
 */
#include "speech/tts/magpie/NpyReader.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/ml/MLMultiArrayDataType.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/internal/MagpieFileBytes.h"

namespace VoxLattice {
namespace {

// Formats a shape for error messages, so {2, 3} becomes "[2, 3]" and an empty shape becomes "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += "]";
  return out;
}

// Carries a header parse failure out of the helpers below; parse catches it and adds the file
// label to the reason.
struct HeaderError {
  std::string reason;
};

// Finds the single-quoted key, then returns the text between the next two single quotes, so
// "'descr': '<f4'" gives "<f4". A header that quotes its keys with double quotes fails here as a
// missing key.
std::string extractString(std::string_view header, const std::string& key) {
  const std::string quoted = "'" + key + "'";
  const size_t at = header.find(quoted);
  if (at == std::string_view::npos) throw HeaderError{"missing header key '" + key + "'"};
  const size_t open = header.find('\'', at + quoted.size());
  if (open == std::string_view::npos) throw HeaderError{"missing value for '" + key + "'"};
  const size_t close = header.find('\'', open + 1);
  if (close == std::string_view::npos) throw HeaderError{"unterminated value for '" + key + "'"};
  return std::string(header.substr(open + 1, close - open - 1));
}

// Searches the text after the key for both "True" and "False". Whichever occurs first decides the
// value, and it throws only when neither word appears anywhere after the key.
bool extractBool(std::string_view header, const std::string& key) {
  const std::string quoted = "'" + key + "'";
  const size_t at = header.find(quoted);
  if (at == std::string_view::npos) throw HeaderError{"missing header key '" + key + "'"};
  const std::string_view rest = header.substr(at + quoted.size());
  const size_t isTrue = rest.find("True");
  const size_t isFalse = rest.find("False");
  if (isTrue != std::string_view::npos && isFalse != std::string_view::npos) return isTrue < isFalse;
  if (isTrue != std::string_view::npos) return true;
  if (isFalse != std::string_view::npos) return false;
  throw HeaderError{"missing bool value for '" + key + "'"};
}

// Splits the text between the first '(' and the next ')' on commas. Each piece is trimmed of
// spaces and tabs, and a leading '+' is dropped. A piece is kept only if from_chars consumes all
// of it, which includes a leading '-'. So "(3,)" gives [3], and "(3, 4L)" also gives [3] because
// "4L" is skipped without an error.
std::vector<std::int64_t> extractShape(std::string_view header) {
  const size_t at = header.find("'shape'");
  if (at == std::string_view::npos) throw HeaderError{"missing 'shape' key"};
  // Adding 7 moves past the seven characters of "'shape'".
  const size_t open = header.find('(', at + 7);
  if (open == std::string_view::npos) throw HeaderError{"missing '(' in shape"};
  const size_t close = header.find(')', open + 1);
  if (close == std::string_view::npos) throw HeaderError{"missing ')' in shape"};
  const std::string_view inside = header.substr(open + 1, close - open - 1);
  std::vector<std::int64_t> shape;
  size_t start = 0;
  // The loop runs while start is at most the size, so the piece after the last comma is still
  // visited. Setting start = comma + 1 at the end of the text then ends the loop.
  while (start <= inside.size()) {
    size_t comma = inside.find(',', start);
    if (comma == std::string_view::npos) comma = inside.size();
    std::string_view piece = inside.substr(start, comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) {
      std::string_view digits = piece;
      if (digits.front() == '+') digits.remove_prefix(1);
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) shape.push_back(value);
    }
    start = comma + 1;
  }
  // "()" yields no dimensions, so a zero-dimensional (scalar) array is refused here rather than
  // treated as one element.
  if (shape.empty()) throw HeaderError{"could not parse shape '" + std::string(inside) + "'"};
  return shape;
}

// Builds a value from `bytes` bytes starting at `at`, lowest byte first. Callers ask for 2 or 4
// bytes only after confirming that at least 10 or 12 bytes exist.
std::uint32_t littleEndian(std::string_view data, size_t at, size_t bytes) {
  std::uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
  return value;
}

}  // namespace

// Passes only when the rank and every dimension match exactly.
void NpyReader::Array::assertShape(const std::vector<std::int64_t>& expected, const std::string& label) const {
  if (shape == expected) return;
  throw MagpieError::invalidNpyFile(label, "expected shape " + shapeText(expected) + ", got " + shapeText(shape));
}

NpyReader::Array NpyReader::read(const std::filesystem::path& file) {
  return parse(internal::readMagpieFile(file), file.filename().string());
}

// The fail lambda builds the MagpieError for a reason without throwing; each check below throws
// what it returns.
NpyReader::Array NpyReader::parse(std::string_view data, const std::string& label) {
  auto fail = [&](const std::string& reason) { return MagpieError::invalidNpyFile(label, reason); };
  // Ten bytes is the shortest preamble: 6 magic bytes, 2 version bytes and a 2-byte header length.
  if (data.size() < 10) throw fail("file too small");
  static constexpr unsigned char magic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  for (size_t i = 0; i < 6; ++i) {
    if (static_cast<unsigned char>(data[i]) != magic[i]) throw fail("bad magic byte " + std::to_string(i));
  }
  const int major = static_cast<unsigned char>(data[6]);
  const int minor = static_cast<unsigned char>(data[7]);
  size_t headerStart = 0;
  size_t headerLength = 0;
  // Versions 2 and 3 use the same 4-byte length at offset 8, so their header starts at 12 instead
  // of 10.
  if (major == 2 || major == 3) {
    if (data.size() < 12) throw fail("truncated v2 header");
    headerLength = littleEndian(data, 8, 4);
    headerStart = 12;
  } else if (major == 1) {
    headerLength = littleEndian(data, 8, 2);
    headerStart = 10;
  } else {
    throw fail("unsupported NPY version " + std::to_string(major) + "." + std::to_string(minor));
  }
  // The check is written as a subtraction, so a declared length near 0xFFFFFFFF cannot wrap a sum.
  // data.size() is at least headerStart here because of the size checks above.
  if (data.size() - headerStart < headerLength) throw fail("header out of range");
  const std::string_view header = data.substr(headerStart, headerLength);
  for (const char c : header) {
    if (static_cast<unsigned char>(c) > 0x7F) throw fail("non-ASCII header");
  }

  Array array;
  std::string descr;
  bool fortran = false;
  // The order of extraction sets which error is reported first. For example, an unparsable shape
  // is reported before an unsupported dtype, because dtype is only judged after this block.
  try {
    descr = extractString(header, "descr");
    fortran = extractBool(header, "fortran_order");
    array.shape = extractShape(header);
  } catch (const HeaderError& error) {
    throw fail(error.reason);
  }
  // The accepted byte-order prefixes are '<', '|' and '=', and all three are read as
  // little-endian. '>' and every other type code fall through to "unsupported dtype".
  if (descr.size() == 3 && (descr[0] == '<' || descr[0] == '|' || descr[0] == '=') && descr.substr(1) == "f2") {
    array.dtype = DType::float16;
  } else if (descr.size() == 3 && (descr[0] == '<' || descr[0] == '|' || descr[0] == '=') && descr.substr(1) == "f4") {
    array.dtype = DType::float32;
  } else if (descr.size() == 3 && (descr[0] == '<' || descr[0] == '|' || descr[0] == '=') && descr.substr(1) == "i4") {
    array.dtype = DType::int32;
  } else {
    throw fail("unsupported dtype '" + descr + "'");
  }
  if (fortran) throw fail("Fortran-order arrays are not supported");

  // The element count and byte size, refusing negative dimensions and overflow.
  std::int64_t count = 1;
  // A zero dimension skips the division test and makes count 0 from then on. A negative value from
  // from_chars is refused before it can flip the sign of count.
  for (const std::int64_t dim : array.shape) {
    if (dim < 0) throw fail("negative dimension " + std::to_string(dim) + " in shape " + shapeText(array.shape));
    // The product is checked before it is formed. For shape [4294967296, 4294967296], count is
    // 2^32 after the first dimension, which is more than max/2^32 (about 2^31), so the shape is
    // refused.
    if (dim != 0 && count > std::numeric_limits<std::int64_t>::max() / dim) {
      throw fail("shape " + shapeText(array.shape) + " has more elements than a 64-bit count holds");
    }
    count *= dim;
  }
  const int width = bytesPerElement(array.dtype);
  // With width 4, a count of 2^62 exceeds max/4 (about 2^61), so the byte size would overflow.
  if (count > std::numeric_limits<std::int64_t>::max() / width) {
    throw fail("shape " + shapeText(array.shape) + " has more bytes than a 64-bit size holds");
  }
  const std::int64_t expectedBytes = count * width;
  const size_t payloadStart = headerStart + headerLength;
  const auto available = static_cast<std::int64_t>(data.size() - payloadStart);
  // The payload must match the size exactly, so trailing bytes are refused as well as missing
  // ones.
  if (available != expectedBytes) {
    throw fail("payload size mismatch (expected " + std::to_string(expectedBytes) + ", file has " +
               std::to_string(available) + ")");
  }

  const char* payload = data.data() + payloadStart;
  const auto n = static_cast<size_t>(count);
  array.data.resize(n);
  switch (array.dtype) {
    case DType::float32:
      // float32 elements are copied byte for byte, so the host's float layout must equal the
      // file's little-endian IEEE layout. The n > 0 guard skips memcpy for empty arrays.
      if (n > 0) std::memcpy(array.data.data(), payload, n * 4);
      break;
    case DType::float16:
      // The payload starts wherever the header ends and can be misaligned, so each element is read
      // through memcpy instead of a typed pointer.
      for (size_t i = 0; i < n; ++i) {
        std::uint16_t bits = 0;
        std::memcpy(&bits, payload + 2 * i, 2);
        array.data[i] = platform::ml::float16ToFloat(bits);
      }
      break;
    case DType::int32:
      for (size_t i = 0; i < n; ++i) {
        std::int32_t value = 0;
        std::memcpy(&value, payload + 4 * i, 4);
        // Integers convert exactly only up to a magnitude of 2^24; larger values are rounded to
        // the nearest float.
        array.data[i] = static_cast<float>(value);
      }
      break;
  }
  return array;
}

}  // namespace VoxLattice
