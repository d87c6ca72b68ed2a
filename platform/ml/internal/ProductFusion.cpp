#include "platform/ml/internal/GraphRewrite.h"

namespace platform::ml::internal {

void fuseProducts(Graph&) {}

}  // namespace platform::ml::internal
