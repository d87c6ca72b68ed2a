// DFT and STFT (operator set 17). Real forward transforms run on FFTW through
// platform/dsp's RealFft; complex input and inverse transforms are summed directly in
// double (their sizes in speech graphs are small).

#include <cmath>

#include "platform/dsp/RealFft.h"
#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

// One transform of `length` points: `re`/`im` hold the input (im empty: real input,
// zero-padded or cut to `length`), the result goes to `outRe`/`outIm` (bins values).
void transform(const Node& node, std::vector<double>& re, std::vector<double>& im, std::int64_t length, bool inverse,
               std::int64_t bins, double* outRe, double* outIm) {
  // Resizing pads with zeros or cuts the signal to `length`. An empty `im` marks real input and
  // stays empty.
  re.resize(static_cast<std::size_t>(length), 0.0);
  const bool real = im.empty();
  if (!real) im.resize(static_cast<std::size_t>(length), 0.0);
  if (real && !inverse) {
    // The FFT path computes in float. When RealFft reports an invalid size, the direct sum below
    // is used instead.
    dsp::RealFft fft(static_cast<std::size_t>(length));
    if (fft.isValid()) {
      std::vector<float> in(re.begin(), re.end()), r(fft.binCount()), i(fft.binCount());
      fft.forward(in.data(), r.data(), i.data());
      for (std::int64_t k = 0; k < bins; ++k) {
        // Bins past the middle mirror the first half (conjugate symmetry of real input).
        const bool mirrored = k >= static_cast<std::int64_t>(fft.binCount());
        // From binCount on, bin k reads bin length - k with its imaginary part negated, so
        // two-sided output can be built from a real FFT.
        const auto at = static_cast<std::size_t>(mirrored ? length - k : k);
        outRe[k] = r[at];
        outIm[k] = mirrored ? -i[at] : i[at];
      }
      return;
    }
  }
  // The direct sum costs length * bins cosine and sine pairs, so its size is limited.
  if (length > (std::int64_t{1} << 16)) fail(node, "direct transforms are limited to 65536 points");
  const double sign = inverse ? 1.0 : -1.0;
  for (std::int64_t k = 0; k < bins; ++k) {
    double sr = 0, si = 0;
    for (std::int64_t n = 0; n < length; ++n) {
      // Reducing k * n modulo length keeps the angle within one turn. Example: length 4, k 3, n 3
      // gives 9 % 4 = 1, an angle of -π/2 forward. Forward uses sign -1; inverse uses +1 and
      // divides the sums by length.
      const double angle = sign * 2.0 * M_PI * static_cast<double>((k * n) % length) / static_cast<double>(length);
      const double c = std::cos(angle), s = std::sin(angle);
      const double xr = re[static_cast<std::size_t>(n)], xi = real ? 0.0 : im[static_cast<std::size_t>(n)];
      sr += xr * c - xi * s;
      si += xr * s + xi * c;
    }
    outRe[k] = inverse ? sr / static_cast<double>(length) : sr;
    outIm[k] = inverse ? si / static_cast<double>(length) : si;
  }
}

std::int64_t scalarInput(const Node& node, Inputs in, std::size_t index, const char* what) {
  const Tensor& t = *in[index];
  // The tensor may have any rank as long as it holds exactly one non-floating value.
  if (t.count != 1 || isFloating(t.type)) fail(node, std::string(what) + " must be one integer");
  return t.intAt(0);
}

}  // namespace

void kernelDFT(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  if (!isFloating(x.type)) fail(node, "input must be float");
  // The input is [batch, signal dimensions…, components]: 1 for real, 2 for complex. The axis may
  // name any dimension except the batch and the components.
  if (x.rank() < 3 || (x.shape.back() != 1 && x.shape.back() != 2))
    fail(node, "input must be [batch, ..., 1 or 2] (real or complex)");
  const std::int64_t rank = x.rank();
  const std::int64_t axis = node.attrInt("axis", 1);
  if (axis < 1 || axis > rank - 2) fail(node, "axis must name a signal dimension");
  const bool inverse = node.attrInt("inverse", 0) != 0, onesided = node.attrInt("onesided", 0) != 0;
  const auto a = static_cast<std::size_t>(axis);
  const std::int64_t signal = x.shape[a];
  std::int64_t length = signal;
  // An empty dft_length input leaves the length at the signal's size. The length must be in [1,
  // 2^24].
  if (hasInput(in, 1) && in[1]->count > 0) length = scalarInput(node, in, 1, "dft_length");
  if (length < 1 || length > (std::int64_t{1} << 24)) fail(node, "dft_length must be positive");
  if (onesided && inverse) fail(node, "an inverse transform cannot be one-sided");
  // Example: length 400 one-sided gives 400 / 2 + 1 = 201 bins. The output keeps the input's
  // element type and always has 2 components.
  const std::int64_t bins = onesided ? length / 2 + 1 : length;
  std::vector<std::int64_t> shape = x.shape;
  shape[a] = bins;
  shape.back() = 2;
  Tensor y = Tensor::allocate(x.type, shape);
  const bool complexIn = x.shape.back() == 2;
  const std::int64_t outer = product(x.shape, 0, a), inner = product(x.shape, a + 1, x.shape.size() - 1);
  const std::int64_t comps = x.shape.back();
  std::vector<double> re, im, oRe(static_cast<std::size_t>(bins)), oIm(static_cast<std::size_t>(bins));
  for (std::int64_t o = 0; o < outer; ++o)
    for (std::int64_t i = 0; i < inner; ++i) {
      // At most `length` samples are read, and transform pads shorter signals with zeros. Elements
      // are addressed as ((o * signal + n) * inner + i) * comps, with the signal axis between
      // outer and inner.
      re.assign(static_cast<std::size_t>(std::min(signal, length)), 0.0);
      im.clear();
      if (complexIn) im.assign(re.size(), 0.0);
      for (std::size_t n = 0; n < re.size(); ++n) {
        const std::int64_t at = ((o * signal + static_cast<std::int64_t>(n)) * inner + i) * comps;
        re[n] = loadAsDouble(x.data, x.type, at);
        if (complexIn) im[n] = loadAsDouble(x.data, x.type, at + 1);
      }
      transform(node, re, im, length, inverse, bins, oRe.data(), oIm.data());
      for (std::int64_t k = 0; k < bins; ++k) {
        const std::int64_t at = ((o * bins + k) * inner + i) * 2;
        storeFromDouble(y.data, y.type, at, oRe[static_cast<std::size_t>(k)]);
        storeFromDouble(y.data, y.type, at + 1, oIm[static_cast<std::size_t>(k)]);
      }
    }
  out[0] = std::move(y);
}

// Frames of frame_length samples every frame_step, each times the window, transformed:
// output [batch, frames, bins, 2].
void kernelSTFT(const Node& node, Inputs in, Outputs& out, RunContext&) {
  // The signal is [batch, length, 1 or 2]. frame_length defaults to the window's size, and a
  // window given with frame_length must hold exactly that many values. With neither input, the
  // frame length is 0 and the node fails below.
  const Tensor& x = input(node, in, 0);
  if (!isFloating(x.type)) fail(node, "signal must be float");
  if (x.rank() != 3 || (x.shape[2] != 1 && x.shape[2] != 2)) fail(node, "signal must be [batch, length, 1 or 2]");
  const std::int64_t step = scalarInput(node, in, 1, "frame_step");
  const Tensor* window = hasInput(in, 2) ? in[2] : nullptr;
  std::int64_t frameLength = window ? window->count : 0;
  if (hasInput(in, 3)) frameLength = scalarInput(node, in, 3, "frame_length");
  if (window && (window->rank() != 1 || window->count != frameLength))
    fail(node, "the window must hold frame_length values");
  const std::int64_t batch = x.shape[0], length = x.shape[1], comps = x.shape[2];
  if (step < 1 || frameLength < 1 || frameLength > length) fail(node, "invalid frame_step or frame_length");
  const bool complexIn = comps == 2;
  // One-sided output is the default, but complex input always gets every bin.
  const bool onesided = node.attrInt("onesided", 1) != 0 && !complexIn;
  // Example: length 16000, frameLength 400 and step 160 give 15600 / 160 + 1 = 98 frames, each
  // with 201 one-sided bins.
  const std::int64_t frames = (length - frameLength) / step + 1;
  const std::int64_t bins = onesided ? frameLength / 2 + 1 : frameLength;
  Tensor y = Tensor::allocate(x.type, {batch, frames, bins, 2});
  std::vector<double> re, im, oRe(static_cast<std::size_t>(bins)), oIm(static_cast<std::size_t>(bins));
  for (std::int64_t b = 0; b < batch; ++b)
    for (std::int64_t f = 0; f < frames; ++f) {
      re.assign(static_cast<std::size_t>(frameLength), 0.0);
      im.clear();
      if (complexIn) im.assign(re.size(), 0.0);
      for (std::int64_t n = 0; n < frameLength; ++n) {
        // Without a window every sample is weighted 1.
        const double w = window ? loadAsDouble(window->data, window->type, n) : 1.0;
        const std::int64_t at = (b * length + f * step + n) * comps;
        re[static_cast<std::size_t>(n)] = w * loadAsDouble(x.data, x.type, at);
        if (complexIn) im[static_cast<std::size_t>(n)] = w * loadAsDouble(x.data, x.type, at + 1);
      }
      transform(node, re, im, frameLength, false, bins, oRe.data(), oIm.data());
      for (std::int64_t k = 0; k < bins; ++k) {
        const std::int64_t at = ((b * frames + f) * bins + k) * 2;
        storeFromDouble(y.data, y.type, at, oRe[static_cast<std::size_t>(k)]);
        storeFromDouble(y.data, y.type, at + 1, oIm[static_cast<std::size_t>(k)]);
      }
    }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
