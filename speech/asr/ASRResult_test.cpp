/*
 * Tests check ASRResult's JSON encoding and decoding, its rtfx ratio, the withRescoring copy and
 * the text of ASRPerformanceMetrics::summary. fullResult builds one value with every optional set,
 * and the round-trip and rescoring tests compare against it field by field. The decoding tests
 * feed documents the decoder must accept, with nulls and unknown keys, and a list of malformed
 * documents that must each throw json::exception.
 */
#include "speech/asr/ASRResult.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace VoxLattice {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Every optional is present here, including an empty ctcAppliedTerms vector, so the round trip
// must keep an empty array apart from an absent one; the token texts keep their leading U+2581
// word mark.
ASRResult fullResult() {
  return ASRResult{
      .text = "hello world",
      .confidence = 0.93f,
      .duration = 2.5,
      .processingTime = 0.125,
      .tokenTimings =
          std::vector<TokenTiming>{
              {.token = "\u2581hello", .tokenId = 42, .startTime = 0.32, .endTime = 0.4, .confidence = 0.97f},
              {.token = "\u2581world", .tokenId = 7, .startTime = 0.48, .endTime = 0.56, .confidence = 0.1f},
          },
      .performanceMetrics = ASRPerformanceMetrics{.preprocessorTime = 0.01,
                                                  .encoderTime = 0.05,
                                                  .decoderTime = 0.06,
                                                  .totalProcessingTime = 0.125,
                                                  .rtfx = 20.0f,
                                                  .peakMemoryMB = 512.5f,
                                                  .gpuUtilization = 12.345f},
      .ctcDetectedTerms = std::vector<std::string>{"Quorvalen"},
      .ctcAppliedTerms = std::vector<std::string>{},
  };
}

TEST(ASRResult, jsonRoundTripKeepsEveryField) {
  const ASRResult original = fullResult();
  // ordered_json keeps keys in insertion order, so the key list below shows the order in which the
  // encoder writes them.
  const ordered_json encoded = original;
  // Keys in declaration order, the names of the fields.
  std::vector<std::string> keys;
  for (const auto& item : encoded.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime", "tokenTimings",
                                            "performanceMetrics", "ctcDetectedTerms", "ctcAppliedTerms"}));
  EXPECT_EQ(encoded["tokenTimings"][0]["tokenId"], 42);

  // Parsing the dumped text with both json and ordered_json shows that decoding does not depend on
  // key order and that the float and double values, such as 0.93f, survive printing and reparsing.
  EXPECT_EQ(json::parse(encoded.dump()).get<ASRResult>(), original);
  EXPECT_EQ(ordered_json::parse(encoded.dump()).get<ASRResult>(), original);
}

TEST(ASRResult, absentOptionalsAreLeftOut) {
  const ASRResult bare{.text = "hi", .confidence = 0.5f, .duration = 1.0, .processingTime = 0.25};
  const ordered_json encoded = bare;
  // Absent optionals are left out entirely rather than written as null, and the double 1.0 prints
  // with its ".0".
  EXPECT_EQ(encoded.dump(), R"({"text":"hi","confidence":0.5,"duration":1.0,"processingTime":0.25})");
  EXPECT_EQ(encoded.get<ASRResult>(), bare);

  // A default-constructed metrics value has no gpuUtilization, so that key must be missing from
  // its encoding.
  ASRPerformanceMetrics noGpu;
  EXPECT_FALSE(json(noGpu).contains("gpuUtilization"));
}

TEST(ASRResult, decodingNullsUnknownKeysAndErrors) {
  // Nulls for optional fields decode as absent, the unknown "extra" key is ignored, and integer
  // numbers are accepted for float and double fields.
  const ASRResult decoded = json::parse(R"({"text":"a","confidence":1,"duration":2,"processingTime":3,
      "tokenTimings":null,"ctcAppliedTerms":null,"extra":{"x":1}})")
                                .get<ASRResult>();
  EXPECT_EQ(decoded, (ASRResult{.text = "a", .confidence = 1.0f, .duration = 2.0, .processingTime = 3.0}));

  // The last five documents cover a fractional tokenId, a tokenId of 4294967296 (beyond both
  // signed and unsigned 32-bit range), a missing tokenId, metrics missing their required fields,
  // and a top level that is an array, not an object.
  const char* bad[] = {
      R"({"confidence":1,"duration":2,"processingTime":3})",                // text missing
      R"({"text":null,"confidence":1,"duration":2,"processingTime":3})",    // required null
      R"({"text":"a","confidence":"1","duration":2,"processingTime":3})",   // number as string
      R"({"text":"a","confidence":true,"duration":2,"processingTime":3})",  // boolean is no number
      R"({"text":"a","confidence":1,"duration":2,"processingTime":3,"tokenTimings":{}})",
      R"({"text":"a","confidence":1,"duration":2,"processingTime":3,"ctcDetectedTerms":[1]})",
      R"({"text":"a","confidence":1,"duration":2,"processingTime":3,
          "tokenTimings":[{"token":"x","tokenId":1.5,"startTime":0,"endTime":1,"confidence":1}]})",
      R"({"text":"a","confidence":1,"duration":2,"processingTime":3,
          "tokenTimings":[{"token":"x","tokenId":4294967296,"startTime":0,"endTime":1,"confidence":1}]})",
      R"({"text":"a","confidence":1,"duration":2,"processingTime":3,
          "tokenTimings":[{"token":"x","startTime":0,"endTime":1,"confidence":1}]})",
      R"({"text":"a","confidence":1,"duration":2,"processingTime":3,"performanceMetrics":{"rtfx":1}})",
      R"(["text"])",
  };
  for (const char* text : bad) {
    // SCOPED_TRACE puts the offending document into any failure message.
    SCOPED_TRACE(text);
    EXPECT_THROW(json::parse(text).get<ASRResult>(), json::exception);
  }
}

TEST(ASRResult, rtfxIsComputedInSinglePrecision) {
  // rtfx is duration divided by processingTime, e.g. 10.0 / 0.5 = 20; zero processing time is not
  // guarded, giving infinity for 1 / 0 and NaN for 0 / 0.
  EXPECT_FLOAT_EQ((ASRResult{.duration = 10.0, .processingTime = 0.5}).rtfx(), 20.0f);
  EXPECT_TRUE(std::isinf((ASRResult{.duration = 1.0, .processingTime = 0.0}).rtfx()));
  EXPECT_TRUE(std::isnan((ASRResult{.duration = 0.0, .processingTime = 0.0}).rtfx()));
}

TEST(ASRResult, withRescoringReplacesTextAndTermsOnly) {
  const ASRResult original = fullResult();
  // Passing nullopt clears the detected terms even though the original had {"Quorvalen"}: the term
  // lists are replaced, not merged.
  const ASRResult rescored = original.withRescoring("hello Quorvalen", std::nullopt, std::nullopt);
  EXPECT_EQ(rescored.text, "hello Quorvalen");
  EXPECT_FALSE(rescored.ctcDetectedTerms.has_value());
  EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
  EXPECT_EQ(rescored.tokenTimings, original.tokenTimings);
  EXPECT_EQ(rescored.performanceMetrics, original.performanceMetrics);
  EXPECT_EQ(rescored.confidence, original.confidence);
  EXPECT_EQ(rescored.duration, original.duration);
  EXPECT_EQ(rescored.processingTime, original.processingTime);

  const ASRResult applied = original.withRescoring("x", std::vector<std::string>{"a"}, std::vector<std::string>{"b"});
  EXPECT_EQ(applied.ctcDetectedTerms, std::vector<std::string>{"a"});
  EXPECT_EQ(applied.ctcAppliedTerms, std::vector<std::string>{"b"});
}

TEST(ASRPerformanceMetrics, summaryLines) {
  // The summary prints times with three decimals (0.0124 prints as 0.012, 0.0005 as 0.001), RTFx
  // and memory with one (16.66 prints as 16.7), and "N/A" while gpuUtilization is absent.
  ASRPerformanceMetrics metrics{.preprocessorTime = 0.0124,
                                .encoderTime = 1.5,
                                .decoderTime = 0.0005,
                                .totalProcessingTime = 0.9,
                                .rtfx = 16.66f,
                                .peakMemoryMB = 512.0f};
  EXPECT_EQ(metrics.summary(),
            "Performance Metrics:\n"
            "- Preprocessor: 0.012s\n"
            "- Encoder: 1.500s\n"
            "- Decoder: 0.001s\n"
            "- Total: 0.900s\n"
            "- RTFx: 16.7x real-time\n"
            "- Peak Memory: 512.0 MB\n"
            "- GPU Utilization: N/A");
  metrics.gpuUtilization = 12.345f;
  const std::string summary = metrics.summary();
  // Only the last line is checked; 12.345 prints with one decimal as 12.3%.
  EXPECT_EQ(summary.substr(summary.rfind('\n') + 1), "- GPU Utilization: 12.3%");
}

}  // namespace
}  // namespace VoxLattice
