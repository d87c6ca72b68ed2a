#include "platform/ml/internal/OneDnn.h"

#include <omp.h>

namespace platform::ml::internal::onednn {

const dnnl::engine& engine() {
  static const dnnl::engine cpu(dnnl::engine::kind::cpu, 0);
  return cpu;
}

namespace {

void aloneOnThisThread() {
  if (omp_get_max_threads() != 1) omp_set_num_threads(1);
}

}  // namespace

dnnl::primitive_attr attributes() {
  aloneOnThisThread();
  dnnl::primitive_attr attr;
  // The default scratchpad belongs to the primitive: two threads running it at once
  // overwrite each other's partial results.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

void execute(const dnnl::primitive& primitive, std::size_t scratchpadBytes,
             std::unordered_map<int, dnnl::memory> args) {
  Tensor scratchpad;
  if (scratchpadBytes > 0) {
    scratchpad = Tensor::allocate(ElementType::u8, {static_cast<std::int64_t>(scratchpadBytes)});
    args.emplace(DNNL_ARG_SCRATCHPAD, dnnl::memory({{static_cast<dnnl::memory::dim>(scratchpadBytes)},
                                                    dnnl::memory::data_type::u8,
                                                    dnnl::memory::format_tag::a},
                                                   engine(), scratchpad.data));
  }
  aloneOnThisThread();
  thread_local dnnl::stream stream(engine());
  primitive.execute(stream, args);
  stream.wait();
}

namespace {

// The ISA values are sets of feature bits: a level holds every bit of the ones below it.
bool has(dnnl::cpu_isa level) {
  const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa()), bits = static_cast<unsigned>(level);
  return (isa & bits) == bits;
}

}  // namespace

bool hasAvx512() {
  static const bool yes = has(dnnl::cpu_isa::avx512_core);
  return yes;
}

bool hasVnni() {
  static const bool yes = has(dnnl::cpu_isa::avx512_core_vnni) || has(dnnl::cpu_isa::avx2_vnni);
  return yes;
}

dnnl::memory wrap(const dnnl::memory::desc& desc, const void* data) {
  return dnnl::memory(desc, engine(), const_cast<void*>(data));
}

}  // namespace platform::ml::internal::onednn
