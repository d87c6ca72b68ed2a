// The vector math loops built for one CPU level (compile options in CMakeLists.txt).

#include "platform/dsp/internal/VectorMathTable.h"

#define VECTOR_MATH_LEVEL Avx2
#include "platform/dsp/internal/VectorMathLoops.inc"
