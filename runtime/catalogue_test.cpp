// Tests of runtime/catalogue.h (The message catalogue: numbered messages by (set, number), with
// their severity and text, read from the runtime's one catalogue file (compiled in)):
// MessageCatalogue.
#include "runtime/catalogue.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(MessageCatalogue, FormatsEachArgumentKind) {
  // The first field is the set and the second the number. The third is a severity letter (E, N or
  // T are used here), and the rest of the line is the text; the "#" line is a comment.
  const rt::MessageCatalogue catalogue(
      "# comment\n"
      "7 1 E Variable %1 has %2 levels, %3 of them %4%%.\n"
      "7 2 N Plain %2 before %1\n"
      "7 3 T A title\n");
  const char aName[] = "HeightXX";
  // The name argument takes only its first 6 bytes, so "HeightXX" renders as "Height".
  const host::MsgArg aArg[] = {host::MsgArg::name(aName, 6), host::MsgArg::integer(12),
                               host::MsgArg::real(0.25), host::MsgArg::text("used")};
  // %N picks the Nth argument and %% gives a single percent sign.
  EXPECT_EQ(catalogue.format(7, 1, aArg), "Variable Height has 12 levels, 0.25 of them used%.");
  EXPECT_EQ(catalogue.log_line(7, 1, aArg),
            "ERROR: Variable Height has 12 levels, 0.25 of them used%.");
  // Arguments can be used in any order: %2 comes before %1 here.
  EXPECT_EQ(catalogue.log_line(7, 2, aArg), "NOTE: Plain 12 before Height");
  // A T message has no severity prefix.
  EXPECT_EQ(catalogue.log_line(7, 3, {}), "A title");
  EXPECT_EQ(catalogue.size(), 3u);
}

TEST(MessageCatalogue, MissingArgumentsAndUnknownMessages) {
  const rt::MessageCatalogue catalogue("1 1 W Only %1 and %2.\n");
  // Arguments that are not passed render as nothing.
  EXPECT_EQ(catalogue.log_line(1, 1, {}), "WARNING: Only  and .");
  const host::MsgArg aArg[] = {host::MsgArg::integer(3)};
  // An unknown message gives an ERROR line that names the set and number, with the arguments in
  // brackets.
  EXPECT_EQ(catalogue.log_line(9, 9, aArg), "ERROR: Message 9/9 is not in the catalogue. [3]");
}

TEST(MessageCatalogue, RejectsMalformedEntries) {
  // The three bad inputs are a set that is not a number, an unknown severity letter, and a (set,
  // number) given twice.
  EXPECT_THROW(rt::MessageCatalogue("x 1 E text\n"), std::runtime_error);
  EXPECT_THROW(rt::MessageCatalogue("1 1 Q text\n"), std::runtime_error);
  EXPECT_THROW(rt::MessageCatalogue("1 1 E a\n1 1 E b\n"), std::runtime_error);
}

TEST(MessageCatalogue, BuiltinCatalogueLoads) {
  const rt::MessageCatalogue& catalogue = rt::MessageCatalogue::builtin();
  ASSERT_NE(catalogue.find(1, 1), nullptr);
  EXPECT_EQ(catalogue.find(1, 1)->severity, rt::Severity::kNote);
}

}  // namespace
