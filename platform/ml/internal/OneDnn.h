#pragma once
// What the products on oneDNN share: the CPU engine, primitive attributes with a
// scratchpad per call, and running a primitive on the calling thread alone. A product
// worth several threads is cut into blocks that run on the model's WorkerPool, each a
// single-threaded primitive: an OpenMP team beside the pool would spin on the cores
// the pool's workers need.
//
//   dnnl::primitive_attr attr = onednn::attributes();  // also holds this thread to itself
//   onednn::execute(product, scratchpadBytes, {{DNNL_ARG_SRC, src}, ...});

#include <cstddef>
#include <unordered_map>

#include "platform/ml/internal/Tensor.h"

#include <oneapi/dnnl/dnnl.hpp>

namespace platform::ml::internal::onednn {

const dnnl::engine& engine();

// Attributes every prepared primitive is created with: the scratchpad is the caller's
// (one per call), so one primitive may run on several threads at once. Also sets the
// calling thread's OpenMP team to that thread alone, as oneDNN sizes a primitive's work
// split by it when it is made.
dnnl::primitive_attr attributes();

// Runs `primitive` on the calling thread alone (its OpenMP team set to one thread)
// with a scratchpad of `scratchpadBytes` allocated for this call.
void execute(const dnnl::primitive& primitive, std::size_t scratchpadBytes, std::unordered_map<int, dnnl::memory> args);

// What the CPU gives oneDNN (after ONEDNN_MAX_CPU_ISA): AVX-512, and 8-bit dot products
// (VNNI) that sum u8 x s8 pairs in 32 bits.
bool hasAvx512();
bool hasVnni();

// A memory object over existing data (oneDNN never writes through read-only inputs).
dnnl::memory wrap(const dnnl::memory::desc& desc, const void* data);

}  // namespace platform::ml::internal::onednn
