#include "platform/ml/internal/GraphRewrite.h"

namespace platform::ml::internal {

void fuseElementwise(Graph&) {}

}  // namespace platform::ml::internal
