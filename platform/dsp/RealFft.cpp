#include "platform/dsp/RealFft.h"

#include <fftw3.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>

namespace platform::dsp {

namespace {

// Plans by length, kept for the life of the process. Planning must be serialised;
// executing a plan on other arrays (fftwf_execute_dft_r2c) is thread-safe.
class PlanCache {
 public:
  fftwf_plan planFor(std::size_t size) {
    std::lock_guard lock(mutex_);
    if (auto it = plans_.find(size); it != plans_.end()) return it->second;
    float* in = fftwf_alloc_real(size);
    fftwf_complex* out = fftwf_alloc_complex(size / 2 + 1);
    fftwf_plan plan = nullptr;
    if (in != nullptr && out != nullptr) {
      // Measuring finds a faster plan for the lengths audio front ends use; very long
      // transforms are only estimated, so that a first call never stalls for seconds.
      const unsigned flags = size <= 65536 ? FFTW_MEASURE : FFTW_ESTIMATE;
      plan = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in, out, flags);
    }
    fftwf_free(in);
    fftwf_free(out);
    plans_[size] = plan;
    return plan;
  }

 private:
  std::mutex mutex_;  // guards plans_ and every call into the planner
  std::map<std::size_t, fftwf_plan> plans_;
};

PlanCache& planCache() {
  static PlanCache* cache = new PlanCache;  // never destroyed: plans outlive every user
  return *cache;
}

}  // namespace

RealFft::RealFft(std::size_t size) : size_(size) {
  if (size == 0 || size > static_cast<std::size_t>(INT_MAX / 2)) return;
  fftwf_plan plan = planCache().planFor(size);
  if (plan == nullptr) return;
  in_ = fftwf_alloc_real(size);
  out_ = reinterpret_cast<float*>(fftwf_alloc_complex(size / 2 + 1));
  if (in_ == nullptr || out_ == nullptr) return;
  plan_ = plan;
}

RealFft::~RealFft() {
  fftwf_free(in_);
  fftwf_free(out_);
}

void RealFft::forward(const float* input, float* real, float* imag) {
  if (plan_ == nullptr) return;
  std::memcpy(in_, input, size_ * sizeof(float));
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in_, reinterpret_cast<fftwf_complex*>(out_));
  const std::size_t bins = binCount();
  for (std::size_t k = 0; k < bins; ++k) {
    real[k] = out_[2 * k];
    imag[k] = out_[2 * k + 1];
  }
}

void RealFft::powerSpectrum(const float* input, float* power) {
  if (plan_ == nullptr) return;
  std::memcpy(in_, input, size_ * sizeof(float));
  powerSpectrumOfInput(power);
}

void RealFft::powerSpectrumOfInput(float* power, std::size_t stride) {
  if (plan_ == nullptr) return;
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in_, reinterpret_cast<fftwf_complex*>(out_));
  const std::size_t bins = binCount();
  const float* out = out_;
  for (std::size_t k = 0; k < bins; ++k) power[k * stride] = out[2 * k] * out[2 * k] + out[2 * k + 1] * out[2 * k + 1];
}

}  // namespace platform::dsp
