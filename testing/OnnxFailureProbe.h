#pragma once
// A fault on demand inside a small test model: ONNX text nodes that pass a value through
// unchanged, except that the model's run fails when another value equals a chosen number.
//
//   text += voxl::testing::failureProbeNodes("code", 7, "picked", "choice");
//   // choice = picked, but a run in which code == 7 throws from the runtime.

#include <cstdint>
#include <string>

namespace voxl::testing {

// Nodes (text syntax, one per line) that set `output` = `input` (float[1]); when the
// float[1] `probe` equals `failOn`, a Gather reads past a one-element table and the
// runtime refuses the run. The nodes are named failing, failZero, failShape, failB, far,
// probeF, probeFlat, probe, guard and checked: the graph must not use these names.
std::string failureProbeNodes(const std::string& probe, std::int64_t failOn, const std::string& input,
                              const std::string& output);

}  // namespace voxl::testing
