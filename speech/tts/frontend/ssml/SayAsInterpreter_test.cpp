/*
 * Table-driven checks of SayAsInterpreter::interpret. Each Case gives the interpret-as value, the
 * content, the expected words and an optional format, and check runs the rows in order, naming
 * each in the failure trace. The tables cover each kind's normal readings, edge numbers where
 * suffix or year rules change, and inputs that must come back as given.
 */
#include "speech/tts/frontend/ssml/SayAsInterpreter.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

struct Case {
  const char* interpretAs;
  const char* content;
  const char* expected;
  // The format defaults to empty, so most rows list only three fields.
  std::optional<std::string> format = std::nullopt;
};

void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(std::string(c->interpretAs) + " '" + c->content + "'");
    EXPECT_EQ(SayAsInterpreter::interpret(c->content, c->interpretAs, c->format), c->expected);
  }
}

TEST(SayAsInterpreter, charactersNumbersAndDigits) {
  // The space in "AB 1" is a cluster of its own, hence three spaces in the result. "3." reads as
  // three, but "." alone is left. Twenty digits come back as written. Suffix rules turn "one
  // thousand three" into "one thousand third" and "one hundred twelve" into "one hundred twelfth".
  const Case cases[] = {
      {"Characters", "AB 1", "A B   1"},
      {" SPELL-OUT\t", "e\u0301!", "e\u0301 !"},
      {"cardinal", "1,234", "one thousand two hundred thirty-four"},
      {"number", "-7", "minus seven"},
      {"cardinal", "1.5", "one point five"},
      {"cardinal", "-12.25", "minus twelve point two five"},
      {"cardinal", "1,234.5", "one thousand two hundred thirty-four point five"},
      {"cardinal", "3.", "three"},
      {"cardinal", ".", "."},
      {"cardinal", "4-2", "4-2"},
      {"cardinal", "abc", "abc"},
      {"cardinal", "101", "one hundred one"},
      {"cardinal", "99999999999999999999", "99999999999999999999"},
      {"ordinal", "21st", "twenty-first"},
      {"ordinal", "3", "third"},
      {"ordinal", "112", "one hundred twelfth"},
      {"ordinal", "111", "one hundred eleventh"},
      {"ordinal", "100", "one hundredth"},
      {"ordinal", "40", "fortieth"},
      {"ordinal", "0", "zeroth"},
      {"ordinal", "22", "twenty-second"},
      {"ordinal", "1003", "one thousand third"},
      {"ordinal", "25", "twenty-fifth"},
      {"ordinal", "68", "sixty-eighth"},
      {"ordinal", "99", "ninety-ninth"},
      {"ordinal", "24", "twenty-fourth"},
      {"ordinal", "nth", "nth"},
      {"digits", "4-2 1", "four two one"},
      {"digits", "none", ""},
      {"telephone", "(555) 010-2030", "five five five zero one zero two zero three zero"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(SayAsInterpreter, datesAndYears) {
  // The month position is checked against 1 to 12, so 13/01/2020 stays as written. An unknown
  // format acts as mdy, and "12/25" lacks the year that mdy needs.
  const Case cases[] = {
      {"date", "12/25/2023", "December twenty-fifth twenty twenty-three"},
      {"date", "25/12/1999", "twenty-fifth December nineteen ninety-nine", "DMY"},
      {"date", "2005-07-04", "two thousand five July fourth", "ymd"},
      {"date", "13/01/2020", "13/01/2020"},
      {"date", "12/25/2023", "December twenty-fifth twenty twenty-three", "xyz"},
      {"date", "7/4", "July fourth", "md"},
      {"date", "4/7", "fourth July", "dm"},
      {"date", "3", "March", "m"},
      {"date", "31", "thirty-first", "d"},
      {"date", "12/25", "12/25"},
      {"date", "no digits", "no digits"},
      {"date", "1905", "nineteen oh five", "y"},
      {"date", "2000", "two thousand", "y"},
      {"date", "1900", "nineteen hundred", "y"},
      {"date", "1000", "ten hundred", "y"},
      {"date", "2010", "twenty ten", "y"},
      {"date", "2009", "two thousand nine", "y"},
      {"date", "999", "nine hundred ninety-nine", "y"},
      {"date", "10000", "ten thousand", "y"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(SayAsInterpreter, timesDurationsAndFractions) {
  // A clock time ignores seconds and drops pieces that do not parse, so "7:30 PM" is left as
  // written. Zero minutes and zero seconds give no duration words. "1/0" has a denominator below 1
  // and is returned.
  const Case cases[] = {
      {"time", "3:00", "three o'clock"},
      {"time", "3:05", "three oh five"},
      {"time", "14:30", "fourteen thirty"},
      {"time", "7:30 PM", "7:30 PM"},
      {"time", " 9 : 15 : 40 ", "nine fifteen"},
      {"time", "2'30\"", "two minutes thirty seconds"},
      {"time", "1'", "one minute"},
      {"time", "1\"", "one second"},
      {"time", "0'0\"", "0'0\""},
      {"time", "noon", "noon"},
      {"fraction", "1/2", "one half"},
      {"fraction", "3/2", "three halves"},
      {"fraction", "1/4", "one quarter"},
      {"fraction", "3/4", "three quarters"},
      {"fraction", "2/3", "two thirds"},
      {"fraction", "1/3", "one third"},
      {"fraction", "5/12", "five twelfths"},
      {"fraction", "1 1/2", "one and one half"},
      {"fraction", "1+1/2", "one and one half"},
      {"fraction", "1/0", "1/0"},
      {"fraction", "a/b", "a/b"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(SayAsInterpreter, unknownKindsReturnTheContentAsGiven) {
  // An unknown kind returns the content with its surrounding spaces intact.
  EXPECT_EQ(SayAsInterpreter::interpret("  $5 ", "currency", std::nullopt), "  $5 ");
  // Known kinds read the trimmed content and fall back to it.
  EXPECT_EQ(SayAsInterpreter::interpret("  abc\t", "cardinal", std::nullopt), "abc");
}

}  // namespace
}  // namespace VoxLattice
