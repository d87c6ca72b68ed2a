/*
 * Holds a batch as shared, read-only feature providers and hands them out by index. The
 * constructor rejects null entries, so features() can dereference without checking.
 */
#include "platform/ml/MLBatchProvider.h"

#include "platform/ml/MLError.h"

namespace platform::ml {

MLArrayBatchProvider::MLArrayBatchProvider(std::vector<std::shared_ptr<const MLFeatureProvider>> providers)
    : providers_(std::move(providers)) {
  for (const auto& p : providers_)
    if (!p) throw MLError::featureMismatch("batch", "a provider in the batch is null");
}

const MLFeatureProvider& MLArrayBatchProvider::features(std::int64_t index) const {
  // A negative index fails here rather than wrapping when it is cast to size_t below.
  if (index < 0 || index >= count())
    throw MLError::featureMismatch("batch",
                                   "index " + std::to_string(index) + " outside a batch of " + std::to_string(count()));
  return *providers_[static_cast<std::size_t>(index)];
}

}  // namespace platform::ml
