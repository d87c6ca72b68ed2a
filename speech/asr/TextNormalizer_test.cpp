// The text normaliser without a component, and with a stand-in component (built beside this
// test as two shared libraries) loaded into the process with global symbols.
#include "speech/asr/TextNormalizer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "testing/TestPaths.h"

namespace VoxLattice {
namespace {

// Loads a component for the life of one test.
class LoadedComponent {
 public:
  // RTLD_GLOBAL puts the component's symbols into the process's global namespace, where a
  // TextNormalizer built afterwards looks them up by name; RTLD_NOW resolves every symbol at load,
  // so a broken library fails here and dlerror() says why.
  explicit LoadedComponent(const char* fileName)
      : handle_(::dlopen(voxl::testing::programPath(fileName).c_str(), RTLD_NOW | RTLD_GLOBAL)) {}
  // Only a successful load is closed. Each test declares its normaliser after this object, so C++
  // destroys the normaliser first, before its bound function pointers can outlive the library.
  ~LoadedComponent() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  // Copying is deleted so the one handle is closed exactly once.
  LoadedComponent(const LoadedComponent&) = delete;
  LoadedComponent& operator=(const LoadedComponent&) = delete;
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

// Every field is set so that comparing whole results also checks whether metrics and token timings
// survive a normalisation.
ASRResult resultWith(std::string text) {
  ASRResult result{.text = std::move(text), .confidence = 0.9f, .duration = 1.0, .processingTime = 0.1};
  result.performanceMetrics = ASRPerformanceMetrics{.preprocessorTime = 0.1,
                                                    .encoderTime = 0.2,
                                                    .decoderTime = 0.3,
                                                    .totalProcessingTime = 0.6,
                                                    .rtfx = 2.0f,
                                                    .peakMemoryMB = 10.0f,
                                                    .gpuUtilization = std::nullopt};
  result.tokenTimings = std::vector<TokenTiming>{{"x", 1, 0.0, 0.08, 0.9f}};
  return result;
}

// Expects no component symbols in the process at this point; the other tests close their component
// when they end.
TEST(TextNormalizer, withoutComponentEverythingComesBackUnchanged) {
  const TextNormalizer normalizer;
  EXPECT_FALSE(normalizer.isNativeAvailable());
  const std::string text = "  one  dot two ";
  EXPECT_EQ(normalizer.normalize(text), text);
  EXPECT_EQ(normalizer.normalizeSentence(text), text);
  EXPECT_EQ(normalizer.normalizeSentence(text, 4), text);
  normalizer.addRule("a", "b");
  normalizer.clearRules();
  EXPECT_FALSE(normalizer.removeRule("a"));
  EXPECT_EQ(normalizer.ruleCount(), 0);
  EXPECT_EQ(normalizer.version(), std::nullopt);
  const ASRResult result = resultWith(text);
  // An unchanged text gives back an equal result, performance metrics included.
  EXPECT_EQ(normalizer.normalize(result), result);
}

TEST(TextNormalizer, componentFunctionsInTheirOrderOfPreference) {
  const LoadedComponent component(VOXL_FAKE_NORMALIZER_FULL);
  ASSERT_TRUE(component.loaded()) << ::dlerror();
  const TextNormalizer normalizer;
  ASSERT_TRUE(normalizer.isNativeAvailable());
  EXPECT_EQ(normalizer.version(), "fake-1.0");

  EXPECT_EQ(normalizer.normalize("one  Dot two"), "N:one  Dot two");  // no word pass here
  // A punctuation word collapses runs of spaces before the sentence function sees the text;
  // without one the text reaches it unchanged.
  EXPECT_EQ(normalizer.normalizeSentence("  one  Dot two "), "S:one Dot two");
  EXPECT_EQ(normalizer.normalizeSentence("one  two"), "S:one  two");
  // The expected prefix carries the span of 3, showing that the max-span function is preferred
  // when a span is given.
  EXPECT_EQ(normalizer.normalizeSentence("one  two", 3), "M3:one  two");
  EXPECT_EQ(normalizer.normalizeSentence("null"), "null");  // a null answer falls back

  // Rules are held by the component, so the count and the rewritten "N:21" both reflect this one
  // added rule.
  normalizer.addRule("twenty one", "21");
  EXPECT_EQ(normalizer.ruleCount(), 1);
  EXPECT_EQ(normalizer.normalize("twenty one"), "N:21");
  EXPECT_TRUE(normalizer.removeRule("twenty one"));
  // The second removal reports false because the rule is already gone.
  EXPECT_FALSE(normalizer.removeRule("twenty one"));
  normalizer.addRule("x", "y");
  normalizer.clearRules();
  EXPECT_EQ(normalizer.ruleCount(), 0);

  const ASRResult changed = normalizer.normalize(resultWith("hello"));
  EXPECT_EQ(changed.text, "S:hello");
  // A changed text drops the performance metrics, while the token timings are kept as they were.
  EXPECT_FALSE(changed.performanceMetrics);
  EXPECT_EQ(changed.tokenTimings, resultWith("hello").tokenTimings);
  const ASRResult kept = normalizer.normalize(resultWith("null"));
  EXPECT_EQ(kept, resultWith("null"));  // unchanged text keeps the metrics
}

// VOXL_FAKE_NORMALIZER_NOSENTENCE lacks the plain sentence function, so sentences fall back to
// nemo_normalize ("N:"), while the span variant is still found and used ("M2:").
TEST(TextNormalizer, withoutSentenceFunctionSentencesUseNormalize) {
  const LoadedComponent component(VOXL_FAKE_NORMALIZER_NOSENTENCE);
  ASSERT_TRUE(component.loaded()) << ::dlerror();
  const TextNormalizer normalizer;
  ASSERT_TRUE(normalizer.isNativeAvailable());
  EXPECT_EQ(normalizer.normalizeSentence("one two"), "N:one two");
  EXPECT_EQ(normalizer.normalizeSentence("one two", 2), "M2:one two");
}

}  // namespace
}  // namespace VoxLattice
