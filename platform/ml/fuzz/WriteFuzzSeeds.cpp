// Writes the graphs of the test builders into a folder, one "<model>.onnx" each, as
// seeds for the loading fuzzer (fuzz/MLModelLoad_fuzzer.cpp): graphs of every operator
// the tests use, in the shapes the speech models have.
//
//   build/dev/bin/ml-fuzz-seeds /tmp/ml-corpus

#include <filesystem>
#include <iostream>
#include <string>

#include "testing/CtcModelBuilder.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/LSEENDModelBuilder.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/SortformerModelBuilder.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;
using namespace voxl::testing;

int main(int argc, char** argv) {
  // Exactly one argument, the output folder; anything else prints the usage and exits with 2.
  if (argc != 2) {
    std::cerr << "usage: ml-fuzz-seeds <output folder>\n";
    return 2;
  }
  const fs::path output = argv[1];
  fs::create_directories(output);
  // The builders write their folders into a temporary folder; only the `model.onnx` files found
  // there are copied to the output.
  TempDir dir;
  for (const ParakeetVersion version :
       {ParakeetVersion::v2, ParakeetVersion::v3, ParakeetVersion::tdtCtc110m, ParakeetVersion::tdtJa}) {
    writeParakeetRepository(dir.path() / "parakeet", {.version = version});
  }
  writeCtcCompanionFolder(dir.path() / "ctc-raw");
  writeCtcCompanionFolder(dir.path() / "ctc-softmax",
                          {.head = CtcCompanionOptions::Head::softmax, .outputRank = 4, .audioRank2 = true});
  // Both diarizer models are written under the same `diarizer` folder.
  writeToneSegmentationModel(dir.path() / "diarizer", {});
  writeSpectralEmbeddingModel(dir.path() / "diarizer", {});
  writeLSEENDModelFolder(dir.path() / "lseend", "LSEEND", {});
  writeSortformerModel(dir.path() / "sortformer", "Sortformer", {});

  int written = 0;
  // The walk finds every file named `model.onnx` at any depth under the temporary folder.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.path().filename() != "model.onnx") continue;
    // The seed is named after the model's folder relative to the temporary folder, with '/' turned
    // into '_': a model at `a/b/model.onnx` is copied as `a_b.onnx`.
    std::string name = fs::relative(entry.path().parent_path(), dir.path()).string();
    for (char& c : name) c = c == '/' ? '_' : c;
    // Existing seeds of the same name are replaced, so rerunning into the same folder refreshes
    // them.
    fs::copy_file(entry.path(), output / (name + ".onnx"), fs::copy_options::overwrite_existing);
    ++written;
  }
  std::cout << written << " graphs written to " << output.string() << "\n";
  // Exit code 1 when no graph was found, so a builder that stops writing `model.onnx` fails the
  // run instead of leaving an empty corpus.
  return written > 0 ? 0 : 1;
}
