#pragma once
// What the products on oneDNN share: the CPU engine, primitive attributes with a
// scratchpad per call, and running a primitive on the calling thread's OpenMP team held
// to the prediction's thread count.
//
//   dnnl::primitive_attr attr = onednn::attributes();
//   onednn::setThreads(context.threads);  // before creating a primitive for that count
//   onednn::execute(context, product, scratchpadBytes, {{DNNL_ARG_SRC, src}, ...});

#include <cstddef>
#include <unordered_map>

#include "platform/ml/internal/Graph.h"

#include <oneapi/dnnl/dnnl.hpp>

namespace platform::ml::internal::onednn {

const dnnl::engine& engine();

// Attributes every prepared primitive is created with: the scratchpad is the caller's
// (one per call), so one primitive may run on several threads at once.
dnnl::primitive_attr attributes();

// Caps the calling thread's OpenMP team; oneDNN sizes its work split by it both when a
// primitive is created and when it runs.
void setThreads(int threads);

// Runs `primitive` with a scratchpad of `scratchpadBytes` allocated for this call.
void execute(RunContext& context, const dnnl::primitive& primitive, std::size_t scratchpadBytes,
             std::unordered_map<int, dnnl::memory> args);

// What the CPU gives oneDNN (after ONEDNN_MAX_CPU_ISA): AVX-512, and 8-bit dot products
// (VNNI) that sum u8 x s8 pairs in 32 bits.
bool hasAvx512();
bool hasVnni();

// A memory object over existing data (oneDNN never writes through read-only inputs).
dnnl::memory wrap(const dnnl::memory::desc& desc, const void* data);

}  // namespace platform::ml::internal::onednn
