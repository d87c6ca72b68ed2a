/*
 * Builds the offline diarizer's model set. Three networks are loaded through DownloadUtils on all
 * compute units, and the filterbank network is loaded on its own on the CPU only. The PLDA psi
 * vector is read from a JSON file under the same base folder. A local helper turns each missing or
 * null loaded model into a modelNotLoaded error that names it. load times the whole sequence and
 * stores that time in the set, and loadPLDAPsi can also be called by itself with just a base
 * folder.
 */
#include "speech/diarization-offline/OfflineDiarizerModels.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/internal/Base64.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/MLModelConfigurationUtils.h"
#include "speech/foundation/ModelNames.h"
#include "speech/foundation/NumberText.h"
#include "speech/foundation/Repo.h"

namespace VoxLattice {

namespace {

const AppLogger& logger() {
  static const AppLogger instance{"OfflineDiarizerModels"};
  return instance;
}

namespace Names = ModelNames::OfflineDiarizer;

// Looks the model up by file name but reports the shorter stem in the error, so a map entry that
// exists but holds null fails the same way as an absent one.
std::shared_ptr<const platform::ml::MLModel> take(const DownloadUtils::LoadedModels& models, std::string_view file,
                                                  std::string_view stem) {
  const auto it = models.find(std::string(file));
  if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(std::string(stem));
  return it->second;
}

}  // namespace

std::filesystem::path OfflineDiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory();
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<std::filesystem::path>& from,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
  // An absent directory falls back to the shared default models folder.
  const std::filesystem::path base = from ? *from : defaultModelsDirectory();
  logger().info("Loading offline diarization models from " + base.string());
  const auto start = std::chrono::steady_clock::now();

  const DownloadUtils::LoadedModels main = DownloadUtils::loadModels(
      Repo::diarizer,
      {std::string(Names::segmentationFile), std::string(Names::embeddingFile), std::string(Names::pldaRhoFile)}, base,
      platform::ml::MLComputeUnits::all, "offline", progressHandler);
  OfflineDiarizerModels models;
  models.segmentationModel = take(main, Names::segmentationFile, Names::segmentation);
  models.embeddingModel = take(main, Names::embeddingFile, Names::embedding);
  models.pldaRhoModel = take(main, Names::pldaRhoFile, Names::pldaRho);
  // A second call loads the filterbank so it can get cpuOnly while the others use all units; both
  // calls share the same base and progress handler.
  const DownloadUtils::LoadedModels fbank =
      DownloadUtils::loadModels(Repo::diarizer, {std::string(Names::fbankFile)}, base,
                                platform::ml::MLComputeUnits::cpuOnly, "offline", progressHandler);
  models.fbankModel = take(fbank, Names::fbankFile, Names::fbank);
  models.pldaPsi = loadPLDAPsi(base);
  // The elapsed time covers both model loads and the psi read, and it is stored as
  // compilationDuration.
  models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger().info("Offline diarization models ready (compile: " + fixedNumberText(models.compilationDuration, 3) +
                "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
  return models;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const std::filesystem::path& base) {
  // Searched in order; the first path that exists is used, even if a later one would parse.
  const std::filesystem::path candidates[] = {base / "plda-parameters.json",
                                              base / "speaker-diarization" / "plda-parameters.json",
                                              base / "speaker-diarization-coreml" / "plda-parameters.json",
                                              base / "speaker-diarization-offline" / "plda-parameters.json"};
  const std::filesystem::path* found = nullptr;
  for (const auto& candidate : candidates) {
    std::error_code error;
    // With the error_code overload, a failed existence check counts as not found instead of
    // throwing.
    if (std::filesystem::exists(candidate, error)) {
      found = &candidate;
      break;
    }
  }
  if (found == nullptr) {
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + base.string());
  }
  std::ifstream in(*found, std::ios::binary);
  if (!in) throw std::filesystem::filesystem_error("cannot read", *found, std::make_error_code(std::errc::io_error));
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json root = nlohmann::json::parse(text.str());  // parse errors pass through

  const auto decodeFailure = [] {
    return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
  };
  // Every missing key or wrong JSON type along tensors.psi.data_base64 gives the same decode
  // error.
  if (!root.is_object()) throw decodeFailure();
  const auto tensors = root.find("tensors");
  if (tensors == root.end() || !tensors->is_object()) throw decodeFailure();
  const auto psi = tensors->find("psi");
  if (psi == tensors->end() || !psi->is_object()) throw decodeFailure();
  const auto data = psi->find("data_base64");
  if (data == psi->end() || !data->is_string()) throw decodeFailure();
  const std::optional<std::vector<std::uint8_t>> bytes =
      internal::decodeBase64IgnoringUnknown(data->get_ref<const std::string&>());
  if (!bytes) throw decodeFailure();
  // Fewer than four bytes cannot hold a single float, so this case gets its own error, separate
  // from a decode failure.
  if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

  // Integer division drops trailing bytes: 10 decoded bytes give 2 values, and the last 2 bytes
  // are ignored.
  std::vector<double> values(bytes->size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint8_t* b = bytes->data() + 4 * i;
    // Bytes are assembled little-endian whatever the host order, then bit-copied into a float and
    // widened to double; bytes 00 00 80 3F give 0x3F800000, which is 1.0.
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    values[i] = value;
  }
  return values;
}

}  // namespace VoxLattice
