#include "testing/FakeHubEnvironment.h"

#include <optional>

namespace voxl::testing {

FakeHubEnvironment::FakeHubEnvironment(const FakeModelHub& hub)
    : environment_({{"REGISTRY_URL", hub.baseUrl()},
                    {"MODEL_REGISTRY_URL", std::nullopt},
                    {"NO_PROXY", "127.0.0.1,localhost"},
                    {"no_proxy", "127.0.0.1,localhost"},
                    {"HF_TOKEN", std::nullopt},
                    {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
                    {"HUGGINGFACEHUB_API_TOKEN", std::nullopt}}) {}

}  // namespace voxl::testing
