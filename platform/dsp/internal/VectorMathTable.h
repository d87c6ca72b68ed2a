#pragma once
// The loops behind VectorMath.h, built once per CPU level (VectorMathLoops.inc, included
// by VectorMathAvx512.cpp, VectorMathAvx2.cpp and VectorMathBaseline.cpp, each compiled
// for its level). VectorMath.cpp picks one table.

#include <cstddef>
#include <cstdint>

#include "platform/dsp/VectorMath.h"

namespace platform::dsp::internal {

struct VectorMathTable {
  void (*unary[8])(const float*, float*, std::size_t);  // by UnaryFunction
  void (*binary)(int op, const float* a, const float* b, float* out, std::size_t n);
  void (*binaryScalar)(int op, const float* a, float b, bool bFirst, float* out, std::size_t n);
  void (*softmaxRows)(const float* in, float* out, std::size_t rows, std::size_t n, bool logarithm);
  void (*layerNormRows)(const LayerNormRows& job, std::size_t rows, std::size_t n);
  void (*floatToHalf)(const float* in, std::uint16_t* out, std::size_t n);
  void (*halfToFloat)(const std::uint16_t* in, float* out, std::size_t n);
  void (*rowTimesMatrix)(const float* x, const float* w, std::size_t k, std::size_t n, std::size_t ldw, float* y,
                         bool accumulate);
};

enum UnaryFunction { kExp, kSigmoid, kTanh, kErf, kSwish, kRelu, kGelu, kGeluTanh };

const VectorMathTable& vectorMathAvx512();
const VectorMathTable& vectorMathAvx2();
const VectorMathTable& vectorMathBaseline();

}  // namespace platform::dsp::internal
