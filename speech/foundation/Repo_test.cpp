#include "speech/foundation/Repo.h"

#include <gtest/gtest.h>

#include <set>

namespace VoxLattice {
namespace {

struct RepoCase {
  Repo repo;
  const char* name;
  const char* remotePath;
  const char* subPath;  // "" for none
  const char* folderName;
};

// The whole table, in declaration order. Each string is a contract with the hub's
// repositories and existing model stores, so every character is pinned here.
constexpr RepoCase kTable[] = {
    {Repo::vad, "silero-vad-coreml", "Orvellan/silero-vad-coreml", "", "silero-vad"},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "Orvellan/parakeet-tdt-0.6b-v3-coreml", "",
     "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "Orvellan/parakeet-tdt-0.6b-v2-coreml", "",
     "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Orvellan/parakeet-ctc-110m-coreml", "",
     "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "Orvellan/parakeet-ctc-0.6b-coreml", "",
     "parakeet-ctc-0.6b-coreml"},
    {Repo::parakeetCtcZhCn, "parakeet-ctc-0.6b-zh-cn-coreml", "Orvellan/parakeet-ctc-0.6b-zh-cn-coreml", "",
     "parakeet-ctc-zh-cn"},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "Orvellan/parakeet-0.6b-ja-coreml", "", "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "Orvellan/parakeet-realtime-eou-120m-coreml",
     "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "Orvellan/parakeet-realtime-eou-120m-coreml",
     "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "Orvellan/parakeet-realtime-eou-120m-coreml",
     "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "Orvellan/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "Orvellan/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::nemotronStreaming160, "nemotron-speech-streaming-en-0.6b-coreml/160ms",
     "Orvellan/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_160ms", "nemotron-streaming/160ms"},
    {Repo::nemotronStreaming80, "nemotron-speech-streaming-en-0.6b-coreml/80ms",
     "Orvellan/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_80ms", "nemotron-streaming/80ms"},
    {Repo::diarizer, "speaker-diarization-coreml", "Orvellan/speaker-diarization-coreml", "", "speaker-diarization"},
    {Repo::kokoro, "kokoro-82m-coreml", "Orvellan/kokoro-82m-coreml", "", "kokoro"},
    {Repo::zododiVav, "kokoro-82m-coreml/ANE", "Orvellan/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::zododiVavZh, "kokoro-82m-coreml/ANE-zh", "Orvellan/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "Orvellan/diar-streaming-sortformer-coreml", "",
     "sortformer"},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "Orvellan/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "Orvellan/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "Orvellan/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "Orvellan/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", "Orvellan/pocket-tts-coreml", "", "pocket-tts"},
    {Repo::qwen3Asr, "qwen3-asr-0.6b-coreml/f32", "Orvellan/qwen3-asr-0.6b-coreml", "f32", "qwen3-asr-0.6b/f32"},
    {Repo::qwen3AsrInt8, "qwen3-asr-0.6b-coreml/int8", "Orvellan/qwen3-asr-0.6b-coreml", "int8", "qwen3-asr-0.6b/int8"},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "Orvellan/charsiu-g2p-byt5-coreml", "", "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "Orvellan/parakeet-tdt-ctc-110m-coreml", "",
     "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "Orvellan/cohere-transcribe-03-2026-coreml",
     "q8", "cohere-transcribe/q8"},
    {Repo::magpieTts, "magpie-tts-multilingual-357m-coreml", "Orvellan/magpie-tts-multilingual-357m-coreml", "",
     "magpie-tts"},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "Orvellan/StyleTTS-2-coreml", "iteration_3/compiled",
     "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", "Orvellan/supertonic-3-coreml", "", "supertonic-3"},
};

TEST(Repo, everyCaseHasItsHubPathSubPathAndFolder) {
  ASSERT_EQ(std::size(kTable), kAllRepos.size());
  for (std::size_t i = 0; i < kAllRepos.size(); ++i) {
    const RepoCase& c = kTable[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kAllRepos[i], c.repo) << "declaration order";
    EXPECT_EQ(name(c.repo), c.name);
    EXPECT_EQ(rawValue(c.repo), std::string("Orvellan/") + c.name);
    EXPECT_EQ(remotePath(c.repo), c.remotePath);
    if (*c.subPath == '\0') {
      EXPECT_FALSE(subPath(c.repo).has_value());
    } else {
      EXPECT_EQ(subPath(c.repo), c.subPath);
    }
    EXPECT_EQ(folderName(c.repo), c.folderName);
    EXPECT_EQ(repoFromRawValue(rawValue(c.repo)), c.repo);
  }
}

TEST(Repo, rawValuesAndFoldersAreDistinct) {
  std::set<std::string> raws, folders;
  for (Repo repo : kAllRepos) {
    raws.emplace(rawValue(repo));
    folders.insert(folderName(repo));
  }
  EXPECT_EQ(raws.size(), kAllRepos.size());
  EXPECT_EQ(folders.size(), kAllRepos.size());
}

TEST(Repo, fromRawValueAcceptsOnlyTheExactIdentifier) {
  EXPECT_EQ(repoFromRawValue("Orvellan/silero-vad-coreml"), Repo::vad);
  EXPECT_EQ(repoFromRawValue("Orvellan/parakeet-realtime-eou-120m-coreml/160ms"), Repo::parakeetEou160);
  for (const char* raw :
       {"silero-vad-coreml", "orvellan/silero-vad-coreml", "Orvellan/Silero-VAD-coreml", "Orvellan/silero-vad-coreml/",
        " Orvellan/silero-vad-coreml", "", "Orvellan/parakeet-realtime-eou-120m-coreml", "Orvellan/ls-eend-coreml"}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(repoFromRawValue(raw).has_value());
  }
}

}  // namespace
}  // namespace VoxLattice
