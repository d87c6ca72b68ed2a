#include "speech/foundation/Repo.h"

#include <cassert>
#include <cstddef>

namespace VoxLattice {
namespace {

constexpr std::string_view kOrganisationPrefix = "Orvellan/";

struct RepoRow {
  std::string_view rawValue;
  std::string_view subPath;  // empty: the files sit at the repository's root
  // Empty: the folder is the name with every "-coreml" removed.
  std::string_view explicitFolder;
};

// Indexed by the enumerator's value; the order must follow the enumeration.
// Three explicit folders look odd on purpose and are what existing model stores hold:
// the Parakeet CTC folders keep "-coreml", the Kokoro ANE folders keep the whole hub path,
// and the Nemotron sub-paths differ from the names' variant suffix.
constexpr std::array<RepoRow, 32> kRows = {{
    {"Orvellan/silero-vad-coreml", "", ""},
    {"Orvellan/parakeet-tdt-0.6b-v3-coreml", "", ""},
    {"Orvellan/parakeet-tdt-0.6b-v2-coreml", "", ""},
    {"Orvellan/parakeet-ctc-110m-coreml", "", "parakeet-ctc-110m-coreml"},
    {"Orvellan/parakeet-ctc-0.6b-coreml", "", "parakeet-ctc-0.6b-coreml"},
    {"Orvellan/parakeet-ctc-0.6b-zh-cn-coreml", "", "parakeet-ctc-zh-cn"},
    {"Orvellan/parakeet-0.6b-ja-coreml", "", "parakeet-ja"},
    {"Orvellan/parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {"Orvellan/parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {"Orvellan/parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", "parakeet-eou-streaming/1280ms"},
    {"Orvellan/nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {"Orvellan/nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {"Orvellan/nemotron-speech-streaming-en-0.6b-coreml/160ms", "nemotron_coreml_160ms", "nemotron-streaming/160ms"},
    {"Orvellan/nemotron-speech-streaming-en-0.6b-coreml/80ms", "nemotron_coreml_80ms", "nemotron-streaming/80ms"},
    {"Orvellan/speaker-diarization-coreml", "", ""},
    {"Orvellan/kokoro-82m-coreml", "", "kokoro"},
    {"Orvellan/kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE"},
    {"Orvellan/kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {"Orvellan/diar-streaming-sortformer-coreml", "", "sortformer"},
    {"Orvellan/ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami"},
    {"Orvellan/ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch"},
    {"Orvellan/ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2"},
    {"Orvellan/ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3"},
    {"Orvellan/pocket-tts-coreml", "", ""},
    {"Orvellan/qwen3-asr-0.6b-coreml/f32", "f32", ""},
    {"Orvellan/qwen3-asr-0.6b-coreml/int8", "int8", ""},
    {"Orvellan/charsiu-g2p-byt5-coreml", "", ""},
    {"Orvellan/parakeet-tdt-ctc-110m-coreml", "", "parakeet-tdt-ctc-110m"},
    {"Orvellan/cohere-transcribe-03-2026-coreml/q8", "q8", "cohere-transcribe/q8"},
    {"Orvellan/magpie-tts-multilingual-357m-coreml", "", "magpie-tts"},
    {"Orvellan/StyleTTS-2-coreml/iteration_3/compiled", "iteration_3/compiled", "styletts2"},
    {"Orvellan/supertonic-3-coreml", "", "supertonic-3"},
}};

const RepoRow& rowOf(Repo repo) {
  const auto index = static_cast<std::size_t>(repo);
  assert(index < kRows.size() && "Repo value outside the enumeration");
  return kRows[index];
}

}  // namespace

std::string_view rawValue(Repo repo) { return rowOf(repo).rawValue; }

std::optional<Repo> repoFromRawValue(std::string_view raw) {
  for (Repo repo : kAllRepos) {
    if (rawValue(repo) == raw) return repo;
  }
  return std::nullopt;
}

std::string_view name(Repo repo) { return rawValue(repo).substr(kOrganisationPrefix.size()); }

std::string_view remotePath(Repo repo) {
  const std::string_view raw = rawValue(repo);
  const std::size_t slash = raw.find('/', kOrganisationPrefix.size());
  return slash == std::string_view::npos ? raw : raw.substr(0, slash);
}

std::optional<std::string_view> subPath(Repo repo) {
  const std::string_view sub = rowOf(repo).subPath;
  if (sub.empty()) return std::nullopt;
  return sub;
}

std::string folderName(Repo repo) {
  const RepoRow& row = rowOf(repo);
  if (!row.explicitFolder.empty()) return std::string(row.explicitFolder);
  constexpr std::string_view kSuffix = "-coreml";
  std::string folder(name(repo));
  for (std::size_t at = folder.find(kSuffix); at != std::string::npos; at = folder.find(kSuffix, at)) {
    folder.erase(at, kSuffix.size());
  }
  return folder;
}

}  // namespace VoxLattice
