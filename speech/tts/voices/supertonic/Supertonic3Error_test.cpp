/*
 * Checks the Supertonic-3 error factories, the language helpers and the tts.json decoder through
 * their results. Error cases compare both kind and full message text; the config tests feed JSON
 * strings to fromJson and compare the decoded fields or the exact exception message. The tests
 * share no state.
 */
#include "speech/tts/voices/supertonic/Supertonic3Error.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "speech/tts/voices/supertonic/Supertonic3Config.h"
#include "speech/tts/voices/supertonic/Supertonic3Constants.h"

namespace VoxLattice {
namespace {

TEST(Supertonic3Error, rendersEachMessage) {
  struct Case {
    Supertonic3Error error;
    Supertonic3Error::Kind kind;
    const char* message;
  };
  // unsupportedLanguage lists every available code in table order, so reordering
  // availableLanguages changes this expected message.
  const Case cases[] = {
      {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"), Supertonic3Error::Kind::modelFileNotFound,
       "Supertonic3 model file not found: Vocoder.mlmodelc"},
      {Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad graph"), Supertonic3Error::Kind::corruptedModel,
       "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad graph)"},
      {Supertonic3Error::downloadFailed("HTTP error 500"), Supertonic3Error::Kind::downloadFailed,
       "Supertonic3 download failed: HTTP error 500"},
      {Supertonic3Error::unsupportedLanguage("xx"), Supertonic3Error::Kind::unsupportedLanguage,
       "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, "
       "hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
      {Supertonic3Error::voiceStyleLoadFailed("/a/b.json", "decode: x"), Supertonic3Error::Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at /a/b.json: decode: x"},
      {Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 4, 16}),
       Supertonic3Error::Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 4, 16]"},
      {Supertonic3Error::unicodeIndexerLoadFailed("not an array"), Supertonic3Error::Kind::unicodeIndexerLoadFailed,
       "Supertonic3 unicode_indexer.json load failed: not an array"},
      {Supertonic3Error::configLoadFailed("x"), Supertonic3Error::Kind::configLoadFailed,
       "Supertonic3 tts.json load failed: x"},
      {Supertonic3Error::textTooLong(150, 110), Supertonic3Error::Kind::textTooLong,
       "Supertonic3 input chunk has 150 chars; max chunk length is 110."},
      {Supertonic3Error::inferenceFailed("vocoder", "missing 'wav' output"), Supertonic3Error::Kind::inferenceFailed,
       "Supertonic3 vocoder inference failed: missing 'wav' output"},
      {Supertonic3Error::invalidTensorShape("vector_estimator", "[1, 144, 18]", "count=5"),
       Supertonic3Error::Kind::invalidTensorShape,
       "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, 18], got count=5"},
      {Supertonic3Error::notInitialized(), Supertonic3Error::Kind::notInitialized,
       "Supertonic3 manager has not been initialized. Call initialize() first."},
      {Supertonic3Error::emptyText(), Supertonic3Error::Kind::emptyText,
       "Supertonic3 received empty text after normalization."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.message);
  }
  // An empty shape renders as "[]".
  EXPECT_EQ(Supertonic3Error::shapeText({}), "[]");
}

TEST(Supertonic3Constants, languagesAndChunkLimits) {
  EXPECT_TRUE(Supertonic3Constants::isAvailableLanguage("na"));
  // Lookup is case-sensitive: "EN" is refused although "en" is listed.
  EXPECT_FALSE(Supertonic3Constants::isAvailableLanguage("EN"));
  EXPECT_FALSE(Supertonic3Constants::isAvailableLanguage("zh"));
  EXPECT_EQ(Supertonic3Constants::maxChunkLength("ko"), 90);
  EXPECT_EQ(Supertonic3Constants::maxChunkLength("ja"), 90);
  EXPECT_EQ(Supertonic3Constants::maxChunkLength("en"), 110);
  // "na" is available but not CJK, so it gets the Latin limit.
  EXPECT_EQ(Supertonic3Constants::maxChunkLength("na"), 110);
}

TEST(Supertonic3Config, decodesAllFourKeysOrNothing) {
  const auto config = Supertonic3Config::fromJson(
      R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4,)"
      R"( "latent_dim": 32}, "other": 1})");
  EXPECT_EQ(config.ae.sampleRate, 24000);
  EXPECT_EQ(config.ae.baseChunkSize, 256);
  EXPECT_EQ(config.ttl.chunkCompressFactor, 4);
  EXPECT_EQ(config.ttl.latentDim, 32);
  // toJson followed by fromJson must give back an equal config; the unknown "other" key above is
  // ignored.
  EXPECT_EQ(Supertonic3Config::fromJson(config.toJson()), config);
  EXPECT_EQ(Supertonic3Config::defaults(), (Supertonic3Config{{44100, 512}, {6, 24}}));

  // Each text fails a different check: a missing section, a missing key, a fractional value, a
  // string, zero, a negative value, a root that is not an object, and unparsable text.
  const char* refused[] = {
      R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}})",
      R"({"ae": {"sample_rate": 44100}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
      R"({"ae": {"sample_rate": 44100.5, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
      R"({"ae": {"sample_rate": "44100", "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
      R"({"ae": {"sample_rate": 44100, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
      R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": -6, "latent_dim": 24}})",
      R"([1, 2])",
      "not json",
  };
  for (const char* text : refused) EXPECT_THROW(Supertonic3Config::fromJson(text), std::invalid_argument) << text;
}

TEST(Supertonic3Config, boundsTheProductsThatSizeTheLatent) {
  const auto json = [](int baseChunkSize, int compress, int latentDim) {
    return Supertonic3Config{{44100, baseChunkSize}, {compress, latentDim}}.toJson();
  };
  struct Case {
    std::string json;
    const char* outcome;
  };
  // The limit 2^20 = 1,048,576 is inclusive: 1,024 × 1,024 passes while 1,025 × 1,024 = 1,049,600
  // fails. latent_dim × chunk_compress_factor is checked before base_chunk_size ×
  // chunk_compress_factor, so the third case reports the latent product, and 2^20 × 2 fails the
  // second check alone.
  const Case cases[] = {
      {json(1, 1 << 10, 1 << 10), "accepted"},
      {json(1 << 10, 1 << 10, 1), "accepted"},
      {json(1, 1 << 20, 1 << 20), "\"latent_dim\" times \"chunk_compress_factor\" must be at most 1048576"},
      {json(1, 1 << 10, (1 << 10) + 1), "\"latent_dim\" times \"chunk_compress_factor\" must be at most 1048576"},
      {json(1 << 20, 2, 1), "\"base_chunk_size\" times \"chunk_compress_factor\" must be at most 1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The outcome stays "accepted" unless fromJson throws, so one column states both success and
    // the exact message.
    std::string outcome = "accepted";
    try {
      Supertonic3Config::fromJson(c.json);
    } catch (const std::invalid_argument& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace VoxLattice
