#include "desktop-helpers/context-menu/HelperMessages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/jsonlines/JsonLineEmitter.h"

namespace QuorvalenContextMenuHelper {
namespace {

std::string line(const nlohmann::ordered_json& object) {
  return platform::concurrency::JsonLineEmitter::serialize(object);
}

TEST(HelperRequest, parsesOnlyWellTypedObjects) {
  struct Case {
    const char* input;
    HelperRequest expected;
  };
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"text":"Hi","process_id":42})", {"Hi", 42}},
      {R"({"text":"","other":true})", {"", std::nullopt}},
      {R"({"text":null,"process_id":null})", {}},
      {R"({"process_id":42.0})", {std::nullopt, 42}},
      // A wrong type anywhere empties the whole request, text included.
      {R"({"text":"Hi","process_id":"42"})", {}},
      {R"({"text":"Hi","process_id":4.5})", {}},
      {R"({"text":7})", {}},
      {R"({"process_id":18446744073709551615})", {}},
      {R"({"process_id":-3})", {std::nullopt, -3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(HelperRequest::parse(c.input), c.expected);
  }
}

TEST(HelperEnvelope, writesPresentFieldsInOrderAndLeavesAbsentOnesOut) {
  HelperEnvelope envelope;
  envelope.trusted = false;
  envelope.requiresSettings = true;
  envelope.text = "a/b";
  AppContext context;
  context.appName = "Text Editor";
  context.processId = 42;
  context.source = "clipboard";
  envelope.context = context;
  EXPECT_EQ(line(envelope.toJson()),
            R"({"ok":true,"supported":true,"trusted":false,"requires_settings":true,"text":"a\/b",)"
            R"("context":{"platform":"linux","app_name":"Text Editor","process_id":42,"source":"clipboard"}})");
  EXPECT_EQ(line(HelperEnvelope{}.toJson()), R"({"ok":true,"supported":true})");
}

TEST(SelectionEvent, alwaysCarriesHasTextAndOnlyPresentText) {
  EXPECT_EQ(line(SelectionEvent{"cleared", 3, 4.5, std::nullopt, false}.toJson()),
            R"({"event":"cleared","x":3.0,"y":4.5,"has_text":false})");
  EXPECT_EQ(line(SelectionEvent{"selection", 1, 2, "hi", true}.toJson()),
            R"({"event":"selection","x":1.0,"y":2.0,"text":"hi","has_text":true})");
}

TEST(HelperMessages, invalidUtf8FromOtherApplicationsStillEncodes) {
  EXPECT_EQ(validUtf8("ok \xC3\xA9 \xFF end \xE2\x82"), "ok \xC3\xA9 \xEF\xBF\xBD end \xEF\xBF\xBD\xEF\xBF\xBD");
  AppContext context;
  context.windowTitle = "bad \xC0\xAF title";
  EXPECT_FALSE(line(context.toJson()).empty());
}

TEST(HelperMessages, trimsOuterWhiteSpaceAndLineBreaksOnly) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"  hello  ", "hello"},
      {"\n\t a  b \r\n", "a  b"},
      {" \n\t ", ""},
      {"\xC2\xA0nbsp\xE2\x80\xA8", "nbsp"},  // no-break space, line separator
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trimmed(c.input), c.expected);
  }
}

}  // namespace
}  // namespace QuorvalenContextMenuHelper
