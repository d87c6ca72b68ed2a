#pragma once
// One SSML element the synthesis front end understands, as found in a text: which
// element with its attributes and content, and where it stands.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace VoxLattice {

struct SSMLParsedTag {
  // <phoneme alphabet=".." ph="..">content</phoneme>; alphabet "ipa" when not given.
  struct Phoneme {
    std::string alphabet;
    std::string ph;
    std::string content;
  };
  // <sub alias="..">content</sub>
  struct Sub {
    std::string alias;
    std::string content;
  };
  // <say-as interpret-as=".." format="..">content</say-as>
  struct SayAs {
    std::string interpretAs;
    std::optional<std::string> format;
    std::string content;
  };
  using TagType = std::variant<Phoneme, Sub, SayAs>;

  // Byte offsets into the parsed text, from the element's "<" to past the ">" of its
  // end tag.
  struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  TagType type;
  Range range;
};

}  // namespace VoxLattice
