// Tests of runtime/data/table.h (Data sets on disk and in memory: a data set is `member.csv` (RFC
// 4180, UTF-8, a header of variable names) with an optional `member.meta.json` (label, type, and
// per variable its type, length, label, format and informat)): TableFiles.
#include "runtime/data/table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "runtime/base/number_text.h"
#include "runtime/memory_account.h"
#include "tests/support/pipe_reader.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using rt::data::RowHold;
using rt::data::Table;
using rt::data::TableWriter;
using rt::data::Variable;

using Folder = vutest::TempFolder;

Variable variable(const std::string& zName, bool bCharacter = false, int nLength = 8,
                  const std::string& zLabel = "", const char* zFormat = nullptr,
                  const std::string& zInformat = "") {
  Variable var;
  var.zName = zName;
  var.bCharacter = bCharacter;
  var.nLength = nLength;
  var.zLabel = zLabel;
  if (zFormat != nullptr) var.format = rt::data::parse_format(zFormat);
  var.zInformat = zInformat;
  return var;
}

uint64_t bits(double value) {
  return std::bit_cast<uint64_t>(value);
}

// Writes a table through a TableWriter and commits it.
void write_table(const Folder& folder, const Table& table) {
  TableWriter writer;
  std::string zError;
  ASSERT_TRUE(writer.open(folder.file("a.csv"), folder.file("a.meta.json"), table.aVar,
                          table.zLabel, table.zType, zError))
      << zError;
  for (int64_t iObs = 0; iObs < table.nObs; ++iObs) {
    std::vector<double> aNumber(table.aVar.size());
    std::vector<std::string_view> aText(table.aVar.size());
    for (size_t i = 0; i < table.aVar.size(); ++i) {
      if (table.aVar[i].bCharacter) {
        aText[i] = table.text(static_cast<int>(i), iObs);
      } else {
        aNumber[i] = table.number(static_cast<int>(i), iObs);
      }
    }
    ASSERT_TRUE(writer.append_row(aNumber, aText, zError)) << zError;
  }
  ASSERT_TRUE(writer.commit(zError)) << zError;
}

// Numbers that stress the shortest round-trip texts, every kind of missing value, and texts
// with CSV specials, non-ASCII letters, edge blanks and number look-alikes.
Table mixed_table() {
  Table table;
  table.zLabel = "Mixed \"values\", all kinds";
  table.zType = "EST";
  table.aVar = {
      variable("x", false, 8, "A number", "8.3"),
      variable("Name", true, 24, "Städte", "$24."),
      variable("y_2", false, 8, "", "E12.", "BEST32."),
  };
  const std::vector<double> aX = {0.1,
                                  -0.0,
                                  1.0 / 3.0,
                                  DBL_MAX,
                                  DBL_MIN,
                                  4.9406564584124654e-324,
                                  -123456789012345680.0,
                                  rt::missing_value(),
                                  rt::special_missing('A'),
                                  rt::special_missing('Z')};
  const std::vector<std::string> aName = {
      "plain",     "with, comma", "say \"hi\"", "two\nlines", "Zürich 東京",
      "  leading", "007",         ".",          "",           "trailing  "};
  table.nObs = static_cast<int64_t>(aX.size());
  table.aNumber = {rt::data::Column(aX.begin(), aX.end()), {}, {}};
  for (size_t i = 0; i < aX.size(); ++i) {
    table.aNumber[2].push_back(i % 2 == 0 ? rt::special_missing('_')
                                          : 1e21 * static_cast<double>(i));
  }
  table.aText.assign(3, {});
  for (std::string z : aName) {
    while (!z.empty() && z.back() == ' ') z.pop_back();
    table.aText[1].push(z);
  }
  return table;
}

// The numbers read back bit for bit, save a zero, written without its sign: it reads back as 0.
void expect_same_tables(const Table& want, const Table& got) {
  EXPECT_EQ(got.zLabel, want.zLabel);
  EXPECT_EQ(got.zType, want.zType);
  ASSERT_EQ(got.aVar.size(), want.aVar.size());
  ASSERT_EQ(got.nObs, want.nObs);
  for (size_t i = 0; i < want.aVar.size(); ++i) {
    SCOPED_TRACE(want.aVar[i].zName);
    EXPECT_EQ(got.aVar[i].zName, want.aVar[i].zName);
    EXPECT_EQ(got.aVar[i].bCharacter, want.aVar[i].bCharacter);
    EXPECT_EQ(got.aVar[i].nLength, want.aVar[i].nLength);
    EXPECT_EQ(got.aVar[i].zLabel, want.aVar[i].zLabel);
    EXPECT_EQ(got.aVar[i].format, want.aVar[i].format);
    EXPECT_EQ(got.aVar[i].zInformat, want.aVar[i].zInformat);
    for (int64_t iObs = 0; iObs < want.nObs; ++iObs) {
      if (want.aVar[i].bCharacter) {
        EXPECT_EQ(got.text(static_cast<int>(i), iObs), want.text(static_cast<int>(i), iObs));
      } else {
        const double wanted = want.number(static_cast<int>(i), iObs);
        EXPECT_EQ(bits(got.number(static_cast<int>(i), iObs)), bits(wanted == 0 ? 0.0 : wanted))
            << "observation " << iObs + 1;
      }
    }
  }
}

// Writes `want` as a.csv and a.meta.json in `folder`, reads them back and checks the table is the
// same; false (with a failure) when the reader refuses the files.
bool reads_back_the_same(const Folder& folder, const Table& want) {
  write_table(folder, want);
  Table got;
  std::string zError;
  const bool bRead =
      rt::data::read_table(folder.file("a.csv"), folder.file("a.meta.json"), got, zError);
  EXPECT_TRUE(bRead) << zError;
  if (bRead) expect_same_tables(want, got);
  return bRead;
}

TEST(TableFiles, RoundTripKeepsBitsAndMetadata) {
  Folder folder;
  ASSERT_TRUE(reads_back_the_same(folder, mixed_table()));
  // Only the data set's two files are left: no temporary file. The data file is readable by
  // others as any new file is (the temporary file it was made from is private).
  EXPECT_EQ(folder.count(), 2u);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(folder.file("a.csv")).permissions()),
            static_cast<mode_t>(0666 & ~mask));
}

// A data set of one variable whose missing values (or empty texts) come last, first or between:
// every row reads back, with and without the metadata.
TEST(TableFiles, OneVariableKeepsItsEmptyRows) {
  struct Case {
    bool bCharacter;
    std::vector<double> aNumber;
    std::vector<std::string> aText;
  };
  const double m = rt::missing_value();
  for (const Case& c :
       {Case{false, {m, 1, m, m, 2, m, m}, {}}, Case{true, {}, {"", "a", "", "b", "", ""}}}) {
    SCOPED_TRACE(c.bCharacter ? "character" : "numeric");
    Table want;
    want.aVar = {variable("v", c.bCharacter, c.bCharacter ? 4 : 8)};
    if (c.bCharacter) {
      want.nObs = static_cast<int64_t>(c.aText.size());
      want.aNumber.assign(1, {});
      want.aText.assign(1, {});
      for (const std::string& z : c.aText) want.aText[0].push(z);
    } else {
      want.nObs = static_cast<int64_t>(c.aNumber.size());
      want.aNumber = {rt::data::Column(c.aNumber.begin(), c.aNumber.end())};
      want.aText.assign(1, {});
    }
    Folder folder;
    ASSERT_TRUE(reads_back_the_same(folder, want));
    Table got;
    std::string zError;
    ASSERT_TRUE(rt::data::read_table(folder.file("a.csv"), "", got, zError)) << zError;
    EXPECT_EQ(got.nObs, want.nObs);
  }
}

TEST(TableFiles, WithoutMetadataTheTypesAreInferredTheSame) {
  Folder folder;
  write_table(folder, mixed_table());
  fs::remove(folder.file("a.meta.json"));
  Table got;
  std::string zError;
  ASSERT_TRUE(rt::data::read_table(folder.file("a.csv"), "", got, zError)) << zError;
  ASSERT_EQ(got.aVar.size(), 3u);
  EXPECT_FALSE(got.aVar[0].bCharacter);
  // The longest text, "Zürich 東京", has 5 + 2 + 1 + 6 bytes of UTF-8.
  EXPECT_TRUE(got.aVar[1].bCharacter);
  EXPECT_EQ(got.aVar[1].nLength, 14);
  EXPECT_EQ(got.text(1, 6), "007");
  EXPECT_EQ(bits(got.number(0, 8)), bits(rt::special_missing('A')));
}

TEST(TableFiles, InferNumbersMissingValuesAndTexts) {
  Folder folder;
  folder.write("a.csv", "\xEF\xBB\xBF\"n\",m,t,q\r\n1,.,x,\"5\"\r\n, 2.5 ,yy,\r\n.B,-1e3,,7\r\n");
  Table got;
  std::string zError;
  ASSERT_TRUE(rt::data::read_table(folder.file("a.csv"), "", got, zError)) << zError;
  ASSERT_EQ(got.nObs, 3);
  EXPECT_FALSE(got.aVar[0].bCharacter);
  EXPECT_EQ(bits(got.number(0, 1)), bits(rt::missing_value()));
  EXPECT_EQ(bits(got.number(0, 2)), bits(rt::special_missing('B')));
  EXPECT_EQ(got.number(1, 1), 2.5);
  EXPECT_EQ(got.number(1, 2), -1000.0);
  EXPECT_TRUE(got.aVar[2].bCharacter);
  EXPECT_EQ(got.aVar[2].nLength, 2);
  // A quoted cell is text even when it reads as a number.
  EXPECT_TRUE(got.aVar[3].bCharacter);
}

// R's write.csv writes a missing value as a bare NA in every column, and a text "NA" quoted.
// Regression: in a character column a bare NA was read as the text "NA" (a level of its own), and
// counted in the column's length. Read from the file, and from the rows held by the scan.
TEST(TableFiles, BareNaIsMissingInEveryColumnAndQuotedNaIsText) {
  struct Case {
    const char* zName;
    const char* zCsv;  // c is the second variable
    const char* zMeta;
    bool bCharacter;
    int nLength;
    std::vector<const char*> aText;  // c's texts, "" for a missing value
  };
  const char* kMetaLength1 =
      R"({"variables": [{"name": "x"}, {"name": "c", "type": "character", "length": 1}]})";
  const Case kCases[] = {
      {"inferredText",
       "x,c\n1,a\n2,NA\n3,\"NA\"\n4, NA \n5,b\n",
       nullptr,
       true,
       2,
       {"a", "", "NA", "", "b"}},
      // NA gives no length: the longest text is "a".
      {"lengthWithoutNa", "x,c\n1,a\n2,NA\n3,b\n", nullptr, true, 1, {"a", "", "b"}},
      {"textAfterNa", "x,c\n1,NA\n2,NA\n3,b\n", nullptr, true, 1, {"", "", "b"}},
      {"metadataLength1", "x,c\nNA,NA\n2,z\n", kMetaLength1, true, 1, {"", "z"}},
      // Numbers and bare NA: a numeric column (also in every earlier version).
      {"numbersAndNa", "x,c\n1,5\n2,NA\n3, NA\n", nullptr, false, 8, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Folder folder;
    folder.write("a.csv", c.zCsv);
    if (c.zMeta != nullptr) folder.write("a.meta.json", c.zMeta);
    for (const int64_t nBudget : {int64_t{0}, int64_t{1} << 30}) {
      SCOPED_TRACE(nBudget == 0 ? "streamed" : "held");
      rt::data::InputTable input;
      std::string zError;
      ASSERT_TRUE(input.open(folder.file("a.csv"), folder.file("a.meta.json"), zError, nBudget))
          << zError;
      ASSERT_EQ(input.aVar[1].bCharacter, c.bCharacter);
      EXPECT_EQ(input.aVar[1].nLength, c.nLength);
      EXPECT_TRUE(input.aVar[1].zTurnedText.find("NA") == std::string::npos)
          << input.aVar[1].zTurnedText;
      for (int64_t iObs = 0; iObs < input.nObs; ++iObs) {
        SCOPED_TRACE(iObs);
        const rt::data::Row* pRow = input.row(iObs, zError);
        ASSERT_NE(pRow, nullptr) << zError;
        if (c.bCharacter) {
          EXPECT_EQ(pRow->aText[1], c.aText.at(static_cast<size_t>(iObs)));
          EXPECT_EQ(pRow->aBlanks[1], 0u);
        } else if (iObs > 0) {
          EXPECT_TRUE(std::isnan(pRow->aNumber[1]));
        }
      }
    }
  }
}

// A missing text is written as a bare NA, so that R's read.csv and pandas read it as missing (an
// empty cell is the empty text "" to R); the text "NA" is quoted and reads back as text. Before,
// a missing text was written "" and R's factors had a level "".
TEST(TableFiles, MissingTextsAreWrittenNaAndReadBack) {
  Table want;
  want.aVar = {variable("c", true, 2), variable("x")};
  want.nObs = 3;
  want.aText.assign(2, {});
  want.aNumber.assign(2, {});
  for (const char* z : {"a", "", "NA"}) want.aText[0].push(z);
  want.aNumber[1] = {1, rt::missing_value(), 3};
  Folder folder;
  ASSERT_TRUE(reads_back_the_same(folder, want));
  EXPECT_EQ(folder.read("a.csv"), "c,x\na,1\nNA,\n\"NA\",3\n");
  // Without the metadata file too.
  Table got;
  std::string zError;
  ASSERT_TRUE(rt::data::read_table(folder.file("a.csv"), "", got, zError)) << zError;
  EXPECT_EQ(got.text(0, 1), "");
  EXPECT_EQ(got.text(0, 2), "NA");
}

// A header cell that is not a plain name is a name literal's text, as R writes its names
// ("Solar.R"): read, and written back under the same name, quoted where RFC 4180 needs it.
// Before, such a header could not be read at all.
TEST(TableFiles, HeaderNamesMayBeNameLiterals) {
  Folder folder;
  folder.write("a.csv", "\"Solar.R\",\"a,b\",\"c\"\"d\", e f ,Zürich\n1,2,3,4,5\n");
  Table got;
  std::string zError;
  ASSERT_TRUE(rt::data::read_table(folder.file("a.csv"), "", got, zError)) << zError;
  const std::vector<std::string> aWant = {"Solar.R", "a,b", "c\"d", "e f", "Zürich"};
  ASSERT_EQ(got.aVar.size(), aWant.size());
  for (size_t i = 0; i < aWant.size(); ++i) EXPECT_EQ(got.aVar[i].zName, aWant[i]);
  EXPECT_EQ(got.find("solar.r"), 0) << "names compare without case";
  Folder out;
  ASSERT_TRUE(reads_back_the_same(out, got));
  EXPECT_EQ(out.read("a.csv"), "Solar.R,\"a,b\",\"c\"\"d\",e f,Zürich\n1,2,3,4,5\n");
}

// A column read as text says why: its first cell that is not a number (line, column, text), how
// many such cells it has, and whether its other cells are numbers (then they may be typos).
TEST(TableFiles, AColumnReadAsTextNamesItsFirstCellThatIsNotANumber) {
  struct Case {
    const char* zName;
    const char* zCsv;  // the column is the second
    const char* zTurned;
    int64_t nCells;
    bool bAmongNumbers;
  };
  const Case kCases[] = {
      {"oneTypo", "a,b\n1,190\n2,1e\n3,45\n", "line 3, column 2 (\"1e\")", 1, true},
      {"typoFirst", "a,b\n1,1e\n2,190\n", "line 2, column 2 (\"1e\")", 1, true},
      {"twoTypos", "a,b\n1,1O\n2,5\n3,\"7\"\n", "line 2, column 2 (\"1O\")", 2, true},
      {"textOnly", "a,b\n1,south\n2,NA\n3,\n4,west\n", "line 2, column 2 (\"south\")", 2, false},
      {"missingAndText", "a,b\n1,.\n2,G1\n", "line 3, column 2 (\"G1\")", 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Folder folder;
    folder.write("a.csv", c.zCsv);
    Table got;
    std::string zError;
    ASSERT_TRUE(rt::data::read_table(folder.file("a.csv"), "", got, zError)) << zError;
    ASSERT_TRUE(got.aVar[1].bCharacter);
    EXPECT_EQ(got.aVar[1].zTurnedText, c.zTurned);
    EXPECT_EQ(got.aVar[1].nTurnedCells, c.nCells);
    EXPECT_EQ(got.aVar[1].bTurnedAmongNumbers, c.bAmongNumbers);
    EXPECT_TRUE(got.aVar[0].zTurnedText.empty());
  }
}

// The blanks of a text's first cell, which an imputed CLASS level is written with: from the held
// rows and from the file, whatever rows were read before.
TEST(TableFiles, FirstBlanksAreThoseOfTheTextsFirstCell) {
  Folder folder;
  folder.write("a.csv",
               "x,t,u\n1,\" sp \",a\n2,sp,b\n3,\"sp  \",c\n4,,d\n5,\" sp\",e\n6,\"b \",f\n");
  struct Want {
    const char* zText;
    uint32_t nBlanks;
  };
  const Want kWant[] = {{" sp", 1}, {"sp", 0}, {"b", 1}, {"zz", 0}, {"", 0}};
  for (const int64_t nBudget : {int64_t{0}, int64_t{1} << 30}) {
    SCOPED_TRACE(nBudget == 0 ? "streamed" : "held");
    rt::data::InputTable input;
    std::string zError;
    ASSERT_TRUE(input.open(folder.file("a.csv"), "", zError, nBudget)) << zError;
    EXPECT_TRUE(input.ends_in_blanks(1));
    EXPECT_FALSE(input.ends_in_blanks(2));
    ASSERT_NE(input.row(3, zError), nullptr) << zError;
    for (const Want& w : kWant) {
      SCOPED_TRACE(w.zText);
      uint32_t nBlanks = 99;
      ASSERT_TRUE(input.first_blanks(1, w.zText, nBlanks, zError)) << zError;
      EXPECT_EQ(nBlanks, w.nBlanks);
    }
    // The rows read afterwards are the file's.
    const rt::data::Row* pRow = input.row(2, zError);
    ASSERT_NE(pRow, nullptr) << zError;
    EXPECT_EQ(pRow->aText[1], "sp");
    EXPECT_EQ(pRow->aBlanks[1], 2u);
    EXPECT_EQ(pRow->aNumber[0], 3.0);
  }
}

TEST(TableFiles, MalformedInputsGiveTheirErrors) {
  struct Case {
    const char* zName;
    const char* zCsv;   // null: no file
    const char* zMeta;  // null: no metadata file
    const char* zWant;  // a part of the error text
  };
  const char* kMeta2 =
      R"({"variables": [{"name": "a", "type": "numeric"}, {"name": "b", "type": "character",
      "length": 3}]})";
  const Case kCases[] = {
      {"missingFile", nullptr, nullptr, "a.csv: No such file or directory"},
      {"emptyFile", "", nullptr, "the file is empty"},
      {"headerOnly", "a,b\n", nullptr, "has a header but no rows"},
      {"shortRow", "a,b\n1,2\n3\n", nullptr, "line 3 has 1 cell, the header 2: column 2 (b)"},
      {"longRow", "a,b\n1,2,3\n", nullptr, "line 2 has more than the 2 cells"},
      {"quoteInCell", "a,b\n1,x\"y\n", nullptr, "line 2: a quote inside an unquoted cell"},
      {"textAfterQuote", "a,b\n1,\"x\"y\n", nullptr, "line 2: text follows the closing quote"},
      {"unclosedQuote", "a,b\n1,2\n3,\"x\n4,5\n", nullptr,
       "the quoted cell that begins on line 3 has no closing quote"},
      {"textInNumericColumn", "a,b\n1,xy\nz,ab\n", kMeta2,
       "line 3, column 1 (a): the cell \"z\" is not a number, but the variable is numeric"},
      {"textTooLong", "a,b\n1,abcd\n", kMeta2,
       "line 2, column 2 (b): the cell \"abcd\" is longer than the length 3"},
      {"emptyHeaderName", "\"\",a\n1,2\n", nullptr,
       "line 1, column 1: the header cell is empty, but every column needs a variable name"},
      {"longHeaderName", "a,abcdefghijabcdefghijabcdefghij.xy\n1,2\n", nullptr,
       "line 1, column 2: the header cell \"abcdefghijabcdefghijabcdefghij.xy\" is longer than "
       "32 bytes"},
      {"controlInHeaderName", "a,\"b\x01\"\n1,2\n", nullptr,
       // The control byte is shown escaped: raw, it would reach the log as it is.
       "line 1, column 2: the header cell \"b\\x01\" holds a control character"},
      {"headerNameNotUtf8", "a,b\xC3(\n1,2\n", nullptr,
       "line 1, column 2: the header cell is not valid UTF-8"},
      // Files of another separator (R's write.csv2, write.table with sep = "\t").
      {"semicolons", "\"a\";\"b\"\n\"1\";\"2\"\n", nullptr,
       "line 1: the header line separates its names by semicolons (;), not by commas: data sets "
       "are comma-separated"},
      {"tabs", "a\tb\n1\t2\n", nullptr,
       "line 1: the header line separates its names by tabs, not by commas"},
      {"metaBadName", "a\n1\n", R"({"variables": [{"name": "a\u0001"}]})",
       "variable 1: \"a\x01\" is not a variable name"},
      {"headerTwice", "a,A\n1,2\n", nullptr, "the variable A is named twice"},
      {"badUtf8", "a,b\n1,\xC3(\n", nullptr, "line 2, column 2 (b): the cell is not valid UTF-8"},
      {"metaOtherNames", "a,c\n1,x\n", kMeta2, "the header names c where the metadata file has b"},
      {"metaNotJson", "a,b\n1,2\n", "{", "is not valid JSON"},
      {"metaUnknownKey", "a\n1\n", R"({"variables": [{"name": "a", "lable": "x"}]})",
       "unknown key \"lable\""},
      {"metaBadFormat", "a\n1\n", R"({"variables": [{"name": "a", "format": "DATE9."}]})",
       "unknown format \"DATE9.\""},
      {"metaPartNotObject", "a\n1\n", R"({"part": [1], "variables": [{"name": "a"}]})",
       "the part description is not a JSON object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Folder folder;
    if (c.zCsv != nullptr) folder.write("a.csv", c.zCsv);
    if (c.zMeta != nullptr) folder.write("a.meta.json", c.zMeta);
    Table got;
    std::string zError;
    EXPECT_FALSE(
        rt::data::read_table(folder.file("a.csv"), folder.file("a.meta.json"), got, zError));
    EXPECT_NE(zError.find(c.zWant), std::string::npos) << zError;
  }
}

// A share of a study run in parts keeps its metadata's "part" object, for `vu pool`; other data
// sets have none.
TEST(TableFiles, APartKeepsItsDescription) {
  Folder folder;
  folder.write("a.csv", "_Imputation_,x\n2,1.5\n");
  folder.write("b.csv", "_Imputation_,x\n2,1.5\n");
  folder.write("a.meta.json", R"({"label": "Imputed Data", "part": {"version": 1, "seed": 7},
      "variables": [{"name": "_Imputation_"}, {"name": "x"}]})");
  for (const auto& [zMember, zWant] :
       {std::pair{"a", R"({"seed":7,"version":1})"}, std::pair{"b", ""}}) {
    rt::data::InputTable table;
    std::string zError;
    ASSERT_TRUE(table.open(folder.file(std::string(zMember) + ".csv"),
                           folder.file(std::string(zMember) + ".meta.json"), zError))
        << zError;
    EXPECT_EQ(table.zPart, zWant) << zMember;
  }
}

TEST(TableFiles, HeaderOnlyWithMetadataIsAnEmptyDataSet) {
  Folder folder;
  folder.write("a.csv", "a,b\n");
  folder.write("a.meta.json", R"({"variables": [{"name": "a"}, {"name": "b", "type":
      "character", "length": 2}]})");
  Table got;
  std::string zError;
  ASSERT_TRUE(rt::data::read_table(folder.file("a.csv"), folder.file("a.meta.json"), got, zError))
      << zError;
  EXPECT_EQ(got.nObs, 0);
  EXPECT_TRUE(got.aVar[1].bCharacter);
}

TEST(TableFiles, AFailedWriteLeavesTheOldDataSet) {
  Folder folder;
  folder.write("a.csv", "x\n1\n2\n");
  const std::string zOld = folder.read("a.csv");
  {
    TableWriter writer;
    std::string zError;
    ASSERT_TRUE(writer.open(folder.file("a.csv"), folder.file("a.meta.json"), {variable("x")}, "",
                            "", zError));
    rt::data::fail_write_after(3);
    const double aValue[] = {7.0};
    EXPECT_TRUE(writer.append_row(aValue, {}, zError));
    EXPECT_TRUE(writer.append_row(aValue, {}, zError));
    EXPECT_FALSE(writer.append_row(aValue, {}, zError));
    EXPECT_NE(zError.find("no space left"), std::string::npos);
    EXPECT_FALSE(writer.commit(zError));
  }
  rt::data::fail_write_after(0);
  EXPECT_EQ(folder.read("a.csv"), zOld);
  EXPECT_EQ(folder.count(), 1u);
  {
    // A writer dropped before commit (a step that ends early) leaves nothing either.
    TableWriter writer;
    std::string zError;
    ASSERT_TRUE(writer.open(folder.file("a.csv"), folder.file("a.meta.json"), {variable("x")}, "",
                            "", zError));
    const double aValue[] = {7.0};
    EXPECT_TRUE(writer.append_row(aValue, {}, zError));
  }
  EXPECT_EQ(folder.read("a.csv"), zOld);
  EXPECT_EQ(folder.count(), 1u);
}

// Regression: when the data file could not be renamed into place, the new metadata file had
// already replaced the old one, so the old data were left with the new data set's description.
TEST(TableFiles, ADataFileThatCannotBeReplacedKeepsTheOldMetadata) {
  struct Case {
    const char* zName;
    const char* zOldMeta;  // null: the old data set has no metadata file
  };
  const Case kCases[] = {
      {"oldMetadata", R"({"label": "old", "variables": [{"name": "x"}]})"},
      {"noOldMetadata", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Folder folder;
    if (c.zOldMeta != nullptr) folder.write("a.meta.json", c.zOldMeta);
    TableWriter writer;
    std::string zError;
    ASSERT_TRUE(writer.open(folder.file("a.csv"), folder.file("a.meta.json"),
                            {variable("y", true, 3)}, "new", "", zError));
    // A folder where the data file should be, made after the open (which refuses a folder): the
    // rename of the new data file fails.
    fs::create_directory(folder.file("a.csv"));
    folder.write("a.csv/keep", "x");
    const size_t nBefore = folder.count() - 1;  // the open's temporary goes
    const std::string_view aText[] = {"abc"};
    ASSERT_TRUE(writer.append_row({}, aText, zError));
    EXPECT_FALSE(writer.commit(zError));
    EXPECT_NE(zError.find("cannot rename the new data set into place"), std::string::npos)
        << zError;
    if (c.zOldMeta != nullptr) {
      EXPECT_EQ(folder.read("a.meta.json"), c.zOldMeta);
    } else {
      EXPECT_FALSE(fs::exists(folder.file("a.meta.json")));
    }
    EXPECT_EQ(folder.count(), nBefore);  // no temporary file is left
  }
}

TEST(TableFiles, RandomTablesRoundTripBitForBit) {
  // Random bit patterns (every finite double, the missing values) and random texts over an
  // alphabet of CSV specials, blanks, digits and multi-byte letters; a fixed seed.
  std::mt19937_64 random(7);
  const std::vector<std::string> aPiece = {
      ",", "\"", "\n", "\r\n", " ", "1", ".", "e", "-", "a", "\xC3\xA9", "\xE6\x9D\xB1", "Z"};
  for (int iRound = 0; iRound < 20; ++iRound) {
    SCOPED_TRACE(iRound);
    Table want;
    want.aVar = {variable("n"), variable("t", true, 12), variable("m")};
    want.nObs = 50;
    want.aNumber.assign(3, {});
    want.aText.assign(3, {});
    for (int64_t iObs = 0; iObs < want.nObs; ++iObs) {
      for (const int iVar : {0, 2}) {
        double value = std::bit_cast<double>(random());
        if (!std::isfinite(value)) value = rt::special_missing("._ABZ"[random() % 5]);
        want.aNumber[static_cast<size_t>(iVar)].push_back(value);
      }
      std::string zText;
      while (zText.size() < 12) {
        const std::string& zPiece = aPiece[random() % aPiece.size()];
        if (zText.size() + zPiece.size() > 12) break;
        zText += zPiece;
      }
      if (random() % 4 == 0) zText.clear();
      // Trailing blanks are not kept: a value is its text up to the last non-blank.
      while (!zText.empty() && zText.back() == ' ') zText.pop_back();
      want.aText[1].push(zText);
    }
    Folder folder;
    ASSERT_TRUE(reads_back_the_same(folder, want));
  }
}

TEST(TableFiles, RandomBytesNeverBreakTheReader) {
  // Whatever the bytes, the reader answers with a table or an error text (the sanitizers of the
  // debug build watch the memory); a fixed seed.
  std::mt19937_64 random(11);
  const std::string kAlphabet = ",,,\"\"\n\n\r ab1.-e_\xC3\xA9\xFF";
  Folder folder;
  for (int iRound = 0; iRound < 300; ++iRound) {
    std::string zText = "a,b\n";
    const size_t n = random() % 60;
    for (size_t i = 0; i < n; ++i) zText += kAlphabet[random() % kAlphabet.size()];
    folder.write("a.csv", zText);
    Table got;
    std::string zError;
    if (rt::data::read_table(folder.file("a.csv"), "", got, zError)) {
      EXPECT_EQ(got.aVar.size(), 2u);
      for (size_t i = 0; i < got.aVar.size(); ++i) {
        if (got.aVar[i].bCharacter) {
          EXPECT_EQ(got.aText[i].aEnd.size(), static_cast<size_t>(got.nObs));
        } else {
          EXPECT_EQ(got.aNumber[i].size(), static_cast<size_t>(got.nObs));
        }
      }
    } else {
      EXPECT_FALSE(zError.empty()) << zText;
    }
  }
}

TEST(TableFiles, StreamedRowsArePositionedByObservationNumber) {
  // 3,000 rows, so that positioning passes several index entries (one per 1,024 rows), through a
  // buffer of 64 bytes; row i holds i, a text of i % 7 letters with a comma, and a missing value
  // in every third row.
  rt::data::set_read_buffer_bytes(64);
  Folder folder;
  std::string zCsv = "n,t,m\n";
  for (int i = 0; i < 3000; ++i) {
    zCsv += std::to_string(i) + ",\"" + std::string(static_cast<size_t>(i % 7), 'q') + ",\"," +
            (i % 3 == 0 ? "" : "1.5") + "\n";
  }
  folder.write("a.csv", zCsv);
  rt::data::InputTable input;
  std::string zError;
  ASSERT_TRUE(input.open(folder.file("a.csv"), "", zError)) << zError;
  ASSERT_EQ(input.nObs, 3000);
  EXPECT_TRUE(input.aVar[1].bCharacter);
  EXPECT_EQ(input.aVar[1].nLength, 7);
  const auto expect_row = [&](int64_t iObs) {
    SCOPED_TRACE(iObs);
    const rt::data::Row* pRow = input.row(iObs, zError);
    ASSERT_NE(pRow, nullptr) << zError;
    EXPECT_EQ(pRow->iObs, iObs);
    EXPECT_EQ(pRow->aNumber[0], static_cast<double>(iObs));
    EXPECT_EQ(pRow->aText[1], std::string(static_cast<size_t>(iObs % 7), 'q') + ",");
    if (iObs % 3 == 0) {
      EXPECT_TRUE(std::isnan(pRow->aNumber[2]));
    } else {
      EXPECT_EQ(pRow->aNumber[2], 1.5);
    }
  };
  // Backwards, forwards past index entries, the same row again, a noted anchor, the last row.
  const int64_t kOrder[] = {2999, 0, 1, 2, 1500, 1023, 1024, 1025, 1025, 3, 2048, 7, 2999};
  for (const int64_t iObs : kOrder) expect_row(iObs);
  input.add_anchor(2500, input.row(2500, zError)->offset);
  for (const int64_t iObs : {2501, 2500, 10, 2502}) expect_row(iObs);
  EXPECT_EQ(input.row(3000, zError), nullptr);
  // A scan sees every row in order, parsing only the variables asked for.
  int64_t nSeen = 0;
  const int aWanted[] = {0};
  ASSERT_TRUE(input.scan(
      aWanted,
      [&](const rt::data::Row& row) {
        EXPECT_EQ(row.aNumber[0], static_cast<double>(nSeen));
        ++nSeen;
        return true;
      },
      zError))
      << zError;
  EXPECT_EQ(nSeen, 3000);
  expect_row(5);
  rt::data::set_read_buffer_bytes(0);
}

// Rows held in memory within the budget are read back as parsed, in any order, also once the file
// has changed (the data were read when the step opened them); above the budget, or rows not yet
// parsed, still come from the file and fail when it changed.
TEST(TableFiles, HoldEndAreReadBackWithoutTheFile) {
  struct Case {
    const char* zName;
    int64_t nBudget;
    int64_t nReadBefore;  // rows read (in order) before the file changes
    bool bHeldAfter;      // row 0 is read back after the change
  };
  // A row costs 8 (offset) + 8 (n) + 8 + 16 (t, length 8) bytes: 40 for 4 rows = 160.
  const Case kCases[] = {{"heldWhole", 160, 4, true},
                         {"belowTheBudget", 159, 4, false},
                         {"notYetParsed", 160, 0, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Folder folder;
    folder.write("a.csv", "n,t\n1,\"ab  \"\n.,\"x,y\"\n3.25,\n-0,abcdefgh\n");
    rt::data::InputTable input;
    std::string zError;
    ASSERT_TRUE(input.open(folder.file("a.csv"), "", zError)) << zError;
    ASSERT_EQ(input.aVar[1].nLength, 8);
    input.hold_rows(c.nBudget);
    for (int64_t iObs = 0; iObs < c.nReadBefore; ++iObs) {
      ASSERT_NE(input.row(iObs, zError), nullptr) << zError;
    }
    const fs::path path = folder.file("a.csv");
    const auto time = fs::last_write_time(path);
    folder.write("a.csv", "n,t\n9,zz\n");
    fs::last_write_time(path, time + std::chrono::seconds(2));
    const rt::data::Row* pRow = input.row(0, zError);
    if (!c.bHeldAfter) {
      EXPECT_EQ(pRow, nullptr);
      continue;
    }
    // Backwards and again, each as parsed: numbers bit for bit, texts with their blanks apart.
    struct Want {
      int64_t iObs;
      double number;
      const char* zText;
      uint32_t nBlanks;
    };
    const Want kWant[] = {{3, -0.0, "abcdefgh", 0},
                          {1, rt::missing_value(), "x,y", 0},
                          {0, 1, "ab", 2},
                          {2, 3.25, "", 0},
                          {0, 1, "ab", 2}};
    for (const Want& want : kWant) {
      pRow = input.row(want.iObs, zError);
      ASSERT_NE(pRow, nullptr) << zError;
      EXPECT_EQ(pRow->iObs, want.iObs);
      EXPECT_EQ(bits(pRow->aNumber[0]), bits(want.number));
      EXPECT_EQ(pRow->aText[1], want.zText);
      EXPECT_EQ(pRow->aBlanks[1], want.nBlanks);
    }
  }
}

// Metadata of a number a and a text b of length 9.
constexpr const char* kNumberAndTextMeta =
    R"({"variables": [{"name": "a"}, {"name": "b", "type": "character", "length": 9}]})";

// The rows that open() keeps as it scans read back exactly as rows parsed from the file: numbers
// bit for bit, texts with their trailing blanks apart, offsets. Where a column turns to text after
// rows were kept as numbers, the rows are kept as row() parses them instead; either way no read
// goes back to the file once every row is held.
TEST(TableFiles, RowsKeptByTheScanReadAsRowsParsedFromTheFile) {
  std::string zLong(5000, 'w');
  std::string zMany = "a,b\n";
  for (int i = 0; i < 600; ++i) zMany += std::to_string(i * 0.1) + ",t" + std::to_string(i) + "\n";
  // Past the rows after which the scan reserves room for the rest: a text first, quoted and
  // missing numbers, and a column that turns to text late.
  std::string zMixed = "t,x,y\n";
  for (int i = 0; i < 700; ++i) {
    zMixed += "s" + std::to_string(i % 13) + "," + (i % 5 == 0 ? "" : std::to_string(i) + ".25") +
              "," + (i % 7 == 0 ? "\"" + std::to_string(-i) + "\"" : std::to_string(i)) + "\n";
  }
  std::string zLate = zMixed.substr(0, zMixed.size() - 1) + "\nlast,1,word\n";
  // A column empty or blank for 300 rows (past the reservation) before its first text.
  std::string zBlankLate = "a,b\n";
  for (int i = 0; i < 300; ++i) zBlankLate += std::to_string(i) + (i % 3 == 0 ? ",  \n" : ",\n");
  zBlankLate += "300,G1 \n301,\n302,G2\n";
  const char* kMeta = kNumberAndTextMeta;
  struct Case {
    const char* zName;
    std::string zCsv;
    const char* zMeta;
    bool bHeldByTheScan = false;  // every row held once open() returns
  };
  const Case kCases[] = {
      {"numbers", "x,y\n1,2.5\n-0,.\n,NA\n.A,1e-3\n 7 ,+4\n", nullptr},
      {"quotedAndEscaped", "a,b\n\"1\",\"x,\"\"y\"\"\"\n2,\"line\nbreak\"\n3,\"  \"\n", nullptr},
      {"crlfAndMissingCells", "a,b\r\n1,\r\n,x  \r\n3,\"q\"\r\n", nullptr},
      {"textFirstRow", "a,b\nx,1\n2,y\n,\n", nullptr},
      {"turnsAfterNumbers", "a,b\n1,2\n3,4\nz,5\n", nullptr},
      {"metadataTypes", "a,b\n1,12\n\"2\",\"ab \"\n.,\n", kMeta},
      {"longLine", "a,b\n1," + zLong + "\n2,v\n", nullptr},
      {"manyRows", zMany, nullptr},
      {"manyMixedRows", zMixed, nullptr},
      {"turnsAfterManyRows", zLate, nullptr},
      // Empty and blank cells kept as missing numbers become empty texts when the column turns.
      {"turnsAfterBlankCells", "a,b\n1,\n2,   \n3,x \n4,\n", nullptr, true},
      {"turnsAfterManyBlankCells", zBlankLate, nullptr, true},
      // A "." is no empty text: the keeping ends there and row() keeps the rows. A bare NA is a
      // missing value as a text too.
      {"turnsAfterDot", "a,b\n1,\n2,.\n3,x\n", nullptr},
      {"turnsAfterNa", "a,b\n1,NA\n2,x\n", nullptr, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Folder folder;
    folder.write("a.csv", c.zCsv);
    if (c.zMeta != nullptr) folder.write("a.meta.json", c.zMeta);
    const std::string zMeta = folder.file("a.meta.json");
    rt::data::set_read_buffer_bytes(7);  // the file's rows cut by the buffer
    rt::data::InputTable streamed;
    std::string zError;
    ASSERT_TRUE(streamed.open(folder.file("a.csv"), zMeta, zError)) << zError;
    rt::data::set_read_buffer_bytes(0);
    rt::data::InputTable held;
    ASSERT_TRUE(held.open(folder.file("a.csv"), zMeta, zError, int64_t{1} << 30)) << zError;
    ASSERT_EQ(held.nObs, streamed.nObs);
    if (c.bHeldByTheScan) {
      EXPECT_EQ(held.held_rows(), held.nObs);
    }
    // The rows not kept by the scan are kept as the first pass parses them.
    for (int64_t iObs = 0; iObs < held.nObs; ++iObs) ASSERT_NE(held.row(iObs, zError), nullptr);
    const fs::path path = folder.file("a.csv");
    const auto time = fs::last_write_time(path);
    folder.write("a.csv", "a,b\n9,zz\n");
    fs::last_write_time(path, time + std::chrono::seconds(2));
    std::vector<rt::data::Row> aHeld;
    for (int64_t iObs = held.nObs - 1; iObs >= 0; --iObs) {
      const rt::data::Row* pHeld = held.row(iObs, zError);
      ASSERT_NE(pHeld, nullptr) << iObs << ": " << zError;
      aHeld.push_back(*pHeld);
    }
    folder.write("a.csv", c.zCsv);
    fs::last_write_time(path, time);
    for (const rt::data::Row& want : aHeld) {
      SCOPED_TRACE(want.iObs);
      const rt::data::Row* pStreamed = streamed.row(want.iObs, zError);
      ASSERT_NE(pStreamed, nullptr) << zError;
      EXPECT_EQ(want.offset, pStreamed->offset);
      for (size_t i = 0; i < held.aVar.size(); ++i) {
        if (held.aVar[i].bCharacter) {
          EXPECT_EQ(want.aText[i], pStreamed->aText[i]) << i;
          EXPECT_EQ(want.aBlanks[i], pStreamed->aBlanks[i]) << i;
        } else {
          EXPECT_EQ(bits(want.aNumber[i]), bits(pStreamed->aNumber[i])) << i;
        }
      }
    }
  }
}

// Once every row is held the read buffer goes back to the store, and a later scan of the file
// (BY groups) takes one again: it reads every row as the held rows hold them, through a buffer of
// the file's size or one far smaller than a row, after the rows were held by the scan or by row().
TEST(TableFiles, AScanAfterEveryRowIsHeldReadsTheFileAgain) {
  struct Case {
    const char* zName;
    const char* zCsv;
    size_t nBuffer;  // 0: the default
  };
  const Case kCases[] = {
      {"heldByTheScan", "a,t\n1,x\n2,\"y \"\n3,z\n", 0},
      {"smallBuffer", "a,t\n1,x\n2,\"y \"\n3,z\n", 5},
      // The scan's hold ends at the column that turns to text; row() holds the rows.
      {"heldByRow", "a,t\n1,1\n2,2\n3,word\n", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Folder folder;
    folder.write("a.csv", c.zCsv);
    rt::data::set_read_buffer_bytes(c.nBuffer);
    rt::data::InputTable input;
    std::string zError;
    ASSERT_TRUE(input.open(folder.file("a.csv"), "", zError, int64_t{1} << 30)) << zError;
    std::vector<rt::data::Row> aWant;
    for (int64_t iObs = 0; iObs < input.nObs; ++iObs) {
      const rt::data::Row* pRow = input.row(iObs, zError);
      ASSERT_NE(pRow, nullptr) << zError;
      aWant.push_back(*pRow);
    }
    ASSERT_EQ(input.held_rows(), input.nObs);
    std::vector<rt::data::Row> aGot;
    const int aAll[] = {0, 1};
    EXPECT_TRUE(input.scan(
        aAll,
        [&](const rt::data::Row& row) {
          aGot.push_back(row);
          return true;
        },
        zError))
        << zError;
    rt::data::set_read_buffer_bytes(0);
    ASSERT_EQ(aGot.size(), aWant.size());
    for (size_t i = 0; i < aGot.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(aGot[i].offset, aWant[i].offset);
      EXPECT_EQ(bits(aGot[i].aNumber[0]), bits(aWant[i].aNumber[0]));
      EXPECT_EQ(aGot[i].aText[1], aWant[i].aText[1]);
      EXPECT_EQ(aGot[i].aBlanks[1], aWant[i].aBlanks[1]);
    }
  }
}

// held_without_blanks answers for every row: the rows kept by the scan or by row() as it parses
// them, and none before every row is held. A blank cell is a missing value, not a text ending in
// blanks.
TEST(TableFiles, HeldWithoutBlanksOnlyOnceEveryRowIsHeldWithoutThem) {
  constexpr int64_t kBudget = int64_t{1} << 30;
  struct Case {
    const char* zName;
    const char* zCsv;  // t is the second variable
    int64_t nBudget;
    bool bReadAll;  // every row read through row() before the question
    bool want;
  };
  const Case kCases[] = {
      {"noBlanks", "a,t\n1,x\n2,y\n", kBudget, false, true},
      {"blanksInALaterRow", "a,t\n1,x\n2,y  \n", kBudget, false, false},
      {"quotedBlanks", "a,t\n1,\"x \"\n2,y\n", kBudget, false, false},
      {"blankCells", "a,t\n1,x\n2,\n3,\"  \"\n", kBudget, false, true},
      {"blankCellsTurned", "a,t\n1,\n2,\"  \"\n3,y\n", kBudget, true, true},
      {"turnedNotYetRead", "a,t\n1,1\n2,2\n3,z\n", kBudget, false, false},
      {"turnedRead", "a,t\n1,1\n2,2\n3,z\n", kBudget, true, true},
      {"turnedReadWithBlanks", "a,t\n1,1\n2,2\n3,z \n", kBudget, true, false},
      {"notHeld", "a,t\n1,x\n2,y\n", 0, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Folder folder;
    folder.write("a.csv", c.zCsv);
    rt::data::InputTable input;
    std::string zError;
    ASSERT_TRUE(input.open(folder.file("a.csv"), "", zError, c.nBudget)) << zError;
    ASSERT_TRUE(input.aVar[1].bCharacter);
    for (int64_t iObs = 0; c.bReadAll && iObs < input.nObs; ++iObs) {
      ASSERT_NE(input.row(iObs, zError), nullptr) << zError;
    }
    EXPECT_EQ(input.held_without_blanks(1), c.want);
  }
}

// Numbers read as std::from_chars reads their text, bit for bit: plain decimals by the fast path
// (digits below 2^53, at most 22 decimals; runs of digits around the eight read at once) and past
// its limits (many digits, halfway cases), exponents, subnormals and signs.
TEST(TableFiles, NumbersReadAsFromCharsReadsThem) {
  std::vector<std::string> aText = {
      "0", "-0", "0.1", "-1.98611978119971", "9007199254740991", "9007199254740993",
      "0.0000000000000000000001", "0.00000000000000000000001", "1.0000000000000000000000001",
      "12345678901234567890123", "1e-3", "2.5E+10", "007.50",
      "179769313486231570000000000000000000000000000000000000000",
      // subnormals and the smallest normal
      "4.9406564584124654e-324", "2.2250738585072011e-308", "2.2250738585072014e-308",
      // halfway between two doubles (to the even one) and just past
      "1.00000000000000011102230246251565404236316680908203125",
      "1.0000000000000002220446049250313080847263336181640625", "9007199254740992.5",
      "0.30000000000000004", "1e23", "8.98846567431158e307", "123456789012345678",
      // digits read eight at a time: runs of 7, 8, 9, 16 and 17, one cut by an exponent, 19
      // digits (past 2^53) and 20 (past the fast path's count)
      "1234567", "12345678", "-87654321.9", "1.2345678", "0.12345678", "0.123456789",
      "99999999.99999999", "1234567.12345678", "1.2345678e5", "1234567890123456789",
      "00000000000000000001.5", "-0.00000001"};
  std::mt19937_64 random(29);
  for (int i = 0; i < 3000; ++i) {
    const double x =
        std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80));
    char zText[64];
    std::snprintf(zText, sizeof zText, i % 3 == 0 ? "%.15g" : (i % 3 == 1 ? "%.17g" : "%.6f"),
                  i % 2 == 0 ? x : -x);
    aText.emplace_back(zText);
  }
  // One number a line, and three a line with CRLF line ends and no end to the last line (the
  // numbers read as their cells are scanned end at a comma or either line end); each also through
  // a buffer so small that numbers are cut at its end.
  struct Layout {
    const char* zName;
    int nColumn;
    const char* zLineEnd;
  };
  const Layout kLayouts[] = {{"oneColumn", 1, "\n"}, {"threeColumnsCrlf", 3, "\r\n"}};
  Folder folder;
  for (const Layout& layout : kLayouts) {
    std::string zCsv = layout.nColumn == 1 ? "x\n" : "x,y,z\r\n";
    for (size_t i = 0; i < aText.size(); ++i) {
      zCsv += aText[i];
      zCsv += (i + 1) % static_cast<size_t>(layout.nColumn) == 0 ? layout.zLineEnd : ",";
    }
    if (layout.nColumn > 1) zCsv.resize(zCsv.size() - 2);
    folder.write("a.csv", zCsv);
    for (const size_t nBuffer : {size_t{0}, size_t{61}}) {
      rt::data::set_read_buffer_bytes(nBuffer);
      for (const int64_t nBudget : {int64_t{0}, int64_t{1} << 30}) {
        SCOPED_TRACE(std::string(layout.zName) + " buffer " + std::to_string(nBuffer) + " budget " +
                     std::to_string(nBudget));
        rt::data::InputTable input;
        std::string zError;
        ASSERT_TRUE(input.open(folder.file("a.csv"), "", zError, nBudget)) << zError;
        ASSERT_EQ(input.nObs * layout.nColumn, static_cast<int64_t>(aText.size()));
        for (size_t i = 0; i < aText.size(); ++i) {
          double want = 0;
          std::from_chars(aText[i].data(), aText[i].data() + aText[i].size(), want);
          const auto iObs = static_cast<int64_t>(i) / layout.nColumn;
          const rt::data::Row* pRow = input.row(iObs, zError);
          ASSERT_NE(pRow, nullptr) << zError;
          EXPECT_EQ(bits(pRow->aNumber[i % static_cast<size_t>(layout.nColumn)]), bits(want))
              << aText[i];
        }
      }
    }
    rt::data::set_read_buffer_bytes(0);
  }
}

// The rows an input holds are reserved from the step's memory account and given back when they
// are dropped or the table ends; an account with too little left keeps none (the reads go to the
// file), whether it refuses at the scan's guess after 256 rows or as the rows come. 2,000 rows of
// two numbers take 2,000 x 24 bytes (8 a number, 8 a row's offset) once held.
TEST(TableFiles, HoldEndAreReservedFromTheStepsAccount) {
  Folder folder;
  std::string zCsv = "a,b\n";
  for (int i = 0; i < 2000; ++i) zCsv += std::to_string(i) + "," + std::to_string(i * 0.5) + "\n";
  folder.write("a.csv", zCsv);
  constexpr int64_t kBytes = int64_t{2000} * 24;
  struct Case {
    const char* zName;
    int64_t nTotal;
    bool bHeld;
  };
  const Case kCases[] = {{"room", int64_t{1} << 20, true},
                         {"refusedAtTheGuess", 6000, false},
                         {"refusedAsTheRowsCome", kBytes - 100, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    rt::MemoryAccount account;
    account.open(c.nTotal);
    {
      rt::data::InputTable input;
      std::string zError;
      ASSERT_TRUE(input.open(folder.file("a.csv"), "", zError, int64_t{1} << 30, &account))
          << zError;
      EXPECT_EQ(input.held_rows(), c.bHeld ? input.nObs : 0);
      EXPECT_EQ(account.left(), c.bHeld ? c.nTotal - kBytes : c.nTotal);
      const rt::data::Row* pRow = input.row(1999, zError);
      ASSERT_NE(pRow, nullptr) << zError;
      EXPECT_EQ(pRow->aNumber[1], 999.5);
    }
    EXPECT_EQ(account.left(), c.nTotal) << "given back with the table";
  }
}

// Rows given back (release_rows, for a holder of the step's account that needs their room) return
// their bytes to the account at once, and every row reads again from the file as it was held: the
// numbers, the texts and the blanks that ended them, in order and out of order.
TEST(TableFiles, ReleasedRowsGiveTheirBytesBackAndReadFromTheFile) {
  Folder folder;
  std::string zCsv = "a,t,b\n";
  for (int i = 0; i < 2000; ++i) {
    zCsv += std::to_string(i) + "," + std::string(i % 3 == 0 ? "x  " : "yz") + "," +
            std::to_string(i * 0.25) + "\n";
  }
  folder.write("a.csv", zCsv);
  rt::MemoryAccount account;
  account.open(int64_t{1} << 20);
  rt::data::InputTable input;
  std::string zError;
  ASSERT_TRUE(input.open(folder.file("a.csv"), "", zError, int64_t{1} << 30, &account)) << zError;
  ASSERT_EQ(input.held_rows(), input.nObs);
  ASSERT_LT(account.left(), account.total());
  std::vector<rt::data::Row> aHeld;
  for (int64_t i = 0; i < input.nObs; ++i) {
    const rt::data::Row* pRow = input.row(i, zError);
    ASSERT_NE(pRow, nullptr) << zError;
    aHeld.push_back(*pRow);
  }
  input.release_rows();
  EXPECT_EQ(input.held_rows(), 0);
  EXPECT_EQ(account.left(), account.total());
  for (const int64_t i : {int64_t{1999}, int64_t{0}, int64_t{1}, int64_t{1000}, int64_t{3}}) {
    SCOPED_TRACE(i);
    const rt::data::Row* pRow = input.row(i, zError);
    ASSERT_NE(pRow, nullptr) << zError;
    const rt::data::Row& want = aHeld[static_cast<size_t>(i)];
    EXPECT_EQ(pRow->aNumber[0], want.aNumber[0]);
    EXPECT_EQ(pRow->aNumber[2], want.aNumber[2]);
    EXPECT_EQ(pRow->aText[1], want.aText[1]);
    EXPECT_EQ(pRow->aBlanks[1], want.aBlanks[1]);
    EXPECT_EQ(pRow->offset, want.offset);
  }
  EXPECT_EQ(input.row(3, zError)->aBlanks[1], 2u);
  EXPECT_EQ(input.held_rows(), 0) << "rows read after the release are not kept again";
}

// A budget below the rows' values keeps none: the reads go to the file.
TEST(TableFiles, RowsOverTheBudgetAreNotKeptByTheScan) {
  Folder folder;
  folder.write("a.csv", "n,t\n1,ab\n2,cd\n");
  rt::data::InputTable input;
  std::string zError;
  // A row costs 8 (offset) + 8 (n) + 2 + 16 (t, length 2) bytes: 68 for the two.
  ASSERT_TRUE(input.open(folder.file("a.csv"), "", zError, 67)) << zError;
  folder.write("a.csv", "n,t\n9,zz\n");
  EXPECT_EQ(input.row(0, zError), nullptr);
  EXPECT_NE(zError.find("changed after the step opened it"), std::string::npos) << zError;
}

TEST(TableFiles, ErrorsAtOpenDoNotDependOnTheBuffer) {
  // A cell that cannot be read anywhere in the file fails the open and names its line and column
  // whatever the buffer's size; so do rows cut by the buffer's end.
  std::string zRows;
  for (int i = 0; i < 2000; ++i) zRows += std::to_string(i) + ",\"t\n" + std::to_string(i) + "\"\n";
  const char* kMeta = kNumberAndTextMeta;
  struct Case {
    const char* zName;
    std::string zCsv;
    const char* zMeta;
    const char* zWant;
  };
  const Case kCases[] = {
      {"badNumberAtTheEnd", "a,b\n" + zRows + "x,y\n", kMeta,
       "line 4002, column 1 (a): the cell \"x\" is not a number, but the variable is numeric"},
      {"unclosedQuoteAtTheEnd", "a,b\n" + zRows + "1,\"y\n", kMeta,
       "the quoted cell that begins on line 4002 has no closing quote"},
      {"textTooLongLate", "a,b\n" + zRows + "1,abcdefghij\n", kMeta,
       "line 4002, column 2 (b): the cell \"abcdefghij\" is longer than the length 9"},
      {"badUtf8InTurnedColumn", "a,b\n" + zRows + "\xC3(,1\n", nullptr,
       "line 4002, column 1 (a): the cell is not valid UTF-8 text"},
  };
  for (const Case& c : kCases) {
    for (const size_t nBuffer : {size_t{1}, size_t{5}, size_t{64}, size_t{0}}) {
      SCOPED_TRACE(std::string(c.zName) + " buffer " + std::to_string(nBuffer));
      rt::data::set_read_buffer_bytes(nBuffer);
      Folder folder;
      folder.write("a.csv", c.zCsv);
      if (c.zMeta != nullptr) folder.write("a.meta.json", c.zMeta);
      rt::data::InputTable input;
      std::string zError;
      EXPECT_FALSE(input.open(folder.file("a.csv"), folder.file("a.meta.json"), zError));
      EXPECT_NE(zError.find(c.zWant), std::string::npos) << zError;
    }
  }
  rt::data::set_read_buffer_bytes(0);
}

// What an open gives: its result, the variables, the rows (all of them, held or read back from
// the file), what is held and what the account has left.
struct Opened {
  bool bOpen = false;
  std::string zError;
  std::vector<Variable> aVar;
  std::vector<char> aEndsInBlanks;
  int64_t nObs = 0;
  int64_t nHeld = 0;
  int64_t nLeft = 0;
  std::vector<rt::data::Row> aRow;
};

Opened open_with_threads(const Folder& folder, int nThread, int64_t nAccount) {
  Opened got;
  rt::MemoryAccount account;
  account.open(nAccount);
  rt::data::InputTable input;
  input.set_scan_threads(nThread);
  got.bOpen = input.open(folder.file("a.csv"), folder.file("a.meta.json"), got.zError,
                         int64_t{1} << 30, &account);
  if (!got.bOpen) return got;
  got.aVar = input.aVar;
  for (size_t i = 0; i < input.aVar.size(); ++i) {
    got.aEndsInBlanks.push_back(input.ends_in_blanks(static_cast<int>(i)));
  }
  got.nObs = input.nObs;
  got.nHeld = input.held_rows();
  got.nLeft = account.left();
  // In order, then some backwards, so that a row not held is found through the rows' index.
  std::vector<int64_t> aObs;
  for (int64_t iObs = 0; iObs < input.nObs; ++iObs) aObs.push_back(iObs);
  for (int64_t iObs = input.nObs - 1; iObs >= 0; iObs -= 97) aObs.push_back(iObs);
  for (const int64_t iObs : aObs) {
    const rt::data::Row* pRow = input.row(iObs, got.zError);
    if (pRow == nullptr) return got;
    got.aRow.push_back(*pRow);
  }
  return got;
}

void expect_same_open(const Opened& want, const Opened& got) {
  ASSERT_EQ(want.bOpen, got.bOpen) << got.zError;
  EXPECT_EQ(want.zError, got.zError);
  ASSERT_EQ(want.aVar.size(), got.aVar.size());
  for (size_t i = 0; i < want.aVar.size(); ++i) {
    SCOPED_TRACE(want.aVar[i].zName);
    EXPECT_EQ(want.aVar[i].bCharacter, got.aVar[i].bCharacter);
    EXPECT_EQ(want.aVar[i].nLength, got.aVar[i].nLength);
    EXPECT_EQ(want.aVar[i].zTurnedText, got.aVar[i].zTurnedText);
    EXPECT_EQ(want.aVar[i].nTurnedCells, got.aVar[i].nTurnedCells);
    EXPECT_EQ(want.aVar[i].bTurnedAmongNumbers, got.aVar[i].bTurnedAmongNumbers);
    EXPECT_EQ(want.aVar[i].bTurnedQuoted, got.aVar[i].bTurnedQuoted);
  }
  EXPECT_EQ(want.aEndsInBlanks, got.aEndsInBlanks);
  EXPECT_EQ(want.nObs, got.nObs);
  EXPECT_EQ(want.nHeld, got.nHeld);
  EXPECT_EQ(want.nLeft, got.nLeft);
  ASSERT_EQ(want.aRow.size(), got.aRow.size());
  for (size_t r = 0; r < want.aRow.size(); ++r) {
    const rt::data::Row& a = want.aRow[r];
    const rt::data::Row& b = got.aRow[r];
    ASSERT_EQ(a.offset, b.offset) << "row " << a.iObs;
    for (size_t i = 0; i < want.aVar.size(); ++i) {
      if (want.aVar[i].bCharacter) {
        ASSERT_EQ(a.aText[i], b.aText[i]) << "row " << a.iObs << " variable " << i;
        ASSERT_EQ(a.aBlanks[i], b.aBlanks[i]) << "row " << a.iObs << " variable " << i;
      } else {
        ASSERT_EQ(bits(a.aNumber[i]), bits(b.aNumber[i])) << "row " << a.iObs << " variable " << i;
      }
    }
  }
}

// A large file's rows are checked in chunks on threads, cut at line breaks outside quotes: the
// open gives what the scan on one thread gives, whatever the chunks' size: the variables and their
// types (a column whose first text comes in a late chunk), every row's offset and values, the rows
// held and the account's bytes, and a fault's message with its line (then the file is read on one
// thread again). chunked_scans tells whether the chunks were used.
TEST(TableFiles, AScanInChunksReadsAsTheScanOnOneThread) {
  const auto rows = [](int n, const std::function<std::string(int)>& row) {
    std::string z;
    for (int i = 0; i < n; ++i) z += row(i);
    return z;
  };
  // Every kind of missing value and number a numeric column reads.
  const char* const kCells[] = {"", ".", ".A", "._", "NA", " 7 ", "+4", "1e-3", "-0", "12.5", "-3"};
  const std::string zNumbers = "x,y,z\n" + rows(600, [&](int i) {
                                 return std::string(kCells[i % 11]) + "," + std::to_string(i) +
                                        "," + kCells[(i * 7) % 11] + "\n";
                               });
  std::string zCrlf = zNumbers;
  for (size_t i = zCrlf.find('\n'); i != std::string::npos; i = zCrlf.find('\n', i + 2)) {
    zCrlf.replace(i, 1, "\r\n");
  }
  // Quoted numbers of numeric variables, quotes doubled in texts: quotes on both sides of the cuts.
  const std::string zQuotedMeta = R"({"variables": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})";
  const std::string zQuoted = "a,b,c\n" + rows(500, [](int i) {
                                return "\"" + std::to_string(i) + "\"," + std::to_string(i % 3) +
                                       ",\"" + (i % 4 == 0 ? "" : "1.5") + "\"\n";
                              });
  // Texts whose quotes hold line breaks and commas, across any cut.
  const std::string zMultiline =
      "n,t\n" + rows(400, [](int i) {
        return std::to_string(i) + ",\"one,\n\"\"two\"\"\r\nthree " + std::to_string(i) + "\"\n";
      });
  const std::string zNumberRows = "a,b\n" + rows(3000, [](int i) {
                                    return std::to_string(i) + "," + std::to_string(i * 0.5) + "\n";
                                  });
  const std::string zLateText = zNumberRows + "2999,late\n" + zNumberRows.substr(4);
  const std::string zBlankLines =
      "a,b\n" + rows(500, [](int i) {
        return std::to_string(i) + ",1\n" + (i % 3 == 0 ? "\n" : "") + (i % 5 == 0 ? "\r\n" : "");
      });
  const std::string zOneColumn =
      "a\n" +
      rows(800, [](int i) { return i % 4 == 0 ? std::string("\n") : std::to_string(i) + "\n"; }) +
      "\n\n\n";
  struct Case {
    const char* zName;
    std::string zCsv;
    std::string zMeta;
    bool bChunked;  // the chunks are used (with chunks of 64 bytes)
  };
  const Case kCases[] = {
      {"numbersAndMissingValues", zNumbers, "", true},
      {"crlf", zCrlf, "", true},
      {"lastLineWithoutLineBreak", zNumbers.substr(0, zNumbers.size() - 1), "", true},
      {"quotedNumbers", zQuoted, zQuotedMeta, true},
      {"blankLines", zBlankLines, "", true},
      {"oneColumnWithBlankRowsAndBlankEnd", zOneColumn, "", true},
      {"quotedLineBreaks", zMultiline, "", false},
      {"textInALateChunk", zLateText, "", false},
      {"tooFewCellsLate", zNumberRows + "7\n" + zNumberRows.substr(4), "", false},
      {"tooManyCellsLate", zNumberRows + "7,8,9\n", "", false},
      {"badNumberLate", zNumberRows + "1,2\n5,x\n",
       R"({"variables": [{"name": "a"}, {"name": "b"}]})", false},
      {"quoteInsideACellLate", zNumberRows + "1,2\"\n", "", false},
      {"unclosedQuoteLate", zNumberRows + "1,\"2\n3,4\n", "", false},
  };
  for (const Case& c : kCases) {
    Folder folder;
    folder.write("a.csv", c.zCsv);
    if (!c.zMeta.empty()) folder.write("a.meta.json", c.zMeta);
    rt::data::set_chunked_scan(1, 64);
    const Opened want = open_with_threads(folder, 1, int64_t{1} << 30);
    for (const size_t nChunk : {size_t{7}, size_t{64}, size_t{1000}}) {
      for (const int nThread : {2, 8}) {
        SCOPED_TRACE(std::string(c.zName) + " chunks of " + std::to_string(nChunk) + " on " +
                     std::to_string(nThread));
        rt::data::set_chunked_scan(1, nChunk);
        const int64_t nBefore = rt::data::chunked_scans();
        expect_same_open(want, open_with_threads(folder, nThread, int64_t{1} << 30));
        if (nChunk == 64) {
          EXPECT_EQ(rt::data::chunked_scans() - nBefore, c.bChunked ? 1 : 0);
        }
      }
    }
  }
  // Under the size from which chunks are used, and under an account that refuses the rows at
  // the guess of the first rows, as they come, or the file's bytes themselves.
  Folder folder;
  folder.write("a.csv", zNumberRows);
  const int64_t nFile = static_cast<int64_t>(zNumberRows.size()) - 4;
  const int64_t nRowBytes = int64_t{3000} * 24;
  struct Budget {
    const char* zName;
    size_t nFrom;
    int64_t nAccount;
    bool bChunked;
  };
  const Budget kBudgets[] = {
      {"underTheSize", static_cast<size_t>(nFile) + 1, int64_t{1} << 30, false},
      {"atTheSize", static_cast<size_t>(nFile), int64_t{1} << 30, true},
      {"refusedAtTheGuess", 1, nFile + 1000, true},
      {"refusedAsTheRowsCome", 1, nRowBytes - 100, true},
      {"fileRefused", 1, nFile - 1, false},
  };
  // The first rows shorter than the rest: the guess from them is far more than the rows take.
  const std::string zShortFirst =
      "a,b\n" + rows(300, [](int) { return std::string("1,2\n"); }) +
      rows(2700, [](int i) { return std::to_string(1234567 + i) + ".125,7654321.5\n"; });
  for (const Budget& b : kBudgets) {
    SCOPED_TRACE(b.zName);
    rt::data::set_chunked_scan(1, 64);
    const Opened want = open_with_threads(folder, 1, b.nAccount);
    rt::data::set_chunked_scan(b.nFrom, 64);
    const int64_t nBefore = rt::data::chunked_scans();
    expect_same_open(want, open_with_threads(folder, 4, b.nAccount));
    EXPECT_EQ(rt::data::chunked_scans() - nBefore, b.bChunked ? 1 : 0);
  }
  {
    SCOPED_TRACE("refusedAtTheGuessOfShortFirstRows");
    Folder shortFirst;
    shortFirst.write("a.csv", zShortFirst);
    const int64_t nAccount = 200 << 10;
    const Opened want = open_with_threads(shortFirst, 1, nAccount);
    EXPECT_EQ(want.nHeld, 0);
    rt::data::set_chunked_scan(1, 64);
    const int64_t nBefore = rt::data::chunked_scans();
    expect_same_open(want, open_with_threads(shortFirst, 4, nAccount));
    EXPECT_EQ(rt::data::chunked_scans() - nBefore, 1);
  }
  rt::data::set_chunked_scan(0, 0);
}

}  // namespace

// A text's own trailing blanks are kept apart from the value the host compares (which ignores
// them) and are written back when given: read " sp " and b (two blanks), write them as read
// (quoted, so that no tool trims them). Padding stays unwritten, and a blank cell is a missing
// value (an empty text), not a text of blanks.
TEST(TableFiles, TrailingBlanksOfAValueAreWrittenBackAsRead) {
  Folder folder;
  folder.write("in.csv", "t,n\n\" sp \",1\nb  ,2\n\"   \",3\nplain,4\n\"q\"\"  \",5\n");
  rt::data::InputTable input;
  std::string zError;
  ASSERT_TRUE(input.open(folder.file("in.csv"), "", zError)) << zError;
  ASSERT_EQ(input.nObs, 5);
  struct Case {
    const char* zText;
    uint32_t nBlanks;
  };
  const Case aCase[] = {{" sp", 1}, {"b", 2}, {"", 0}, {"plain", 0}, {"q\"", 2}};
  TableWriter writer;
  ASSERT_TRUE(writer.open(folder.file("out.csv"), folder.file("out.meta.json"),
                          {variable("t", true, 8), variable("n")}, "", "", zError))
      << zError;
  for (int64_t iObs = 0; iObs < 5; ++iObs) {
    SCOPED_TRACE(iObs);
    const rt::data::Row* pRow = input.row(iObs, zError);
    ASSERT_NE(pRow, nullptr) << zError;
    EXPECT_EQ(pRow->aText[0], aCase[iObs].zText);
    EXPECT_EQ(pRow->aBlanks[0], aCase[iObs].nBlanks);
    // The value as the host holds it: padded to the length.
    std::string zPadded = pRow->aText[0];
    zPadded.resize(8, ' ');
    const std::string_view aText[] = {zPadded, {}};
    const double aNumber[] = {0.0, pRow->aNumber[1]};
    const uint32_t aBlanks[] = {pRow->aBlanks[0], 0};
    ASSERT_TRUE(writer.append_row(aNumber, aText, zError, aBlanks)) << zError;
  }
  // Without blanks given, trailing blanks are padding.
  const std::string zPadded = "x       ";
  const std::string_view aText[] = {zPadded, {}};
  const double aNumber[] = {0.0, 6.0};
  ASSERT_TRUE(writer.append_row(aNumber, aText, zError)) << zError;
  ASSERT_TRUE(writer.commit(zError)) << zError;
  EXPECT_EQ(folder.read("out.csv"),
            "t,n\n\" sp \",1\n\"b  \",2\nNA,3\nplain,4\n\"q\"\"  \",5\nx,6\n");
}

// A zero is written as 0 whatever its sign, so that one value has one text (-0.0 and 0.0 are
// equal numbers): row by row and in blocks alike.
TEST(TableFiles, AZeroIsWrittenWithoutASign) {
  Folder folder;
  std::string zError;
  TableWriter writer;
  ASSERT_TRUE(writer.open(folder.file("z.csv"), folder.file("z.meta.json"),
                          {variable("a"), variable("b")}, "", "", zError))
      << zError;
  for (const double x : {-0.0, 0.0, -2.5}) {
    const double aNumber[] = {x, -x};
    const std::string_view aText[] = {{}, {}};
    ASSERT_TRUE(writer.append_row(aNumber, aText, zError)) << zError;
  }
  const double aBlock[] = {-0.0, 0.0};
  const TableWriter::BlockColumn aColumn[] = {{reinterpret_cast<const char*>(aBlock), 8},
                                              {reinterpret_cast<const char*>(aBlock + 1), 0}};
  ASSERT_TRUE(writer.append_rows(2, aColumn, zError)) << zError;
  ASSERT_TRUE(writer.commit(zError)) << zError;
  EXPECT_EQ(folder.read("z.csv"), "a,b\n0,0\n0,0\n-2.5,2.5\n0,0\n0,0\n");
}

// Rows of the mixed kinds a block can hold, laid out as a host holds them: numbers as doubles
// (edge values, every kind of missing value, numbers of many digits), character values padded to
// their length with blanks (or zero bytes, also padding; texts with commas, quotes and line ends,
// quoted), and a column every row shares (stride 0).
struct BlockFixture {
  std::vector<Variable> aVar = {variable("k"), variable("x"), variable("t", true, 6)};
  std::vector<double> aX;
  std::string zText;  // 6 bytes a row
  double constant = 3.0;
  int64_t nRows = 0;

  explicit BlockFixture(int64_t n) : nRows(n) {
    const std::vector<double> aEdge = {0.1,
                                       -0.0,
                                       1e21,
                                       DBL_MAX,
                                       4.9406564584124654e-324,
                                       123456.0,
                                       9007199254740993.0,
                                       rt::missing_value(),
                                       rt::special_missing('A'),
                                       rt::special_missing('_')};
    const std::vector<std::string> aWord = {
        "plain ", "a,b   ",   "007   ",  std::string("z\0\0\0\0\0", 6),
        "      ", "say\"x\"", "l1\nl2 ", "cr\r\n  "};
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal;
    for (int64_t r = 0; r < n; ++r) {
      aX.push_back(r < static_cast<int64_t>(aEdge.size()) ? aEdge[static_cast<size_t>(r)]
                                                          : normal(random));
      zText += aWord[static_cast<size_t>(r) % aWord.size()];
    }
  }
  // The columns of the rows from iFrom on.
  std::vector<TableWriter::BlockColumn> columns(int64_t iFrom = 0) const {
    return {{reinterpret_cast<const char*>(&constant), 0},
            {reinterpret_cast<const char*>(aX.data() + iFrom), 8},
            {zText.data() + iFrom * 6, 6}};
  }
  // The same rows through append_row, one at a time.
  std::string written_row_by_row(const Folder& folder) const {
    TableWriter writer;
    std::string zError;
    EXPECT_TRUE(
        writer.open(folder.file("rows.csv"), folder.file("rows.meta.json"), aVar, "", "", zError));
    for (int64_t r = 0; r < nRows; ++r) {
      const double aNumber[] = {constant, aX[static_cast<size_t>(r)], 0.0};
      const std::string_view aText[] = {{}, {}, std::string_view(zText).substr(r * 6, 6)};
      EXPECT_TRUE(writer.append_row(aNumber, aText, zError)) << zError;
    }
    EXPECT_TRUE(writer.commit(zError)) << zError;
    return folder.read("rows.csv");
  }
};

// Opens writer on folder's zName.csv with the rows' variables, its memory reserved from account
// and its blocks written behind the calls or not; false with zError when the open fails.
bool open_accounted(TableWriter& writer, rt::MemoryAccount& account, const Folder& folder,
                    const std::string& zName, const BlockFixture& rows, bool bBehind,
                    std::string& zError) {
  writer.set_memory(&account);
  writer.write_behind(bBehind, 0);
  return writer.open(folder.file(zName + ".csv"), folder.file(zName + ".meta.json"), rows.aVar, "",
                     "", zError);
}

// A block is written byte for byte as its rows are one at a time, however it is cut into blocks
// (one block that fills the writer's buffer past several flushes, uneven blocks, small blocks,
// single rows).
TEST(TableFiles, BlocksOfRowsAreWrittenAsRowByRow) {
  Folder folder;
  const BlockFixture rows(70000);
  const std::string zWant = rows.written_row_by_row(folder);
  struct Case {
    const char* zName;
    int64_t nBlock;
  };
  const Case kCases[] = {
      {"oneBlock", 70000}, {"unevenBlocks", 16383}, {"smallBlocks", 1000}, {"singleRows", 1}};
  // Written on the caller's thread, behind it on the writer's own from the first block or from
  // the block that reaches 100,000 cells (the caller's storage overwritten as soon as a block is
  // handed over, as a host's row images are), or behind it for blocks of 10,000 rows or more and
  // on the caller's thread for shorter ones, after those handed over before them (the uneven
  // blocks' last); each of these behind the caller also on four threads that format the blocks
  // at once (a short block in the middle of them, as a BY group's merge ends, written by the
  // caller between those of the threads).
  struct Behind {
    const char* zName;
    bool bOn;
    int64_t nFromCells;
    int64_t nFromRows;
    int nFormatters;
  };
  const Behind kBehind[] = {{"", false, 0, 0, 1},
                            {" behind", true, 0, 0, 1},
                            {" behind later", true, 100000, 0, 1},
                            {" long blocks behind", true, 0, 10000, 1},
                            {" four formatters", true, 0, 0, 4},
                            {" four formatters later", true, 100000, 0, 4},
                            {" long blocks on four formatters", true, 0, 10000, 4}};
  for (const Behind& behind : kBehind) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.zName) + behind.zName);
      TableWriter writer;
      writer.write_behind(behind.bOn, behind.nFromCells, behind.nFromRows, behind.nFormatters);
      std::string zError;
      ASSERT_TRUE(
          writer.open(folder.file("b.csv"), folder.file("b.meta.json"), rows.aVar, "", "", zError));
      // The caller's storage: each block's rows put in before it is handed over, overwritten
      // after.
      BlockFixture scratch = rows;
      for (int64_t iFrom = 0; iFrom < rows.nRows; iFrom += c.nBlock) {
        const int64_t n = std::min(c.nBlock, rows.nRows - iFrom);
        std::copy_n(rows.aX.begin() + iFrom, n, scratch.aX.begin() + iFrom);
        std::copy_n(rows.zText.begin() + iFrom * 6, n * 6, scratch.zText.begin() + iFrom * 6);
        scratch.constant = rows.constant;
        ASSERT_TRUE(writer.append_rows(n, scratch.columns(iFrom), zError)) << zError;
        std::fill_n(scratch.aX.begin() + iFrom, n, 99.0);
        std::fill_n(scratch.zText.begin() + iFrom * 6, n * 6, 'w');
        scratch.constant = 99.0;
      }
      EXPECT_EQ(writer.rows(), rows.nRows);
      ASSERT_TRUE(writer.commit(zError)) << zError;
      EXPECT_TRUE(folder.read("b.csv") == zWant);
    }
  }
}

// The thread of write_behind starts only once the blocks given reach 2^20 cells (rows times
// variables), at the block that reaches them: a data set of a few blocks is written on the
// calling thread alone. Nor does it start for blocks shorter than the rows asked for (each a BY
// group's merge, which its caller waits for at once).
TEST(TableFiles, OnlyLargeDataSetsAreWrittenBehindTheCaller) {
  Folder folder;
  const BlockFixture rows(70000);  // three variables: 210,000 cells
  struct Case {
    const char* zName;
    int nBlocks;        // of the 70,000 rows
    int nFirstBehind;   // the block from which the thread writes (nBlocks + 1: never)
    int64_t nFromRows;  // the rows of a block written behind
  };
  const Case kCases[] = {{"oneBlock", 1, 2, 0},
                         {"fourBlocks", 4, 5, 0},
                         {"sixBlocks", 6, 5, 0},
                         {"sixShortBlocks", 6, 7, 70001}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    TableWriter writer;
    writer.write_behind(true, TableWriter::kBehindFromCells, c.nFromRows);
    std::string zError;
    ASSERT_TRUE(
        writer.open(folder.file("a.csv"), folder.file("a.meta.json"), rows.aVar, "", "", zError));
    for (int i = 1; i <= c.nBlocks; ++i) {
      ASSERT_TRUE(writer.append_rows(rows.nRows, rows.columns(), zError)) << zError;
      EXPECT_EQ(writer.writing_behind(), i >= c.nFirstBehind) << "block " << i;
    }
    ASSERT_TRUE(writer.commit(zError)) << zError;
  }
}

// Texts kept by their place in a sequence of rows: three sequences of the same 20,000 rows (as
// three imputations write them), every seventh number changed from one sequence to the next,
// are written byte for byte as without kept texts. With room for every place the second and
// third sequences take every unchanged number's text from the first (a hit) and format only the
// changed ones; with room for fewer places the places wrap around, the numbers are formatted
// again and the bytes stay the same; kOff keeps nothing. The places lie in parts of 8,192 (256
// KiB of one 32-byte slot each), made as the rows first reach them: 20,000 rows take three.
TEST(TableFiles, KeptTextsWriteTheSameBytes) {
  Folder folder;
  constexpr int64_t kRows = 20000;
  // Rows changed per sequence: every seventh past the edge values (whose missing values would
  // not change).
  constexpr int64_t kFirstChanged = 28;
  const int64_t nChanged = (kRows - kFirstChanged + 6) / 7;
  const auto write_sequences = [&](const std::vector<TableWriter::KeptTexts>& aMode,
                                   int64_t nBudget, int64_t* pnUsed, bool bBehind = false,
                                   int nFormatters = 1) {
    BlockFixture seq(kRows);
    TableWriter writer;
    writer.write_behind(bBehind, 0, 0, nFormatters);
    std::string zError;
    EXPECT_TRUE(
        writer.open(folder.file("k.csv"), folder.file("k.meta.json"), seq.aVar, "", "", zError));
    for (size_t i = 0; i < 3; ++i) {
      for (int64_t r = kFirstChanged; r < kRows; r += 7) seq.aX[static_cast<size_t>(r)] += 1;
      if (!aMode.empty()) writer.keep_texts(aMode[i], nBudget);
      // Blocks of 1,500 rows: a sequence ends inside a block's worth.
      for (int64_t iFrom = 0; iFrom < kRows; iFrom += 1500) {
        EXPECT_TRUE(
            writer.append_rows(std::min<int64_t>(1500, kRows - iFrom), seq.columns(iFrom), zError))
            << zError;
      }
    }
    *pnUsed = writer.kept_texts_used();
    EXPECT_TRUE(writer.commit(zError)) << zError;
    return folder.read("k.csv");
  };
  int64_t nUsed = 0;
  const std::string zWant = write_sequences({}, 0, &nUsed);
  using KeptTexts = TableWriter::KeptTexts;
  const std::vector<KeptTexts> kImputations = {KeptTexts::kKeep, KeptTexts::kKeep,
                                               KeptTexts::kReuse};
  struct Case {
    const char* zName;
    std::vector<KeptTexts> aMode;
    int64_t nBudget;
    int64_t nWantUsed;  // -1: fewer than every unchanged number, more than none
  };
  const Case kCases[] = {
      {"everyPlace", kImputations, int64_t{1} << 20, 2 * (kRows - nChanged)},
      {"reuseWithoutKeep", {KeptTexts::kReuse, KeptTexts::kReuse, KeptTexts::kReuse}, 1 << 20, 0},
      {"off", {KeptTexts::kOff, KeptTexts::kOff, KeptTexts::kOff}, 1 << 20, 0},
      {"noRoomForAPlace", kImputations, 31, 0},
      // 4,096 places of one 32-byte slot (the one numeric column whose rows differ), in one
      // part: the rows past them replace the first rows' texts.
      {"budgetExceeded", kImputations, int64_t{4096} * 32, -1},
      // 10,000 places: a whole part and one of 1,808 places, where the places wrap around.
      {"budgetEndsInsideAPart", kImputations, int64_t{10000} * 32, -1}};
  // The mode of each sequence reaches the writer's own thread in order with the blocks; on four
  // threads that format blocks at once, each block's places are its own and the counts the same.
  for (const int nBehind : {0, 1, 4}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.zName) + " behind on " + std::to_string(nBehind));
      EXPECT_TRUE(write_sequences(c.aMode, c.nBudget, &nUsed, nBehind > 0, std::max(nBehind, 1)) ==
                  zWant);
      if (c.nWantUsed >= 0) {
        EXPECT_EQ(nUsed, c.nWantUsed);
      } else {
        EXPECT_GT(nUsed, 0);
        EXPECT_LT(nUsed, 2 * (kRows - nChanged));
      }
    }
  }
}

// The kept texts' parts are reserved from the step's memory account as they are made: a part it
// refuses ends the places as refused memory does (the bytes written stay the same), and the parts
// are given back when the writer ends. 20,000 rows of one numeric column that differs between rows
// take three parts of 256 KiB; an account with room for one keeps the texts of 8,192 rows.
TEST(TableFiles, KeptTextsPartsAreReservedFromTheStepsAccount) {
  Folder folder;
  constexpr int64_t kRows = 20000;
  // With nFormatters, behind the caller on that many threads, in blocks of 2,000 rows: a block
  // formatted beside others makes the parts of its places before it is formatted.
  const auto write_twice = [&](rt::MemoryAccount* pAccount, int64_t* pnUsed, int nFormatters = 0) {
    BlockFixture seq(kRows);
    TableWriter writer;
    writer.set_memory(pAccount);
    writer.write_behind(nFormatters > 0, 0, 0, std::max(nFormatters, 1));
    const int64_t nBlock = nFormatters > 0 ? 2000 : kRows;
    std::string zError;
    EXPECT_TRUE(
        writer.open(folder.file("k.csv"), folder.file("k.meta.json"), seq.aVar, "", "", zError));
    for (const TableWriter::KeptTexts mode :
         {TableWriter::KeptTexts::kKeep, TableWriter::KeptTexts::kReuse}) {
      writer.keep_texts(mode, int64_t{1} << 30);
      for (int64_t iFrom = 0; iFrom < kRows; iFrom += nBlock) {
        EXPECT_TRUE(writer.append_rows(nBlock, seq.columns(iFrom), zError)) << zError;
      }
    }
    *pnUsed = writer.kept_texts_used();
    if (pAccount != nullptr) {
      EXPECT_LT(pAccount->left(), pAccount->total());
    }
    EXPECT_TRUE(writer.commit(zError)) << zError;
    return folder.read("k.csv");
  };
  int64_t nAll = 0, nOnePart = 0;
  const std::string zWant = write_twice(nullptr, &nAll);
  EXPECT_EQ(nAll, kRows);
  for (const int nFormatters : {0, 1, 4}) {
    SCOPED_TRACE("behind on " + std::to_string(nFormatters));
    rt::MemoryAccount account;
    account.open((int64_t{256} << 10) + 1000);
    EXPECT_TRUE(write_twice(&account, &nOnePart, nFormatters) == zWant);
    EXPECT_EQ(nOnePart, 8192);
    EXPECT_EQ(account.left(), account.total()) << "given back with the writer";
  }
  EXPECT_TRUE(write_twice(nullptr, &nAll, 4) == zWant);
  EXPECT_EQ(nAll, kRows);
}

// Kept texts given back between two sequences (release_kept_texts, for a holder of the step's
// account that needs their room) return their bytes to the account once the rows before them are
// written, and the next sequence, told to reuse them, formats every number: the same bytes as
// without kept texts, none written with a kept text; a later kKeep keeps texts again.
TEST(TableFiles, ReleasedKeptTextsGiveTheirBytesBackAndWriteTheSameBytes) {
  Folder folder;
  constexpr int64_t kRows = 20000;
  using KeptTexts = TableWriter::KeptTexts;
  const BlockFixture rows(kRows);
  const auto write = [&](bool bKept, bool bBehind, int64_t* pnUsed) {
    rt::MemoryAccount account;
    account.open(int64_t{1} << 30);
    TableWriter writer;
    std::string zError;
    EXPECT_TRUE(open_accounted(writer, account, folder, "k", rows, bBehind, zError)) << zError;
    const auto sequence = [&](KeptTexts mode) {
      if (bKept) writer.keep_texts(mode, int64_t{1} << 20);
      for (int64_t iFrom = 0; iFrom < kRows; iFrom += 5000) {
        EXPECT_TRUE(writer.append_rows(5000, rows.columns(iFrom), zError)) << zError;
      }
    };
    sequence(KeptTexts::kKeep);
    if (bKept) {
      writer.release_kept_texts();
      EXPECT_EQ(account.left(), account.total());
    }
    sequence(KeptTexts::kReuse);
    pnUsed[0] = writer.kept_texts_used();
    sequence(KeptTexts::kKeep);
    sequence(KeptTexts::kReuse);
    pnUsed[1] = writer.kept_texts_used();
    EXPECT_TRUE(writer.commit(zError)) << zError;
    return folder.read("k.csv");
  };
  int64_t aUsed[2] = {-1, -1};
  const std::string zWant = write(false, false, aUsed);
  for (const bool bBehind : {false, true}) {
    SCOPED_TRACE(bBehind ? "behind" : "in line");
    EXPECT_TRUE(write(true, bBehind, aUsed) == zWant);
    EXPECT_EQ(aUsed[0], 0);
    EXPECT_EQ(aUsed[1], kRows);
  }
}

// Rows held back (hold_back) reach the file only when released, where rows appended without the
// hold would have put them; forgotten (forget_held_back, a commit that finds them still held, an
// account that refuses their room) they leave the file as a writer that never had them writes
// it. 70,000 rows of the block fixture (about 28 bytes each): 20,000 before the hold, 40,000 held
// (beyond the writer's buffer: the growth reserved from the account and given back at the
// release), the rest after; the held rows half row by row, half in blocks, each half more than the
// writer's flush; with and without write_behind.
TEST(TableFiles, RowsHeldBackReachTheFileOnlyWhenReleased) {
  Folder folder;
  constexpr int64_t kRows = 70000, kHoldFrom = 20000, kHoldTo = 60000;
  const BlockFixture rows(kRows);
  using HoldEnd = TableWriter::HoldEnd;
  const auto append = [&](TableWriter& writer, int64_t iFrom, int64_t iTo, bool bRowByRow) {
    std::string zError;
    if (!bRowByRow) {
      EXPECT_TRUE(writer.append_rows(iTo - iFrom, rows.columns(iFrom), zError)) << zError;
      return;
    }
    for (int64_t r = iFrom; r < iTo; ++r) {
      const double aNumber[] = {rows.constant, rows.aX[static_cast<size_t>(r)], 0.0};
      const std::string_view aText[] = {{}, {}, std::string_view(rows.zText).substr(r * 6, 6)};
      EXPECT_TRUE(writer.append_row(aNumber, aText, zError)) << zError;
    }
  };
  // The file of a writer without a hold given rows [0, iTo) and [iFrom, kRows).
  const auto unheld = [&](int64_t iTo, int64_t iFrom) {
    TableWriter writer;
    std::string zError;
    EXPECT_TRUE(
        writer.open(folder.file("u.csv"), folder.file("u.meta.json"), rows.aVar, "", "", zError));
    append(writer, 0, iTo, false);
    if (iFrom < kRows) append(writer, iFrom, kRows, false);
    EXPECT_TRUE(writer.commit(zError)) << zError;
    return folder.read("u.csv");
  };
  enum class End { kRelease, kDrop, kCommitHeld };
  struct Case {
    const char* zName;
    End end;
    int64_t nAccount;
    HoldEnd want;  // the release's answer (kRelease)
    int64_t nWantRows;
    std::string zWant;
  };
  const Case kCases[] = {
      {"released", End::kRelease, int64_t{1} << 30, HoldEnd::kWritten, kRows, unheld(kRows, kRows)},
      {"dropped", End::kDrop, int64_t{1} << 30, HoldEnd::kWritten, kRows - (kHoldTo - kHoldFrom),
       unheld(kHoldFrom, kHoldTo)},
      {"committedHeld", End::kCommitHeld, int64_t{1} << 30, HoldEnd::kWritten, kHoldFrom,
       unheld(kHoldFrom, kRows)},
      // Room for no growth of the buffer: the held rows are forgotten, those after them written.
      {"refused", End::kRelease, int64_t{64} << 10, HoldEnd::kRefused,
       kRows - (kHoldTo - kHoldFrom), unheld(kHoldFrom, kHoldTo)}};
  for (const bool bBehind : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.zName) + (bBehind ? " behind" : " in line"));
      rt::MemoryAccount account;
      account.open(c.nAccount);
      TableWriter writer;
      std::string zError;
      ASSERT_TRUE(open_accounted(writer, account, folder, "h", rows, bBehind, zError)) << zError;
      append(writer, 0, kHoldFrom, false);
      ASSERT_TRUE(writer.hold_back(zError)) << zError;
      constexpr int64_t kHalf = (kHoldFrom + kHoldTo) / 2;
      append(writer, kHoldFrom, kHalf, true);
      append(writer, kHalf, kHoldTo, false);
      EXPECT_TRUE(writer.holding_back());
      EXPECT_EQ(writer.rows(), kHoldFrom) << "held rows count once released";
      if (c.end == End::kCommitHeld) {
        EXPECT_LT(account.left(), account.total()) << "the held rows' room reserved";
        EXPECT_TRUE(writer.commit(zError)) << zError;
        EXPECT_EQ(account.left(), account.total());
        EXPECT_TRUE(folder.read("h.csv") == c.zWant);
        continue;
      }
      if (c.end == End::kDrop) {
        writer.forget_held_back();
      } else {
        EXPECT_EQ(writer.release_held_back(zError), c.want) << zError;
      }
      EXPECT_FALSE(writer.holding_back());
      EXPECT_EQ(account.left(), account.total()) << "the held rows' room given back";
      append(writer, kHoldTo, kRows, false);
      EXPECT_EQ(writer.rows(), c.nWantRows);
      EXPECT_TRUE(writer.commit(zError)) << zError;
      EXPECT_TRUE(folder.read("h.csv") == c.zWant);
    }
  }
}

// Rows held apart (RowHold), three holds filled at once on threads of their own (each its share of
// the rows: the first half row by row, every other row's text with a blank of its own, then a
// mark, the rest in a block, a mark), then handed to a writer in the holds' order after rows given
// to it directly, make the file of the same rows given to one writer on one thread: the texts'
// quotes, line ends and blanks, the numbers' edge values. Each take up to a mark gives exactly the
// rows before it. Both with the writer's blocks written behind its caller and without.
TEST(TableFiles, RowsHeldApartOnThreadsAreWrittenAsGivenInOrder) {
  Folder folder;
  constexpr int64_t kRows = 30000, kDirect = 3000;
  const BlockFixture rows(kRows);
  // Rows [iFrom, iTo): the first half row by row, the rest in a block, through `row` and `block`.
  const auto give = [&](int64_t iFrom, int64_t iTo, const auto& row, const auto& block,
                        const auto& mark) {
    const int64_t iHalf = (iFrom + iTo) / 2;
    for (int64_t r = iFrom; r < iHalf; ++r) {
      const double aNumber[] = {rows.constant, rows.aX[static_cast<size_t>(r)], 0.0};
      const std::string_view aText[] = {{}, {}, std::string_view(rows.zText).substr(r * 6, 6)};
      const uint32_t aBlanks[] = {0, 0, static_cast<uint32_t>(r % 2)};
      row(std::span<const double>(aNumber), std::span<const std::string_view>(aText),
          std::span<const uint32_t>(aBlanks));
    }
    mark();
    block(iTo - iHalf, rows.columns(iHalf));
    mark();
  };
  const int64_t aFrom[] = {kDirect, 12000, 12001, kRows};  // the second hold takes one row
  std::string zWant;
  {
    TableWriter writer;
    std::string zError;
    ASSERT_TRUE(
        writer.open(folder.file("w.csv"), folder.file("w.meta.json"), rows.aVar, "", "", zError));
    ASSERT_TRUE(writer.append_rows(kDirect, rows.columns(), zError));
    for (size_t k = 0; k < 3; ++k) {
      give(
          aFrom[k], aFrom[k + 1],
          [&](auto aNumber, auto aText, auto aBlanks) {
            EXPECT_TRUE(writer.append_row(aNumber, aText, zError, aBlanks));
          },
          [&](int64_t n, auto aColumn) { EXPECT_TRUE(writer.append_rows(n, aColumn, zError)); },
          [] {});
    }
    ASSERT_TRUE(writer.commit(zError)) << zError;
    zWant = folder.read("w.csv");
  }
  for (const bool bBehind : {false, true}) {
    SCOPED_TRACE(bBehind ? "behind" : "in line");
    rt::MemoryAccount account;
    account.open(int64_t{1} << 30);
    std::vector<std::unique_ptr<RowHold>> aHold;
    // The rows before each mark, per hold.
    std::vector<std::vector<int64_t>> aMarked(3);
    for (size_t k = 0; k < 3; ++k) aHold.push_back(std::make_unique<RowHold>(rows.aVar, &account));
    std::vector<std::thread> aThread;
    for (size_t k = 0; k < 3; ++k) {
      aThread.emplace_back([&, k] {
        RowHold& hold = *aHold[k];
        give(
            aFrom[k], aFrom[k + 1],
            [&](auto aNumber, auto aText, auto aBlanks) {
              EXPECT_TRUE(hold.append_row(aNumber, aText, aBlanks));
            },
            [&](int64_t n, auto aColumn) { EXPECT_TRUE(hold.append_rows(n, aColumn)); },
            [&] {
              hold.mark();
              aMarked[k].push_back(hold.rows());
            });
      });
    }
    for (std::thread& thread : aThread) thread.join();
    EXPECT_LT(account.left(), account.total()) << "the holds' memory reserved";
    TableWriter writer;
    std::string zError;
    ASSERT_TRUE(open_accounted(writer, account, folder, "h", rows, bBehind, zError)) << zError;
    ASSERT_TRUE(writer.append_rows(kDirect, rows.columns(), zError));
    int64_t nWritten = kDirect;
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE("hold " + std::to_string(k));
      RowHold& hold = *aHold[k];
      int64_t nBefore = 0;
      for (const int64_t nMarked : aMarked[k]) {
        const RowHold::Rows taken = hold.take(true);
        EXPECT_EQ(taken.nRows, nMarked - nBefore);
        ASSERT_TRUE(writer.take_rows(taken.zBytes, taken.nRows, zError)) << zError;
        nWritten += taken.nRows;
        nBefore = nMarked;
        EXPECT_EQ(writer.rows(), nWritten);
      }
      EXPECT_EQ(hold.take(true).nRows, 0) << "no mark left";
      EXPECT_EQ(hold.take(false).nRows, 0) << "every row taken";
      hold.forget();
    }
    EXPECT_EQ(nWritten, kRows);
    EXPECT_EQ(account.left(), account.total()) << "the holds' memory given back";
    ASSERT_TRUE(writer.commit(zError)) << zError;
    EXPECT_TRUE(folder.read("h.csv") == zWant);
  }
}

// A hold whose memory the account refuses forgets its rows and those given after it (nothing to
// take, no mark), gives back what it took, and holds rows again once forgotten.
TEST(TableFiles, AHoldTheAccountRefusesForgetsItsRows) {
  const BlockFixture rows(20000);
  rt::MemoryAccount account;
  account.open(int64_t{200} << 10);
  RowHold hold(rows.aVar, &account);
  EXPECT_TRUE(hold.append_rows(1000, rows.columns()));
  hold.mark();
  EXPECT_FALSE(hold.append_rows(rows.nRows, rows.columns())) << "20,000 rows take about 600 KB";
  EXPECT_TRUE(hold.refused());
  EXPECT_EQ(account.left(), account.total());
  EXPECT_FALSE(hold.append_rows(1, rows.columns()));
  hold.mark();
  EXPECT_EQ(hold.take(true).nRows, 0);
  EXPECT_EQ(hold.take(false).nRows, 0);
  hold.forget();
  EXPECT_FALSE(hold.refused());
  EXPECT_TRUE(hold.append_rows(10, rows.columns()));
  EXPECT_EQ(hold.take(false).nRows, 10);
}

// A sequence that reuses the texts past the places an earlier, shorter sequence kept (their
// parts of the kept texts never made) formats those numbers, byte for byte as without kept
// texts: the 3,000 rows kept lie in the first part of 8,192 places, the 20,000 rows written
// again reach two parts never made. Every number of the 3,000 rows is written with its kept text.
TEST(TableFiles, ReusePastTheKeptPlacesFormatsTheNumbers) {
  Folder folder;
  const BlockFixture rows(20000);
  using KeptTexts = TableWriter::KeptTexts;
  std::string zWant;
  for (const bool bKept : {false, true}) {
    SCOPED_TRACE(bKept ? "kept" : "without");
    TableWriter writer;
    std::string zError;
    ASSERT_TRUE(
        writer.open(folder.file("r.csv"), folder.file("r.meta.json"), rows.aVar, "", "", zError));
    if (bKept) writer.keep_texts(KeptTexts::kKeep, int64_t{1} << 20);
    ASSERT_TRUE(writer.append_rows(3000, rows.columns(), zError)) << zError;
    if (bKept) writer.keep_texts(KeptTexts::kReuse, int64_t{1} << 20);
    for (int64_t iFrom = 0; iFrom < rows.nRows; iFrom += 5000) {
      ASSERT_TRUE(writer.append_rows(5000, rows.columns(iFrom), zError)) << zError;
    }
    EXPECT_EQ(writer.kept_texts_used(), bKept ? 3000 : 0);
    ASSERT_TRUE(writer.commit(zError)) << zError;
    if (!bKept) {
      zWant = folder.read("r.csv");
    } else {
      EXPECT_TRUE(folder.read("r.csv") == zWant);
    }
  }
}

// A row of one variable whose value is missing is written as "." (an empty line would end the
// rows), in a block as alone.
TEST(TableFiles, ABlockOfOneMissingVariableKeepsItsRows) {
  Folder folder;
  const double aX[] = {1.5, rt::missing_value(), rt::special_missing('B')};
  TableWriter writer;
  std::string zError;
  ASSERT_TRUE(writer.open(folder.file("a.csv"), folder.file("a.meta.json"), {variable("x")}, "", "",
                          zError));
  const TableWriter::BlockColumn aColumn[] = {{reinterpret_cast<const char*>(aX), 8}};
  ASSERT_TRUE(writer.append_rows(3, aColumn, zError)) << zError;
  ASSERT_TRUE(writer.commit(zError)) << zError;
  EXPECT_EQ(folder.read("a.csv"), "x\n1.5\n.\n.B\n");
}

// The header line comes first whatever writes the first bytes (the header waits in the writer
// until then): a commit without rows, a row, a block on the caller's thread or behind it, and a
// writer opened again after a commit, whose buffer is kept from the data set before.
TEST(TableFiles, TheHeaderComesFirstHoweverTheRowsCome) {
  Folder folder;
  const double aX[] = {1.5, 2.0};
  const TableWriter::BlockColumn aColumn[] = {{reinterpret_cast<const char*>(aX), 8}};
  enum class First : uint8_t { kNone, kRow, kBlock, kBlockBehind };
  struct Case {
    const char* zName;
    First first;
    const char* zWant;
  };
  const Case kCases[] = {{"noRows", First::kNone, "x\n"},
                         {"row", First::kRow, "x\n1.5\n"},
                         {"block", First::kBlock, "x\n1.5\n2\n"},
                         {"blockBehind", First::kBlockBehind, "x\n1.5\n2\n"}};
  TableWriter reopened;
  for (const Case& c : kCases) {
    for (const bool bReopened : {false, true}) {
      SCOPED_TRACE(std::string(c.zName) + (bReopened ? " reopened" : ""));
      TableWriter fresh;
      TableWriter& writer = bReopened ? reopened : fresh;
      writer.write_behind(c.first == First::kBlockBehind, 0);
      std::string zError;
      ASSERT_TRUE(writer.open(folder.file("h.csv"), folder.file("h.meta.json"), {variable("x")}, "",
                              "", zError));
      if (c.first == First::kRow) {
        ASSERT_TRUE(writer.append_row(std::span<const double>(aX, 1), {}, zError)) << zError;
      } else if (c.first != First::kNone) {
        ASSERT_TRUE(writer.append_rows(2, aColumn, zError)) << zError;
      }
      ASSERT_TRUE(writer.commit(zError)) << zError;
      EXPECT_EQ(folder.read("h.csv"), c.zWant);
    }
  }
}

// A write that fails inside a block fails the writer: the rows before it do not make a data set,
// commit refuses, and the old data set stays as it was, whether the failure comes in the first
// block or a later one.
TEST(TableFiles, AWriteFailingInsideABlockLeavesTheOldDataSet) {
  Folder folder;
  folder.write("a.csv", "k,x,t\n1,2,old\n");
  const std::string zOld = folder.read("a.csv");
  const BlockFixture rows(20000);
  struct Case {
    const char* zName;
    int64_t nFailAt;  // the row that fails, 1-based
  };
  const Case kCases[] = {
      {"firstRow", 1}, {"middleOfFirstBlock", 5000}, {"secondBlock", 15000}, {"lastRow", 20000}};
  for (const int nBehind : {0, 1, 4}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.zName) + " behind on " + std::to_string(nBehind));
      TableWriter writer;
      writer.write_behind(nBehind > 0, 0, 0, std::max(nBehind, 1));
      std::string zError;
      ASSERT_TRUE(
          writer.open(folder.file("a.csv"), folder.file("a.meta.json"), rows.aVar, "", "", zError));
      rt::data::fail_write_after(c.nFailAt);
      const bool bFirst = writer.append_rows(10000, rows.columns(), zError);
      const bool bSecond = bFirst && writer.append_rows(10000, rows.columns(10000), zError);
      rt::data::fail_write_after(0);
      EXPECT_EQ(bFirst, c.nFailAt > 10000);
      EXPECT_FALSE(bSecond);
      EXPECT_NE(zError.find("no space left"), std::string::npos);
      EXPECT_EQ(writer.rows(), c.nFailAt - 1);
      // Nothing more goes in, and nothing replaces the old data set.
      EXPECT_FALSE(writer.append_rows(1, rows.columns(), zError));
      EXPECT_FALSE(writer.commit(zError));
      EXPECT_EQ(folder.read("a.csv"), zOld);
      EXPECT_EQ(folder.count(), 1u);
    }
  }
}

// The file may not grow past 1 MB (as a full disk refuses it): a write of the writer's own thread
// fails, and the failure reaches the caller at its next call (append_rows, wait_written or
// commit) with the system's text; nothing replaces the old data set and no temporary stays. The
// same on four threads that format the blocks at once, where blocks after the failed one may
// already be formatted: none of them is written.
TEST(TableFiles, AFailedWriteBehindTheCallerFailsTheWriter) {
  Folder folder;
  folder.write("a.csv", "k,x,t\n1,2,old\n");
  const std::string zOld = folder.read("a.csv");
  const BlockFixture rows(2000);
  struct Case {
    const char* zName;
    int nBlocks;  // of 2,000 rows (about 60 KB), before the writer is waited for
    bool bWait;   // wait_written before commit
  };
  const Case kCases[] = {{"foundByALaterBlock", 200, false},
                         {"foundByTheWait", 40, true},
                         {"foundByCommit", 40, false}};
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const rlimit limit{size_t{1} << 20, old.rlim_max};
  void (*const previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  for (const int nFormatters : {1, 4}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.zName) + " on " + std::to_string(nFormatters));
      TableWriter writer;
      writer.write_behind(true, 0, 0, nFormatters);
      std::string zError;
      ASSERT_TRUE(
          writer.open(folder.file("a.csv"), folder.file("a.meta.json"), rows.aVar, "", "", zError));
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      // The first call that fails says why; the thread may fail while the blocks still go in.
      bool bAccepted = true;
      for (int i = 0; i < c.nBlocks && bAccepted; ++i) {
        bAccepted = writer.append_rows(rows.nRows, rows.columns(), zError);
      }
      const bool bWaited = bAccepted && c.bWait && writer.wait_written(zError);
      const bool bFoundBefore = !bAccepted || (c.bWait && !bWaited);
      std::string zFirst = zError;
      const bool bCommitted = writer.commit(zError);
      if (!bFoundBefore) zFirst = zError;
      setrlimit(RLIMIT_FSIZE, &old);
      // 200 blocks (12 MB) are far more than the thread's queue holds: one of them meets the
      // failure.
      EXPECT_TRUE(c.nBlocks < 200 || !bAccepted);
      EXPECT_FALSE(bWaited);
      EXPECT_FALSE(bCommitted);
      EXPECT_NE(zFirst.find("cannot write the data: File too large"), std::string::npos) << zFirst;
      EXPECT_EQ(folder.read("a.csv"), zOld);
      EXPECT_EQ(folder.count(), 1u);
    }
  }
  std::signal(SIGXFSZ, previous);
}

namespace {

fs::file_type kind_of(const std::string& zPath) {
  return fs::symlink_status(zPath).type();
}

// The text of a symbolic link; "" when the path is not one.
std::string link_text(const std::string& zPath) {
  std::error_code ec;
  return fs::read_symlink(zPath, ec).string();
}

// What a pipe's reader got, once the writers are done; empty when there is no reader.
using ReaderResult = std::function<std::string()>;

ReaderResult fifo_at(const std::string& zPath) {
  auto pReader = std::make_shared<vutest::FifoReader>(zPath);
  return [pReader] { return pReader->get(); };
}

}  // namespace

// Regression: the commit renamed its temporaries over the data set's files whatever they were: a
// member.csv that was a symbolic link became a file (the link's target kept the old data), a FIFO
// a file that its reader never saw. A link stays and its target gets the data set; a pipe, a
// device or a descriptor gets every byte in place (2.7 MB, through the writer's thread, past the
// 2 MB at which a file is flushed, which a pipe cannot be), and the metadata file gets its own
// rule.
TEST(TableFiles, DataSetFilesThatAreLinksPipesOrDevicesKeepTheirKind) {
  const BlockFixture rows(100000);
  Folder reference;
  const auto write_rows = [&](const Folder& folder, std::string* pzError) {
    TableWriter writer;
    writer.write_behind(true, 0);
    if (!writer.open(folder.file("a.csv"), folder.file("a.meta.json"), rows.aVar, "label", "",
                     *pzError)) {
      return false;
    }
    for (int64_t iRow = 0; iRow < rows.nRows; iRow += 20000) {
      if (!writer.append_rows(20000, rows.columns(iRow), *pzError)) return false;
    }
    return writer.commit(*pzError);
  };
  std::string zError;
  ASSERT_TRUE(write_rows(reference, &zError)) << zError;
  const std::string zData = reference.read("a.csv");
  const std::string zMeta = reference.read("a.meta.json");
  ASSERT_GT(static_cast<int64_t>(zData.size()), rt::EarlyWriteback::kDefaultFlushStep);
  const bool bRoot = ::geteuid() == 0;

  enum class Reader : uint8_t { kNone, kData, kMeta };  // what a pipe's reader must get
  struct Case {
    const char* zName;
    // Makes the targets in the folder; the reader of a pipe, if any.
    std::function<ReaderResult(Folder&)> make;
    // Checks the folder after the commit (the pipe's bytes are checked by the loop).
    std::function<void(Folder&)> check;
    Reader reader = Reader::kNone;
  };
  const auto expect_files = [&](Folder& folder, const char* zDataFile, const char* zMetaFile) {
    EXPECT_TRUE(folder.read(zDataFile) == zData);
    EXPECT_EQ(folder.read(zMetaFile), zMeta);
  };
  int aPipe[2] = {-1, -1};
  const std::vector<Case> aCase = {
      {"dataSymlink",
       [](Folder& folder) {
         fs::create_directory(folder.file("store"));
         folder.write("store/a.csv", "x\n1\n");
         fs::create_symlink("store/a.csv", folder.file("a.csv"));
         return ReaderResult();
       },
       [&](Folder& folder) {
         EXPECT_EQ(link_text(folder.file("a.csv")), "store/a.csv");
         expect_files(folder, "store/a.csv", "a.meta.json");
         EXPECT_EQ(folder.count(), 3u);
       }},
      {"metadataSymlink",
       [](Folder& folder) {
         fs::create_directory(folder.file("store"));
         folder.write("store/a.meta.json", "{}");
         fs::create_symlink(folder.file("store/a.meta.json"), folder.file("a.meta.json"));
         return ReaderResult();
       },
       [&](Folder& folder) {
         EXPECT_EQ(kind_of(folder.file("a.meta.json")), fs::file_type::symlink);
         expect_files(folder, "a.csv", "store/a.meta.json");
         EXPECT_EQ(folder.count(), 3u);
       }},
      {"danglingDataSymlink",
       [](Folder& folder) {
         fs::create_directory(folder.file("store"));
         fs::create_symlink("store/new.csv", folder.file("a.csv"));
         return ReaderResult();
       },
       [&](Folder& folder) {
         EXPECT_EQ(kind_of(folder.file("a.csv")), fs::file_type::symlink);
         expect_files(folder, "store/new.csv", "a.meta.json");
       }},
      {"dataFifo", [](Folder& folder) { return fifo_at(folder.file("a.csv")); },
       [&](Folder& folder) {
         EXPECT_EQ(kind_of(folder.file("a.csv")), fs::file_type::fifo);
         EXPECT_EQ(folder.read("a.meta.json"), zMeta);
         EXPECT_EQ(folder.count(), 2u);
       },
       Reader::kData},
      {"metadataFifo", [](Folder& folder) { return fifo_at(folder.file("a.meta.json")); },
       [&](Folder& folder) {
         EXPECT_EQ(kind_of(folder.file("a.meta.json")), fs::file_type::fifo);
         EXPECT_TRUE(folder.read("a.csv") == zData);
         EXPECT_EQ(folder.count(), 2u);
       },
       Reader::kMeta},
      {"dataLinkToTheNullDevice",
       [](Folder& folder) {
         fs::create_symlink("/dev/null", folder.file("a.csv"));
         return ReaderResult();
       },
       [&](Folder& folder) {
         EXPECT_EQ(link_text(folder.file("a.csv")), "/dev/null");
         EXPECT_EQ(kind_of("/dev/null"), fs::file_type::character);
         EXPECT_EQ(folder.read("a.meta.json"), zMeta);
         EXPECT_EQ(folder.count(), 2u);
       }},
      {"dataCharacterDevice",  // as root only: a device of our own with the null device's numbers
       [](Folder& folder) {
         EXPECT_EQ(::mknod(folder.file("a.csv").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         return ReaderResult();
       },
       [&](Folder& folder) {
         EXPECT_EQ(kind_of(folder.file("a.csv")), fs::file_type::character);
         EXPECT_EQ(folder.count(), 2u);
       }},
      {"dataLinkToOwnPipeDescriptor",  // as a link to /dev/stdout into a pipe
       [&](Folder& folder) {
         EXPECT_EQ(::pipe(aPipe), 0);
         fs::create_symlink("/proc/self/fd/" + std::to_string(aPipe[1]), folder.file("a.csv"));
         auto pGot = std::make_shared<std::future<std::string>>(vutest::read_pipe(aPipe[0]));
         return ReaderResult([pGot] { return pGot->get(); });
       },
       [&](Folder& folder) {
         ::close(aPipe[1]);  // the reader ends with the last writer
         EXPECT_EQ(kind_of(folder.file("a.csv")), fs::file_type::symlink);
         EXPECT_EQ(folder.read("a.meta.json"), zMeta);
         EXPECT_EQ(folder.count(), 2u);
       },
       Reader::kData},
  };
  for (const Case& c : aCase) {
    if (!bRoot && std::string_view(c.zName) == "dataCharacterDevice") continue;
    SCOPED_TRACE(c.zName);
    Folder folder;
    const ReaderResult reader = c.make(folder);
    EXPECT_TRUE(write_rows(folder, &zError)) << zError;
    c.check(folder);
    if (reader) {
      const std::string zGot = reader();
      const std::string& zWant = c.reader == Reader::kData ? zData : zMeta;
      EXPECT_EQ(zGot.size(), zWant.size());
      EXPECT_TRUE(zGot == zWant);
    }
  }
}

// Regression: a process that died between the commit's two renames left the new metadata beside
// the old data (a data set that no longer read, or read with another one's description), and the
// next run that wrote in the folder removed the temporaries that could have mended it. Killed at
// each point of its commit, the data set reads back as the old pair or as the new one, both by the
// next read and after the next writer in the folder, which leaves no temporary behind.
TEST(TableFiles, ACommitKilledAnywhereLeavesTheOldPairOrTheNew) {
  Table oldTable;
  oldTable.zLabel = "old";
  oldTable.aVar = {variable("x")};
  oldTable.aNumber = {rt::data::Column{1.0, 2.0}};
  oldTable.aText.assign(1, {});
  oldTable.nObs = 2;
  Table newTable;
  newTable.zLabel = "new";
  newTable.aVar = {variable("x", true, 3), variable("z", false, 8, "", "8.2")};
  newTable.aNumber = {{}, rt::data::Column{0.5, 1.5, 2.5}};
  newTable.aText.assign(2, {});
  for (const char* z : {"1", "abc", "2"}) newTable.aText[0].push(z);
  newTable.nObs = 3;
  struct Case {
    const char* zName;
    rt::CommitKill stage;
    bool bNew;  // the pair read back is the new one
  };
  const Case kCases[] = {
      {"beforeTheMarker", rt::CommitKill::kBeforeMarker, false},
      {"beforeTheRenames", rt::CommitKill::kBeforeRenames, true},
      {"betweenTheRenames", rt::CommitKill::kBetweenRenames, true},
      {"beforeTheMarkerIsRemoved", rt::CommitKill::kBeforeMarkerRemoved, true},
  };
  for (const Case& c : kCases) {
    for (const bool bWriterFirst : {false, true}) {
      SCOPED_TRACE(std::string(c.zName) + (bWriterFirst ? ", another writer first" : ""));
      Folder folder;
      write_table(folder, oldTable);
      const pid_t pid = ::fork();
      if (pid == 0) {
        rt::kill_commit_at(c.stage);
        write_table(folder, newTable);
        ::_exit(3);  // not killed: the hook did not fire
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      if (bWriterFirst) {
        // A later run (a process of its own: a run sweeps a folder once) writes in the folder.
        const pid_t other = ::fork();
        if (other == 0) {
          rt::forget_swept_folders();
          TableWriter writer;
          std::string zError;
          ::_exit(writer.open(folder.file("b.csv"), folder.file("b.meta.json"), {variable("b")}, "",
                              "", zError) &&
                          writer.commit(zError)
                      ? 0
                      : 1);
        }
        ASSERT_EQ(::waitpid(other, &status, 0), other);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
      Table got;
      std::string zError;
      ASSERT_TRUE(
          rt::data::read_table(folder.file("a.csv"), folder.file("a.meta.json"), got, zError))
          << zError;
      expect_same_tables(c.bNew ? newTable : oldTable, got);
      if (bWriterFirst) {
        EXPECT_EQ(folder.count(), 4u);  // a.csv, a.meta.json, b.csv, b.meta.json
      }
    }
  }
}
