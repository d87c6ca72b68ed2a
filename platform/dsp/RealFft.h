#pragma once
// The forward discrete Fourier transform of real input of one length, unscaled:
// X[k] = sum_n x[n] e^(-2 pi i k n / N) for k = 0 ... N/2.
//
//   platform::dsp::RealFft fft(512);
//   fft.powerSpectrum(frame, power);   // 257 values |X[k]|^2
//
// Plans are made once per length for the whole process, under a lock (making a plan
// is the one part of the library that is not thread-safe); each object keeps its own
// aligned work arrays, so objects may run on different threads at once. One object
// serves one thread at a time.

#include <cstddef>
#include <memory>

namespace platform::dsp {

class RealFft {
 public:
  // Length 0, or one the library cannot plan, gives an object whose isValid() is false.
  explicit RealFft(std::size_t size);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  bool isValid() const { return plan_ != nullptr; }
  std::size_t size() const { return size_; }
  // Number of output bins: size/2 + 1.
  std::size_t binCount() const { return size_ / 2 + 1; }

  // `input` holds size() samples; `real` and `imag` receive binCount() values each.
  void forward(const float* input, float* real, float* imag);
  // |X[k]|^2 into binCount() values of `power`.
  void powerSpectrum(const float* input, float* power);

  // The object's own aligned input array of size() floats: fill it and call
  // powerSpectrumOfInput() to skip the copy of powerSpectrum(). Its contents are
  // unspecified afterwards.
  float* inputBuffer() { return in_; }
  // `stride` spaces the output values (power[k * stride]), to interleave several frames.
  void powerSpectrumOfInput(float* power, std::size_t stride = 1);

 private:
  std::size_t size_;
  void* plan_ = nullptr;  // shared, owned by the process-wide plan cache
  float* in_ = nullptr;
  float* out_ = nullptr;  // interleaved complex: re, im, re, im ...
};

}  // namespace platform::dsp
