/*
 * Sends every vector-math call through a table of function pointers chosen by CPU level. The level
 * is detected on first use, in a function-local static that also reads VOXL_MAX_CPU_ISA once. The
 * table pointer is an atomic that useCpuLevel can swap. rowTimesMatrix alone may bypass the table
 * for sgemv.
 */
#include "platform/dsp/VectorMath.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/dsp/Blas.h"
#include "platform/dsp/internal/VectorMathTable.h"

namespace platform::dsp {

namespace {

using internal::VectorMathTable;

const VectorMathTable& tableFor(CpuLevel level) {
  // Every enumerator is listed and there is no default; any other value falls through to the
  // baseline table.
  switch (level) {
    case CpuLevel::avx512: return internal::vectorMathAvx512();
    case CpuLevel::avx2: return internal::vectorMathAvx2();
    case CpuLevel::baseline: break;
  }
  return internal::vectorMathBaseline();
}

CpuLevel detectCpuLevel() {
#if defined(__x86_64__) && defined(VOXL_VECTOR_MATH_LEVELS)
  // Fills in the CPU data that __builtin_cpu_supports reads, in case this runs before the
  // library's own constructors.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2"))
    return CpuLevel::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("movbe"))
    return CpuLevel::avx2;
#endif
  // Reached when a level's feature list is incomplete, or when the checks are compiled out (not
  // x86-64, or no VOXL_VECTOR_MATH_LEVELS).
  return CpuLevel::baseline;
}

// VOXL_MAX_CPU_ISA: AVX2 or AVX512 (any case); anything else leaves the level alone.
CpuLevel cappedLevel(CpuLevel supported) {
  const char* value = std::getenv("VOXL_MAX_CPU_ISA");
  if (!value) return supported;
  std::string cap(value);
  // ASCII upper-casing, so "avx2" and "Avx2" both match.
  for (auto& c : cap) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  CpuLevel limit = supported;
  if (cap == "AVX2") limit = CpuLevel::avx2;
  else if (cap == "AVX512") limit = CpuLevel::avx512;
  // The cap only lowers: with AVX-512 support and "avx2" the result is avx2; with AVX2 support and
  // "AVX512" the limit is above support, so avx2 stays; an unrecognised value leaves limit equal
  // to supported.
  return static_cast<int>(limit) < static_cast<int>(supported) ? limit : supported;
}

// Members are initialised in declaration order, which this needs: level reads supported, and table
// reads level.
struct Active {
  CpuLevel supported = detectCpuLevel();
  std::atomic<CpuLevel> level{cappedLevel(supported)};
  std::atomic<const VectorMathTable*> table{&tableFor(level.load())};
};

Active& active() {
  // Built on the first call from any thread, so detection and the environment read happen once.
  static Active state;
  return state;
}

const VectorMathTable& table() { return *active().table.load(std::memory_order_relaxed); }

}  // namespace

const char* nameOf(CpuLevel level) {
  switch (level) {
    case CpuLevel::avx512: return "AVX512";
    case CpuLevel::avx2: return "AVX2";
    case CpuLevel::baseline: break;
  }
  return "baseline";
}

CpuLevel supportedCpuLevel() { return active().supported; }
CpuLevel activeCpuLevel() { return active().level.load(); }

CpuLevel useCpuLevel(CpuLevel level) {
  Active& state = active();
  // Capped at the detected support, not at VOXL_MAX_CPU_ISA, so tests can run levels above the
  // environment cap.
  if (static_cast<int>(level) > static_cast<int>(state.supported)) level = state.supported;
  state.table.store(&tableFor(level));
  // The previous level is returned, so callers such as atEveryLevel can put it back.
  return state.level.exchange(level);
}

void exp(const float* in, float* out, std::size_t n) { table().unary[internal::kExp](in, out, n); }
void sigmoid(const float* in, float* out, std::size_t n) { table().unary[internal::kSigmoid](in, out, n); }
void tanh(const float* in, float* out, std::size_t n) { table().unary[internal::kTanh](in, out, n); }
void erf(const float* in, float* out, std::size_t n) { table().unary[internal::kErf](in, out, n); }
void swish(const float* in, float* out, std::size_t n) { table().unary[internal::kSwish](in, out, n); }
void relu(const float* in, float* out, std::size_t n) { table().unary[internal::kRelu](in, out, n); }
void gelu(const float* in, float* out, std::size_t n) { table().unary[internal::kGelu](in, out, n); }
void geluTanh(const float* in, float* out, std::size_t n) { table().unary[internal::kGeluTanh](in, out, n); }

void binary(BinaryOp op, const float* a, const float* b, float* out, std::size_t n) {
  table().binary(static_cast<int>(op), a, b, out, n);
}
void binaryScalar(BinaryOp op, const float* a, float b, bool bFirst, float* out, std::size_t n) {
  table().binaryScalar(static_cast<int>(op), a, b, bFirst, out, n);
}
void softmaxRows(const float* in, float* out, std::size_t rows, std::size_t n, bool logarithm) {
  table().softmaxRows(in, out, rows, n, logarithm);
}
void layerNormRows(const LayerNormRows& job, std::size_t rows, std::size_t n) { table().layerNormRows(job, rows, n); }
void floatToHalf(const float* in, std::uint16_t* out, std::size_t n) { table().floatToHalf(in, out, n); }
void halfToFloat(const std::uint16_t* in, float* out, std::size_t n) { table().halfToFloat(in, out, n); }
void rowTimesMatrix(const float* x, const float* w, std::size_t k, std::size_t n, std::size_t ldw, float* y,
                    bool accumulate) {
  // Weights that fit the L2 cache are likely still there from the last call, and OpenBLAS
  // (accumulating in registers) is faster on cached weights; streaming pays from memory.
  constexpr std::size_t kCachedBytes = std::size_t{512} << 10;
  // The 512 KiB bound: 64 rows 512 floats apart (128 KiB) go to sgemv, while 301 or 512 such rows
  // (about 602 KiB, 1 MiB) use the table's streaming loop; k = 0 always uses the table.
  if (k * ldw * sizeof(float) <= kCachedBytes && k > 0) {
    // Transposed, x acts as the vector, giving y = Wᵀx; beta 1 adds to y's old values and beta 0
    // discards them.
    sgemv(Transpose::yes, k, n, 1.0f, w, ldw, x, accumulate ? 1.0f : 0.0f, y);
    return;
  }
  table().rowTimesMatrix(x, w, k, n, ldw, y, accumulate);
}

}  // namespace platform::dsp
