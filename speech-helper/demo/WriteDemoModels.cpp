// speech-helper-demo-models <folder>: writes the testing library's small Parakeet-shaped
// recognition models (version 3) under <folder> and prints the model folder's path. The
// models map audio levels to placeholder tokens; they show the helper at work, they do
// not recognise speech.
#include <exception>
#include <iostream>

#include "testing/ParakeetModelBuilder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: speech-helper-demo-models <folder>\n";
    return 1;
  }
  try {
    const auto folder = voxl::testing::writeParakeetRepository(
        argv[1], {.version = voxl::testing::ParakeetVersion::v3, .vocabularyAsObject = true});
    std::cout << folder.string() << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "speech-helper-demo-models: " << error.what() << "\n";
    return 1;
  }
}
