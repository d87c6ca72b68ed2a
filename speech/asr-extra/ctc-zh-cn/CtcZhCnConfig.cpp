#include "speech/asr-extra/ctc-zh-cn/CtcZhCnConfig.h"

#include "speech/foundation/ModelNames.h"

namespace VoxLattice::CtcZhCnConfig {

// Builds the Mandarin CTC model description once, on first call, and returns that same instance
// afterwards; its file names come from ModelNames, and jointFile stays empty because a CTC model
// has no joint network.
const ParakeetLanguageModelConfig& config() {
  static const ParakeetLanguageModelConfig instance{
      .blankId = 7000,
      .repository = Repo::parakeetCtcZhCn,
      .languageLabel = "CTC zh-CN",
      .loggerCategory = "CtcZhCnModels",
      .preprocessorFile = std::string(ModelNames::CTCZhCn::preprocessorFile),
      .encoderFile = std::string(ModelNames::CTCZhCn::encoderFile),
      .decoderFile = std::string(ModelNames::CTCZhCn::decoderFile),
      .vocabularyFile = std::string(ModelNames::CTCZhCn::vocabularyFile),
      .jointFile = std::nullopt,
      .supportsInt8Encoder = true,
      .encoderFp32File = std::string(ModelNames::CTCZhCn::encoderFp32File),
  };
  return instance;
}

}  // namespace VoxLattice::CtcZhCnConfig
