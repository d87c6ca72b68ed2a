#include "speech/foundation/ModelRegistry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/OutputCapture.h"
#include "testing/ScopedEnvironment.h"

namespace VoxLattice {
namespace {

using voxl::testing::ScopedEnvironment;

TEST(ModelRegistry, baseAddressFollowsTheEnvironmentInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> registryUrl;
    std::optional<std::string> modelRegistryUrl;
    std::string expected;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, "https://huggingface.co"},
      {"REGISTRY_URL wins", "http://a.example", "http://b.example", "http://a.example"},
      {"MODEL_REGISTRY_URL alone", std::nullopt, "http://b.example", "http://b.example"},
      {"set but empty still counts", "", "http://b.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment env({{"REGISTRY_URL", c.registryUrl}, {"MODEL_REGISTRY_URL", c.modelRegistryUrl}});
    EXPECT_EQ(ModelRegistry::baseURL(), c.expected);
  }
}

TEST(ModelRegistry, buildsAddressesWithoutTouchingTheirParts) {
  ScopedEnvironment env({{"REGISTRY_URL", std::nullopt}, {"MODEL_REGISTRY_URL", std::nullopt}});
  const std::string repo = "Orvellan/silero-vad-coreml";
  EXPECT_EQ(ModelRegistry::resolveModel(repo, "silero-vad.mlmodelc/coremldata.bin").text(),
            "https://huggingface.co/Orvellan/silero-vad-coreml/resolve/main/silero-vad.mlmodelc/coremldata.bin");
  EXPECT_EQ(ModelRegistry::apiModels(repo, "tree/main").text(),
            "https://huggingface.co/api/models/Orvellan/silero-vad-coreml/tree/main");
  EXPECT_EQ(ModelRegistry::apiModels(repo, "").text(), "https://huggingface.co/api/models/Orvellan/silero-vad-coreml/");
  EXPECT_EQ(ModelRegistry::apiDatasets(repo, "tree/main").text(),
            "https://huggingface.co/api/datasets/Orvellan/silero-vad-coreml/tree/main");
  EXPECT_EQ(ModelRegistry::resolveDataset(repo, "a.json").text(),
            "https://huggingface.co/datasets/Orvellan/silero-vad-coreml/resolve/main/a.json");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase(repo),
            "https://huggingface.co/datasets/Orvellan/silero-vad-coreml/resolve/main");

  ScopedEnvironment slash({{"REGISTRY_URL", "http://mirror.example/"}});
  EXPECT_EQ(ModelRegistry::resolveModel("Org/r", "f").text(), "http://mirror.example//Org/r/resolve/main/f");
}

TEST(ModelRegistry, rejectsABaseThatMakesNoUrl) {
  ScopedEnvironment env({{"REGISTRY_URL", "http://bad host"}});
  const std::string expected = "http://bad host/Org/r/resolve/main/f";
  try {
    ModelRegistry::resolveModel("Org/r", "f");
    FAIL() << "no error";
  } catch (const ModelRegistry::Error& error) {
    EXPECT_EQ(error.kind(), ModelRegistry::Error::Kind::invalidURL);
    EXPECT_EQ(error.url(), expected);
    EXPECT_EQ(std::string(error.what()), "Invalid URL construction: " + expected);
  }
  EXPECT_THROW(ModelRegistry::apiModels("Org/r", "tree/main"), ModelRegistry::Error);
  EXPECT_THROW(ModelRegistry::apiDatasets("Org/r", "tree/main"), ModelRegistry::Error);
  EXPECT_THROW(ModelRegistry::resolveDataset("Org/r", "f"), ModelRegistry::Error);
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("Org/r"), "http://bad host/datasets/Org/r/resolve/main");
}

// The override lasts for the rest of the process, so it is set in a child process.
TEST(ModelRegistryDeathTest, programOverrideWinsOverTheEnvironmentForGood) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedEnvironment env({{"REGISTRY_URL", "http://a.example"}, {"MODEL_REGISTRY_URL", "http://b.example"}});
        ModelRegistry::setBaseURL("http://override.example");
        const bool ok =
            ModelRegistry::baseURL() == "http://override.example" &&
            ModelRegistry::apiModels("O/r", "tree/main").text() == "http://override.example/api/models/O/r/tree/main";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ModelRegistry, turnsTheLowerCaseProxyVariablesIntoSettings) {
  using platform::net::ProxyEndpoint;
  struct Case {
    const char* name;
    std::optional<std::string> httpsProxy;
    std::optional<std::string> httpProxy;
    std::optional<platform::net::ProxySettings> expected;
    std::string stderrText;  // expected part of standard error; empty: nothing written
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt, ""},
      {"https", "http://proxy.lan:3128", std::nullopt,
       platform::net::ProxySettings{.https = ProxyEndpoint{"proxy.lan", 3128}}, ""},
      {"both, credentials ignored", "https://u:p@secure.lan:443", "http://plain.lan:8080",
       platform::net::ProxySettings{.https = ProxyEndpoint{"secure.lan", 443},
                                    .http = ProxyEndpoint{"plain.lan", 8080}},
       ""},
      {"http without a port", std::nullopt, "http://proxy.lan", std::nullopt,
       "Invalid HTTP proxy URL: http://proxy.lan"},
      {"bare host and port", "proxy.lan:3128", std::nullopt, std::nullopt, "Invalid HTTPS proxy URL: proxy.lan:3128"},
      {"one bad, the other kept", "http://proxy.lan", "http://plain.lan:8080",
       platform::net::ProxySettings{.http = ProxyEndpoint{"plain.lan", 8080}}, "Invalid HTTPS proxy URL"},
      {"credentials never logged", "http://alice:s3cret@proxy lan:3128", std::nullopt, std::nullopt,
       "Invalid HTTPS proxy URL: http://***@proxy lan:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment env({{"https_proxy", c.httpsProxy}, {"http_proxy", c.httpProxy}});
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    EXPECT_EQ(ModelRegistry::configureProxySettings(), c.expected);
    const std::string text = capture.text();
    if (c.stderrText.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find("[WARN] [VoxLattice.ModelRegistry] " + c.stderrText), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("alice"), std::string::npos);
  }
}

TEST(ModelRegistry, readsOnlyTheLowerCaseProxyNames) {
  ScopedEnvironment env({{"https_proxy", std::nullopt},
                         {"http_proxy", std::nullopt},
                         {"HTTPS_PROXY", "http://proxy.lan:3128"},
                         {"HTTP_PROXY", "http://proxy.lan:3128"}});
  EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt);
}

}  // namespace
}  // namespace VoxLattice
