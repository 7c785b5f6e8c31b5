// Tests of runtime/base/catalogue.h (The message catalogue: numbered messages by (set, number),
// with their severity and text, read from the runtime's one catalogue file (compiled in)):
// MessageCatalogue.
#include "runtime/base/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/message_names.h"

namespace {

TEST(MessageCatalogue, FormatsEachArgumentKind) {
  const rt::MessageCatalogue catalogue(
      "# comment\n"
      "7 1 E levels Variable %1 has %2 levels, %3 of them %4%%.\n"
      "7 2 N plain Plain %2 before %1\n"
      "7 3 T title A title\n");
  const char aName[] = "HeightXX";
  const host::MsgArg aArg[] = {host::MsgArg::name(aName, 6), host::MsgArg::integer(12),
                               host::MsgArg::real(0.25), host::MsgArg::text("used")};
  EXPECT_EQ(catalogue.format(7, 1, aArg), "Variable Height has 12 levels, 0.25 of them used%.");
  EXPECT_EQ(catalogue.log_line(7, 1, aArg),
            "ERROR: Variable Height has 12 levels, 0.25 of them used%.");
  EXPECT_EQ(catalogue.log_line(7, 2, aArg), "NOTE: Plain 12 before Height");
  EXPECT_EQ(catalogue.log_line(7, 3, {}), "A title");
  EXPECT_EQ(catalogue.size(), 3u);
}

// A text from data cannot start a log line of its own: control bytes are escaped, and a long
// text is cut at the start of a character. Before, a cell's newline reached the log raw.
TEST(MessageCatalogue, ShownTextEscapesControlBytesAndCutsLongTexts) {
  struct Case {
    const char* zName;
    std::string z;
    size_t nMax;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", "Ozone 41", 40, "Ozone 41"},
      {"newlineThenError", "5\nERROR: forged", 40, "5\\nERROR: forged"},
      {"tabAndReturn", "a\tb\r", 40, "a\\tb\\r"},
      {"nul",
       std::string("7\0"
                   "8",
                   3),
       40, "7\\08"},
      {"otherControlAndDel", "6\x01\x7f", 40, "6\\x01\\x7f"},
      {"cutAtLimit", "abcdef", 4, "abc...f"},
      {"cutKeepsTheEnd", "0123456789abcdefghij", 8, "012345...ij"},
      {"exactlyAtLimit", "abcd", 4, "abcd"},
      // "é" is two bytes: a cut inside it keeps the whole character out.
      {"cutBeforeCharacter", "ab\xC3\xA9z", 3, "ab..."},
      {"tailStartsAtACharacter", "abcdefghi\xC3\xA9z", 8, "abcdef...z"},
      {"escapeAfterCut", "ab\ncd", 3, "ab\\n..."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(rt::shown_text(c.z, c.nMax), c.want);
  }
  const rt::MessageCatalogue catalogue("1 1 N cell The cell %1 of %2.\n");
  const char aName[] = {'v', '\n', '1'};
  const host::MsgArg aArg[] = {host::MsgArg::text("a\nERROR: x"), host::MsgArg::name(aName, 3)};
  EXPECT_EQ(catalogue.log_line(1, 1, aArg), "NOTE: The cell a\\nERROR: x of v\\n1.");
  const std::string zLong(rt::kArgumentMax + 10, 'x');
  const host::MsgArg aLong[] = {host::MsgArg::text(zLong.c_str())};
  EXPECT_EQ(catalogue.format(1, 1, aLong),
            "The cell " + std::string(rt::kArgumentMax - rt::kArgumentMax / 4, 'x') + "..." +
                std::string(rt::kArgumentMax / 4, 'x') + " of .");
}

TEST(MessageCatalogue, MissingArgumentsAndUnknownMessages) {
  const rt::MessageCatalogue catalogue("1 1 W only Only %1 and %2.\n");
  EXPECT_EQ(catalogue.log_line(1, 1, {}), "WARNING: Only  and .");
  const host::MsgArg aArg[] = {host::MsgArg::integer(3)};
  EXPECT_EQ(catalogue.log_line(9, 9, aArg), "ERROR: Message 9/9 is not in the catalogue. [3]");
}

TEST(MessageCatalogue, RejectsMalformedEntries) {
  EXPECT_THROW(rt::MessageCatalogue("x 1 E key text\n"), std::runtime_error);
  EXPECT_THROW(rt::MessageCatalogue("1 1 Q key text\n"), std::runtime_error);
  EXPECT_THROW(rt::MessageCatalogue("1 1 E a a\n1 1 E b b\n"), std::runtime_error);
}

TEST(MessageCatalogue, BuiltinCatalogueLoads) {
  const rt::MessageCatalogue& catalogue = rt::MessageCatalogue::builtin();
  ASSERT_NE(catalogue.find(msg::command::kSet, msg::command::kVuProcedureStepBegan), nullptr);
  EXPECT_EQ(catalogue.find(msg::command::kSet, msg::command::kVuProcedureStepBegan)->severity,
            rt::Severity::kNote);
}

// The integer literals of the argument that starts at zText[i]: up to the first ',' or ')' outside
// brackets ("bFcs ? 402 : 401" gives both; a variable none).
std::vector<int> literals_of_argument(const std::string& zText, size_t i) {
  int depth = 0;
  size_t iEnd = i;
  for (; iEnd < zText.size(); ++iEnd) {
    const char ch = zText[iEnd];
    if (ch == '(' || ch == '[' || ch == '{') ++depth;
    if (ch == ')' || ch == ']' || ch == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (ch == ',' && depth == 0) break;
  }
  const std::string zArg = zText.substr(i, iEnd - i);
  std::vector<int> aNumber;
  static const std::regex kLiteral(R"((^|[^\w.\[])(\d+)(?![\w.\]]))");
  for (std::sregex_iterator it(zArg.begin(), zArg.end(), kLiteral), end; it != end; ++it) {
    aNumber.push_back(std::stoi((*it)[2].str()));
  }
  return aNumber;
}

// Every numbered message the sources can issue with a literal number is in the catalogue: the
// explicit (set, number) calls of the module and the runtime, the module's helpers that write a
// message of their area's set, and the data library's fail_step (set 212). A message issued with
// a number the catalogue lacks reaches the user as "Message s/n is not in the catalogue". A call
// that names its message (msg::SET::kNAME) needs no scan: the names are made from the catalogue,
// so a message it lacks cannot be named.
TEST(MessageCatalogue, EveryMessageTheCodeIssuesIsInTheCatalogue) {
  const char* zSource = std::getenv("VU_SOURCE_DIR");
  if (zSource == nullptr) GTEST_SKIP() << "VU_SOURCE_DIR is not set";
  namespace fs = std::filesystem;
  // Calls with the set first, then the number.
  static const std::regex kExplicit(
      R"(\b(log_message|xpmlog|xpmstr|wkread|rpxmsg|rpxmsgs|message_text)\(\s*(\d+)\s*,\s*)");
  // Helpers whose first argument after the run state is a message number of their area's set.
  static const std::regex kProcedure(
      R"(\b(abandon_group|fail|warn|note|note_with_name|end_run|info_row|put_message|)"
      R"(value_message|message_length|catalogue_text|format_field|new_data_object|)"
      R"(object_name|group)\(\s*(?:(?:\*?rs|rs_),\s*)?(?=\d))");
  static const std::regex kDataLibrary(R"(\bfail_step\(\s*)");
  const rt::MessageCatalogue& catalogue = rt::MessageCatalogue::builtin();
  std::set<std::pair<int, int>> aIssued;
  std::ostringstream missing;
  size_t nFile = 0;
  for (const char* zFolder :
       {"frame", "normal", "output", "sequential", "plots", "levelize", "effects", "runtime"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(zSource) / zFolder)) {
      const fs::path& path = entry.path();
      const std::string zName = path.filename().string();
      if (path.extension() != ".cpp" && path.extension() != ".h") continue;
      if (zName.find("_test") != std::string::npos) continue;
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      const std::string zText = text.str();
      ++nFile;
      auto note = [&](int set, size_t iArg, const std::smatch& match) {
        for (int number : literals_of_argument(zText, iArg)) {
          if (!aIssued.insert({set, number}).second) continue;
          if (catalogue.find(set, number) == nullptr) {
            missing << path.lexically_relative(zSource).string() << ": " << match.str(0) << " -> "
                    << set << "/" << number << "\n";
          }
        }
      };
      for (std::sregex_iterator it(zText.begin(), zText.end(), kExplicit), end; it != end; ++it) {
        note(std::stoi((*it)[2].str()), static_cast<size_t>(it->position(0) + it->length(0)), *it);
      }
      // The helpers write the procedure's messages (set 661), in the model effects and the
      // levelization those of the levelization (set 174).
      const std::string_view zArea(zFolder);
      const int helperSet = zArea == "effects" || zArea == "levelize" ? 174 : 661;
      if (zArea != "runtime") {
        for (std::sregex_iterator it(zText.begin(), zText.end(), kProcedure), end; it != end;
             ++it) {
          note(helperSet, static_cast<size_t>(it->position(0) + it->length(0)), *it);
        }
      }
      for (std::sregex_iterator it(zText.begin(), zText.end(), kDataLibrary), end; it != end;
           ++it) {
        note(212, static_cast<size_t>(it->position(0) + it->length(0)), *it);
      }
    }
  }
  EXPECT_GT(nFile, 100u);
  EXPECT_GT(aIssued.size(), 100u);  // the scan still finds the literal numbers left
  EXPECT_EQ(missing.str(), "");
}

}  // namespace
