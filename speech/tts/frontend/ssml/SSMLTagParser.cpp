/*
 * Finds phoneme, sub and say-as elements by running one regular expression per element over a
 * UTF-16 copy of the input. The attribute values are then read from each match's attribute text
 * with further expressions. Match ranges come back as byte offsets into the UTF-8 input, so the
 * attribute slice, the content slice and each value are cut from the original string. Matches are
 * gathered element by element, turned into tags by tagType, and the whole list is finally sorted
 * by start, last first.
 */
#include "speech/tts/frontend/ssml/SSMLTagParser.h"

#include <algorithm>
#include <optional>
#include <string>

#include "speech/tts/frontend/ssml/internal/SsmlText.h"

namespace VoxLattice {
namespace {

using internal::IcuRegex;
using internal::Utf16Text;

// Group 1 of each element pattern is the attribute text and group 2 the content. Content cannot
// contain "<", so an element wrapping other markup does not match. Element and attribute names
// match in any case, as the uppercase test shows.
struct Expressions {
  IcuRegex phoneme{R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)", true};
  IcuRegex sub{R"(<sub\s+([^>]+)>([^<]*)</sub>)", true};
  IcuRegex sayAs{R"(<say-as\s+([^>]+)>([^<]*)</say-as>)", true};
  // The leading \b stops "ph" from matching the tail of "alphabet". A value must close with a
  // quote, so alias='a with no closing quote yields no value.
  IcuRegex ph{R"(\bph\s*=\s*["']([^"']*)["'])", true};
  IcuRegex alphabet{R"(\balphabet\s*=\s*["']([^"']*)["'])", true};
  IcuRegex alias{R"(\balias\s*=\s*["']([^"']*)["'])", true};
  IcuRegex interpretAs{R"(\binterpret-as\s*=\s*["']([^"']*)["'])", true};
  IcuRegex format{R"(\bformat\s*=\s*["']([^"']*)["'])", true};
};

// Built once, thread-safely; matching only reads them.
const Expressions& expressions() {
  // A function-local static is built once on first use, and the language makes that initialization
  // thread-safe.
  static const Expressions instance;
  return instance;
}

// Group 1 of the first match of `attribute` in the attribute text.
std::optional<std::string> attributeValue(const IcuRegex& attribute, const std::string& attributes) {
  const Utf16Text text(attributes);
  const auto match = attribute.findFirst(text);
  // No match, or a group without a byte range, counts as an absent attribute for the caller.
  if (!match || match->size() < 2 || !(*match)[1]) return std::nullopt;
  const auto& range = *(*match)[1];
  return attributes.substr(range.begin, range.end - range.begin);
}

enum class Element { phoneme, sub, sayAs };

// Only the required attribute decides whether a tag exists. A missing alphabet falls back to
// "ipa", and a missing format stays empty. For example, <phoneme ph='x'> gets alphabet "ipa".
std::optional<SSMLParsedTag::TagType> tagType(Element element, const std::string& attributes, std::string content) {
  const Expressions& e = expressions();
  switch (element) {
    case Element::phoneme: {
      auto ph = attributeValue(e.ph, attributes);
      if (!ph) return std::nullopt;
      return SSMLParsedTag::Phoneme{attributeValue(e.alphabet, attributes).value_or("ipa"), std::move(*ph),
                                    std::move(content)};
    }
    case Element::sub: {
      auto alias = attributeValue(e.alias, attributes);
      if (!alias) return std::nullopt;
      return SSMLParsedTag::Sub{std::move(*alias), std::move(content)};
    }
    case Element::sayAs: {
      auto interpretAs = attributeValue(e.interpretAs, attributes);
      if (!interpretAs) return std::nullopt;
      return SSMLParsedTag::SayAs{std::move(*interpretAs), attributeValue(e.format, attributes), std::move(content)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view input) {
  std::vector<SSMLParsedTag> tags;
  // An empty input returns before any UTF-16 copy is built.
  if (input.empty()) return tags;
  const Expressions& e = expressions();
  const Utf16Text text(input);
  // This order of elements is the tie order for equal starts, because the sort below is stable.
  const std::pair<const IcuRegex*, Element> elements[] = {
      {&e.phoneme, Element::phoneme}, {&e.sub, Element::sub}, {&e.sayAs, Element::sayAs}};
  for (const auto& [expression, element] : elements) {
    for (const auto& match : expression->findAll(text)) {
      // A range that does not convert to byte offsets is skipped.
      if (match.size() < 3 || !match[0] || !match[1] || !match[2]) continue;
      const auto slice = [&](const internal::ByteRange& r) {
        return std::string(input.substr(r.begin, r.end - r.begin));
      };
      auto type = tagType(element, slice(*match[1]), slice(*match[2]));
      if (!type) continue;
      tags.push_back(SSMLParsedTag{std::move(*type), {match[0]->begin, match[0]->end}});
    }
  }
  // Descending start means that replacing ranges in list order never shifts the offsets of tags
  // still to come. In "A <sub alias='x'>B</sub> C <say-as ...>", the say-as comes first and the
  // sub at byte 2 last.
  std::stable_sort(tags.begin(), tags.end(),
                   [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.range.begin > b.range.begin; });
  return tags;
}

}  // namespace VoxLattice
