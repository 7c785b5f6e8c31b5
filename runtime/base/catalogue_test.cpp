// Tests of runtime/base/catalogue.h (The message catalogue: numbered messages by (set, number),
// with their severity and text, read from the runtime's one catalogue file (compiled in)):
// MessageCatalogue.
#include "runtime/base/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// The arguments of the call whose '(' ends just before zText[i]: their [start, end) up to the
// ')' that closes the call (commas and brackets inside nested brackets kept).
std::vector<std::pair<size_t, size_t>> call_arguments(const std::string& zText, size_t i) {
  std::vector<std::pair<size_t, size_t>> aSpan;
  int depth = 0;
  size_t iStart = i;
  for (size_t j = i; j < zText.size(); ++j) {
    const char ch = zText[j];
    if (ch == '(' || ch == '[' || ch == '{') ++depth;
    if (ch == ')' || ch == ']' || ch == '}') {
      if (depth == 0) {
        aSpan.emplace_back(iStart, j);
        return aSpan;
      }
      --depth;
    }
    if (ch == ',' && depth == 0) {
      aSpan.emplace_back(iStart, j);
      iStart = j + 1;
    }
  }
  return {};
}

// The integer literals an argument gives as its value: of "c ? A : B" those of A and B (the
// condition's are not a message), of any other argument every literal ("19 + i" gives 19).
std::vector<int> value_literals(std::string zArg) {
  int depth = 0;
  for (size_t i = 0; i < zArg.size(); ++i) {
    const char ch = zArg[i];
    if (ch == '(' || ch == '[' || ch == '{') ++depth;
    if (ch == ')' || ch == ']' || ch == '}') --depth;
    if (ch == '?' && depth == 0) {
      zArg = zArg.substr(i + 1);
      break;
    }
  }
  std::vector<int> aNumber;
  static const std::regex kLiteral(R"((^|[^\w.\[])(\d+)(?![\w.\]]))");
  for (std::sregex_iterator it(zArg.begin(), zArg.end(), kLiteral), end; it != end; ++it) {
    aNumber.push_back(std::stoi((*it)[2].str()));
  }
  return aNumber;
}

// A call that names a message: the function, the files it is called in (a name ending in '/'
// stands for its folder, "" for every file), the set when the call does not take it (-1: the
// set is its first argument) and the index of the message number among its arguments.
struct MessageCall {
  std::vector<std::string> aFunction;  // its names (one or more)
  std::vector<std::string> aWhere;
  int set;
  size_t iNumber;
};

const std::vector<MessageCall>& message_calls() {
  const std::vector<std::string> kModule = {"frame/",      "normal/", "output/",
                                            "sequential/", "plots/",  "record/"};
  static const std::vector<MessageCall> kCalls = {
      {{"log_message", "message_text", "wkread", "xpmstr", "xpmlog", "rpxmsg", "rpxmsgs",
        "catalogue.find", "catalogue.format", "catalogue.log_line", "catalogue().find",
        "catalogue().format", "catalogue().log_line"},
       {""},
       -1,
       1},
      {{"fail"}, kModule, msg::impute::kSet, 0},
      {{"warn"}, kModule, msg::impute::kSet, 1},
      {{"abandon_group"}, kModule, msg::impute::kSet, 1},
      {{"end_run"}, {"normal/parameter_sets.cpp"}, msg::impute::kSet, 0},
      {{"info_row"}, {"output/fixed_tables.cpp"}, msg::impute::kSet, 1},
      {{"value_message"}, {"output/fixed_tables.cpp"}, msg::impute::kSet, 1},
      {{"put_message"}, {"output/fixed_tables.cpp"}, msg::impute::kSet, 2},
      {{"put_message"}, {"frame/setup_records.cpp"}, msg::impute::kSet, 3},
      {{"message_length"}, {"frame/setup_records.cpp"}, msg::impute::kSet, 0},
      {{"format_field"}, {"frame/setup_plots.cpp"}, msg::impute::kSet, 0},
      {{"note"}, {"plots/ods_plots.cpp"}, msg::impute::kSet, 1},
      {{"object_name"}, {"plots/ods_plots.cpp"}, msg::impute::kSet, 0},
      {{"new_data_object"}, {"plots/ods_plots.cpp"}, msg::impute::kSet, 1},
      {{"note_with_name"}, {"plots/device_plots.cpp"}, msg::impute::kSet, 0},
      {{"message_variable"}, {"plots/device_plots.cpp"}, msg::impute::kSet, 1},
      {{"stop"}, {"sequential/"}, msg::impute::kSet, 0},
      {{"stop_with"}, {"sequential/"}, msg::impute::kSet, 0},
      {{"catalogue_text"}, {"sequential/"}, msg::impute::kSet, 0},
      {{"create_mnar_object"}, {"output/mnar_tables.cpp"}, msg::impute::kSet, 3},
      {{"message_text"}, {"output/data_set_definitions.cpp"}, msg::impute::kSet, 0},
      {{"set_message"}, {"output/data_set_definitions.cpp"}, msg::impute::kSet, 0},
      {{"describe"}, {"output/data_set_definitions.cpp"}, msg::impute::kSet, 1},
      {{"create_object"}, {"output/"}, msg::labels::kSet, 3},
      {{"declare_estimates"}, {"output/"}, msg::labels::kSet, 3},
      {{"note"}, {"effects/constructed.cpp"}, msg::effects::kSet, 0},
      {{"reject"}, {"levelize/knots.cpp"}, msg::effects::kSet, 1},
      {{"fail_step"}, {"runtime/data/"}, msg::data::kSet, 0},
      {{"note"}, {"runtime/device/annotate.cpp"}, msg::impute::kSet, 0},
      {{"fail"}, {"runtime/run/program.cpp"}, msg::command::kSet, 0},
      {{"error"}, {"runtime/run/program.cpp"}, msg::command::kSet, 0},
      {{"log_error"}, {"runtime/utility/utility_services.cpp"}, msg::utility::kSet, 0},
      {{"io_failure"}, {"runtime/utility/utility_services.cpp"}, msg::utility::kSet, 0},
  };
  return kCalls;
}

// The places that still pass a message by its number, with the reason: tables of messages read
// by number. Any other literal set or message number at a message call is a bare number.
struct NumberedPlace {
  const char* zFile;
  const char* zArgument;
  const char* zReason;
};
const NumberedPlace kNumberedPlaces[] = {
    {"frame/setup.cpp", "19 + i",
     "the nine _TYPE_ values (MEAN to WLF) are the messages 661/19 to 661/27, read in order"},
};

// A literal message number found at a call: where, the call, and the (set, number) it names
// when its set is known.
struct Literal {
  std::string zWhere;
  std::string zArgument;
  int set;
  int number;
};

// The sets by name, from the catalogue's "#set NUMBER NAME" lines.
std::map<std::string, int> set_numbers(const std::filesystem::path& source) {
  std::map<std::string, int> aSetByName;
  std::ifstream catalogue(source / "runtime" / "messages.txt");
  for (std::string zLine; std::getline(catalogue, zLine);) {
    std::istringstream fields(zLine);
    std::string zTag, zName;
    int number = 0;
    if (zLine.rfind("#set ", 0) == 0 && fields >> zTag >> number >> zName) {
      aSetByName[zName] = number;
    }
  }
  return aSetByName;
}

bool called_in(const MessageCall& call, const std::string& zFile) {
  return std::any_of(call.aWhere.begin(), call.aWhere.end(), [&](const std::string& z) {
    return z.empty() || zFile == z || (z.back() == '/' && zFile.rfind(z, 0) == 0);
  });
}

// The argument [iStart, iEnd) of zText on one line, its blanks squeezed.
std::string squeezed(const std::string& zText, size_t iStart, size_t iEnd) {
  std::istringstream words(zText.substr(iStart, iEnd - iStart));
  std::string zArgument, zWord;
  while (words >> zWord) zArgument += (zArgument.empty() ? "" : " ") + zWord;
  return zArgument;
}

// The literals of the call of `call` whose '(' ends just before zText[iOpen], at zWhere.
void scan_call(const std::string& zWhere, const std::string& zText, size_t iOpen,
               const MessageCall& call, const std::map<std::string, int>& aSetByName,
               std::vector<Literal>& aLiteral) {
  static const std::regex kNamedSet(R"(^msg::(\w+)::kSet$)");
  const auto aSpan = call_arguments(zText, iOpen);
  int set = call.set;
  if (call.set < 0) {
    const std::string zSet = squeezed(zText, aSpan[0].first, aSpan[0].second);
    std::smatch named;
    if (std::regex_match(zSet, named, kNamedSet) && aSetByName.count(named[1].str()) != 0) {
      set = aSetByName.at(named[1].str());
    } else {
      const std::vector<int> aSet = value_literals(zSet);
      if (aSet.size() == 1) set = aSet[0];  // a bare set
      for (int bareSet : aSet) aLiteral.push_back({zWhere, zSet, bareSet, -1});
    }
  }
  const auto [iStart, iEnd] = aSpan[call.iNumber];
  const std::string zNumber = squeezed(zText, iStart, iEnd);
  for (int number : value_literals(zNumber)) aLiteral.push_back({zWhere, zNumber, set, number});
}

// Every literal set or message number at the message calls of the module and the runtime
// (tests, the benchmarks and the fuzz targets left out); nCall counts the calls scanned.
std::vector<Literal> scan_message_calls(const std::filesystem::path& source, size_t& nCall) {
  namespace fs = std::filesystem;
  const std::map<std::string, int> aSetByName = set_numbers(source);
  std::vector<Literal> aLiteral;
  nCall = 0;
  for (const char* zFolder : {"frame", "normal", "output", "sequential", "plots", "levelize",
                              "effects", "record", "runtime"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source / zFolder)) {
      const fs::path& path = entry.path();
      if (path.extension() != ".cpp" && path.extension() != ".h") continue;
      if (path.filename().string().find("_test") != std::string::npos) continue;
      const std::string zFile = path.lexically_relative(source).generic_string();
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      const std::string zText = text.str();
      for (const MessageCall& call : message_calls()) {
        if (!called_in(call, zFile)) continue;
        for (const std::string& zFunction : call.aFunction) {
          const std::string zCall = zFunction + "(";
          for (size_t iAt = zText.find(zCall); iAt != std::string::npos;
               iAt = zText.find(zCall, iAt + 1)) {
            const bool bPartOfName =
                iAt > 0 && (std::isalnum(static_cast<unsigned char>(zText[iAt - 1])) != 0 ||
                            zText[iAt - 1] == '_');
            const size_t iOpen = iAt + zCall.size();
            if (bPartOfName || call_arguments(zText, iOpen).size() <= call.iNumber) continue;
            ++nCall;
            const auto iLine = 1 + std::count(zText.begin(), zText.begin() + iAt, '\n');
            const std::string zWhere = zFile + ":" + std::to_string(iLine) + ": " + zCall;
            scan_call(zWhere, zText, iOpen, call, aSetByName, aLiteral);
          }
        }
      }
    }
  }
  return aLiteral;
}

const NumberedPlace* numbered_place(const Literal& literal) {
  for (const NumberedPlace& place : kNumberedPlaces) {
    if (literal.zWhere.rfind(std::string(place.zFile) + ":", 0) == 0 &&
        literal.zArgument.find(place.zArgument) != std::string::npos) {
      return &place;
    }
  }
  return nullptr;
}

// Every numbered message the sources still issue by its number is in the catalogue: a message
// issued with a number the catalogue lacks reaches the user as "Message s/n is not in the
// catalogue". A call that names its message (msg::SET::kNAME) needs no check: the names are
// made from the catalogue, so a message it lacks cannot be named.
TEST(MessageCatalogue, EveryMessageTheCodeIssuesIsInTheCatalogue) {
  const char* zSource = std::getenv("VU_SOURCE_DIR");
  if (zSource == nullptr) GTEST_SKIP() << "VU_SOURCE_DIR is not set";
  const rt::MessageCatalogue& catalogue = rt::MessageCatalogue::builtin();
  size_t nCall = 0;
  std::ostringstream missing;
  for (const Literal& literal : scan_message_calls(zSource, nCall)) {
    if (literal.set < 0 || literal.number < 0) continue;
    if (catalogue.find(literal.set, literal.number) == nullptr) {
      missing << literal.zWhere << literal.zArgument << " -> " << literal.set << "/"
              << literal.number << "\n";
    }
  }
  EXPECT_GT(nCall, 500u);  // the scan still finds the message calls
  EXPECT_EQ(missing.str(), "");
}

// A message call names its set and message (msg::SET::kSet, msg::SET::kNAME): a bare number
// says nothing to the reader and, when a message is renumbered, silently names another one.
// Only the places of kNumberedPlaces keep a number, each for the reason given there.
TEST(MessageCatalogue, MessageCallsNameTheirMessages) {
  const char* zSource = std::getenv("VU_SOURCE_DIR");
  if (zSource == nullptr) GTEST_SKIP() << "VU_SOURCE_DIR is not set";
  size_t nCall = 0;
  std::ostringstream bare;
  std::set<const NumberedPlace*> aUsed;
  for (const Literal& literal : scan_message_calls(zSource, nCall)) {
    if (const NumberedPlace* pPlace = numbered_place(literal)) {
      aUsed.insert(pPlace);
      continue;
    }
    bare << literal.zWhere << literal.zArgument << "\n";
  }
  EXPECT_EQ(bare.str(), "");
  for (const NumberedPlace& place : kNumberedPlaces) {
    EXPECT_TRUE(aUsed.count(&place)) << place.zFile << ": " << place.zArgument
                                     << " is no longer a numbered place: take it off the list";
  }
}

}  // namespace
