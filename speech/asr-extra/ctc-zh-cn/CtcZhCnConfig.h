#pragma once
// The Mandarin Parakeet CTC models: blank 7000, repository parakeet-ctc-zh-cn, an
// 8-bit ("Encoder-v2-int8.mlmodelc") and a 32-bit ("Encoder-v1-fp32.mlmodelc") encoder,
// no joint network.
//
//   auto models = ParakeetLanguageModels::downloadAndLoad(CtcZhCnConfig::config());

#include "speech/asr-extra/ctc-zh-cn/ParakeetLanguageModelConfig.h"

namespace VoxLattice::CtcZhCnConfig {

const ParakeetLanguageModelConfig& config();

}  // namespace VoxLattice::CtcZhCnConfig
