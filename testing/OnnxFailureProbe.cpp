/*
 * Emits ONNX text nodes that add a gathered zero to the input; a probe match pushes the gather
 * index out of range, so the run fails.
 */
#include "testing/OnnxFailureProbe.h"

namespace voxl::testing {

std::string failureProbeNodes(const std::string& probe, std::int64_t failOn, const std::string& input,
                              const std::string& output) {
  // Where maps a match to index 1000000 and a miss to 0, and the int64 cast makes that a Gather
  // index into the one-element guard.
  return "  failing = Constant<value = float[1] {" + std::to_string(failOn) + "}>()\n" +
         "  failZero = Constant<value = float[1] {0}>()\n"
         "  failShape = Constant<value = int64[1] {1}>()\n"
         "  failB = Equal(" +
         probe + ", failing)\n" +
         "  far = Constant<value = float[1] {1000000}>()\n"
         "  probeF = Where(failB, far, failZero)\n"
         "  probeFlat = Reshape(probeF, failShape)\n"
         "  probe = Cast<to = 7>(probeFlat)\n"
         "  guard = Constant<value = float[1] {0}>()\n"
         "  checked = Gather<axis = 0>(guard, probe)\n"
         "  " +
         output + " = Add(" + input + ", checked)\n";
}

}  // namespace voxl::testing
