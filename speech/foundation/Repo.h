#pragma once
// The model repositories the package downloads from the model hub, with where each one's
// files sit on the hub and in the local model store.
//
//   Repo repo = Repo::parakeetEou160;
//   rawValue(repo);     // "Orvellan/parakeet-realtime-eou-120m-coreml/160ms"
//   remotePath(repo);   // "Orvellan/parakeet-realtime-eou-120m-coreml"
//   subPath(repo);      // "160ms"
//   folderName(repo);   // "parakeet-eou-streaming/160ms"
//
// These strings are a contract with the hub's repositories and with model folders prepared
// elsewhere; they must not change.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace VoxLattice {

enum class Repo {
  vad,
  parakeetV3,
  parakeetV2,
  parakeetCtc110m,
  parakeetCtc06b,
  parakeetCtcZhCn,
  parakeetJa,
  parakeetEou160,
  parakeetEou320,
  parakeetEou1280,
  nemotronStreaming1120,
  nemotronStreaming560,
  nemotronStreaming160,
  nemotronStreaming80,
  diarizer,
  kokoro,
  zododiVav,
  zododiVavZh,
  sortformer,
  lseendAmi,
  lseendCallHome,
  lseendDihard2,
  lseendDihard3,
  pocketTts,
  qwen3Asr,
  qwen3AsrInt8,
  multilingualG2p,
  parakeetTdtCtc110m,
  cohereTranscribeCoreml,
  magpieTts,
  styletts2,
  supertonic3,
};

// Every repository, in declaration order.
inline constexpr std::array<Repo, 32> kAllRepos = {
    Repo::vad,
    Repo::parakeetV3,
    Repo::parakeetV2,
    Repo::parakeetCtc110m,
    Repo::parakeetCtc06b,
    Repo::parakeetCtcZhCn,
    Repo::parakeetJa,
    Repo::parakeetEou160,
    Repo::parakeetEou320,
    Repo::parakeetEou1280,
    Repo::nemotronStreaming1120,
    Repo::nemotronStreaming560,
    Repo::nemotronStreaming160,
    Repo::nemotronStreaming80,
    Repo::diarizer,
    Repo::kokoro,
    Repo::zododiVav,
    Repo::zododiVavZh,
    Repo::sortformer,
    Repo::lseendAmi,
    Repo::lseendCallHome,
    Repo::lseendDihard2,
    Repo::lseendDihard3,
    Repo::pocketTts,
    Repo::qwen3Asr,
    Repo::qwen3AsrInt8,
    Repo::multilingualG2p,
    Repo::parakeetTdtCtc110m,
    Repo::cohereTranscribeCoreml,
    Repo::magpieTts,
    Repo::styletts2,
    Repo::supertonic3,
};

// The hub identifier: "Orvellan/" followed by name(repo).
std::string_view rawValue(Repo repo);

// The repository whose raw value is exactly `raw` (case-sensitive), or none.
std::optional<Repo> repoFromRawValue(std::string_view raw);

// The identifier without the organisation, including any sub-path suffix.
std::string_view name(Repo repo);

// The hub repository to address in hub URLs: the raw value up to its second "/".
std::string_view remotePath(Repo repo);

// The folder inside the hub repository that holds this repository's files, if any.
std::optional<std::string_view> subPath(Repo repo);

// The folder of this repository inside the local models directory.
std::string folderName(Repo repo);

}  // namespace VoxLattice
