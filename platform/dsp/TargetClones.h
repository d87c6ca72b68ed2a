#pragma once
// Loops built more than once, for several x86-64 levels, with the loader picking the one
// the processor runs:
//
//   VOXL_CLONES_V3 void scale(float* x, std::size_t n, float by);     // x86-64-v3, baseline
//   VOXL_CLONES_V4_V3 int rangeOf(const float* x, std::size_t n);    // x86-64-v4, v3, baseline
//
// Not under ThreadSanitizer: the loader runs the choosing function before the
// sanitizer's runtime is ready, and an instrumented one crashes the program at start.
// Not for results that must follow VOXL_MAX_CPU_ISA either (the loader cannot be told):
// use it only where every level gives the same bytes, or see VectorMath.h.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VOXL_CLONES_V3 __attribute__((target_clones("arch=x86-64-v3", "default")))
#define VOXL_CLONES_V4_V3 __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VOXL_CLONES_V3
#define VOXL_CLONES_V4_V3
#endif
