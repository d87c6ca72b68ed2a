#pragma once
// The English words for the content of an SSML say-as element, by its interpret-as value
// (and, for dates, its format): spelled characters, cardinals (a decimal point is read
// "point": "1.5" -> "one point five"), ordinals, digit strings, telephone numbers,
// dates, clock times and durations, fractions. Numbers are written by the CLDR English
// spell-out rules ("twenty-one", "one hundred one", "minus five"; from 10^18 on, digits).
//
//   SayAsInterpreter::interpret("12/25/2023", "date", std::nullopt);
//   // "December twenty-fifth twenty twenty-three"
//
// Input a rule cannot read comes back trimmed of spaces and tabs; an unknown
// interpret-as value gives the content exactly as given. Never fails; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace VoxLattice {

class SayAsInterpreter {
 public:
  SayAsInterpreter() = delete;

  // interpret-as (any case, spaces and tabs around ignored): "characters", "spell-out",
  // "cardinal", "number", "ordinal", "digits", "date" (format "mdy" (default), "dmy",
  // "ymd", "md", "dm", "y", "m", "d"; any other acts as "mdy"), "time", "telephone",
  // "fraction".
  static std::string interpret(std::string_view content, std::string_view interpretAs,
                               const std::optional<std::string>& format);
};

}  // namespace VoxLattice
