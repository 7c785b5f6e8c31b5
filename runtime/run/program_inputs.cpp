// The data sets a program reads and writes, found from its text before it runs, so that no report
// is written over one of them. Defines known_data_set_files of runtime/run/program.h.
#include <filesystem>
#include <map>

#include "host/parse.h"
#include "host/text.h"
#include "runtime/parse/tokenizer.h"
#include "runtime/run/program.h"
#include "runtime/session.h"

namespace rt {

namespace {

struct ScanToken {
  int iClass = 0;
  std::string zValue;  // decoded: a quoted string without its quotes; names upper-cased
};

std::vector<ScanToken> tokens_of(const std::string& zText) {
  std::vector<ScanToken> aToken;
  parse::Tokenizer tokenizer(zText);
  host::Token token{};
  std::string zError;
  while (tokenizer.next(&token, &zError)) {
    std::string zValue(token.pValue, static_cast<size_t>(token.nValue));
    if (token.iClass != host::kQuotedString) zValue = host::upper(zValue);
    aToken.push_back({token.iClass, std::move(zValue)});
  }
  return aToken;
}

// What the scan knows as it goes through the program: macro variables and libraries, and the
// files found.
class InputScan {
 public:
  InputScan(const SessionSettings& settings,
            const std::vector<std::pair<std::string, std::string>>& aMacro)
      : aLibrary_(settings.aLibrary), zUser_(settings.zUserLibrary) {
    for (const auto& [zName, zValue] : aMacro) aMacro_[host::upper(zName)] = zValue;
  }

  void statement(const Statement& statement) {
    const std::string zText = resolve_macros(
        statement.zText,
        [this](const std::string& zName) -> std::optional<std::string> {
          const auto it = aMacro_.find(host::upper(zName));
          if (it == aMacro_.end()) return std::nullopt;
          return it->second;
        },
        [](const std::string&) {});
    const std::vector<ScanToken> aToken = tokens_of(zText);
    if (aToken.empty()) return;
    const std::string& zWord = aToken[0].zValue;
    if (zWord == "LIBNAME") {
      if (aToken.size() >= 3 && aToken[1].iClass == host::kNameToken &&
          aToken[2].iClass == host::kQuotedString) {
        aLibrary_[aToken[1].zValue] = aToken[2].zValue;
      }
      return;
    }
    const size_t iStart = zText.find_first_not_of(" \t\r\n");
    if (iStart != std::string::npos && host::upper(zText.substr(iStart, 5)) == "%LET ") {
      let(zText.substr(iStart + 5));
      return;
    }
    data_set_options(aToken);
  }

  std::vector<KnownDataSetFile> files() && { return std::move(aFile_); }

 private:
  // "%LET " and then zRest: "name = value".
  void let(const std::string& zRest) {
    const size_t iEq = zRest.find('=');
    if (iEq == std::string::npos) return;
    const auto trimmed = [](const std::string& z) {
      const size_t iStart = z.find_first_not_of(" \t\r\n");
      if (iStart == std::string::npos) return std::string();
      return z.substr(iStart, z.find_last_not_of(" \t\r\n") - iStart + 1);
    };
    aMacro_[host::upper(trimmed(zRest.substr(0, iEq)))] = trimmed(zRest.substr(iEq + 1));
  }

  // The data set after "DATA=", "INEST=", "INPUT=" (INITIAL=INPUT=, PRIOR=INPUT=) and
  // "PARMS(...)=", which the program reads, and after "OUT=", "OUTEM=", "OUTEST=" and
  // "OUTITER[(...)]=", which it writes.
  void data_set_options(const std::vector<ScanToken>& aToken) {
    for (size_t i = 0; i + 2 < aToken.size(); ++i) {
      if (aToken[i].iClass != host::kNameToken) continue;
      const std::string& zName = aToken[i].zValue;
      const bool bWritten =
          zName == "OUT" || zName == "OUTEM" || zName == "OUTEST" || zName == "OUTITER";
      if (!bWritten && zName != "PARMS" && zName != "DATA" && zName != "INEST" &&
          zName != "INPUT") {
        continue;
      }
      const size_t iEq = after_parentheses(aToken, i + 1);
      if (iEq + 1 < aToken.size() && aToken[iEq].iClass == host::kEquals) {
        data_set(aToken[iEq + 1], bWritten);
      }
    }
  }

  // The index after the parenthesised list (nested lists within it) that begins at iFrom; iFrom
  // when none begins there.
  static size_t after_parentheses(const std::vector<ScanToken>& aToken, size_t iFrom) {
    if (iFrom >= aToken.size() || aToken[iFrom].iClass != host::kLeftParen) return iFrom;
    int nOpen = 0;
    for (size_t i = iFrom; i < aToken.size(); ++i) {
      if (aToken[i].iClass == host::kLeftParen) ++nOpen;
      if (aToken[i].iClass == host::kRightParen && --nOpen == 0) return i + 1;
    }
    return aToken.size();
  }

  void data_set(const ScanToken& name, bool bWritten) {
    if (name.iClass == host::kQuotedString) {
      const std::string& zPath = name.zValue;
      if (zPath.size() > 4 && host::lower(zPath.substr(zPath.size() - 4)) == ".csv") {
        aFile_.push_back({zPath, bWritten});
        aFile_.push_back({zPath.substr(0, zPath.size() - 4) + ".meta.json", bWritten});
      }
      return;
    }
    std::string zLibref;
    std::string zMember = name.zValue;
    if (name.iClass == host::kCompound) {
      const size_t iDot = zMember.find('.');
      zLibref = zMember.substr(0, iDot);
      zMember = zMember.substr(iDot + 1);
    } else if (name.iClass != host::kNameToken) {
      return;
    }
    std::string zFolder;
    if (zLibref.empty() || zLibref == "USER") {
      zFolder = zUser_;
    } else if (const auto it = aLibrary_.find(zLibref); it != aLibrary_.end()) {
      zFolder = it->second;
    } else {
      return;
    }
    member(zFolder, host::lower(zMember), bWritten);
  }

  // The files of member zLower of a folder: its name in lower case, or in the one case of the
  // folder's files that matches, as the data library finds it.
  void member(const std::string& zFolder, const std::string& zLower, bool bWritten) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path csv = fs::path(zFolder) / (zLower + ".csv");
    if (!fs::exists(csv, ec)) {
      std::vector<fs::path> aMatch;
      for (fs::directory_iterator it(zFolder, ec), itEnd; !ec && it != itEnd; it.increment(ec)) {
        if (host::lower(it->path().filename().string()) == zLower + ".csv") {
          aMatch.push_back(it->path());
        }
      }
      if (aMatch.size() == 1) csv = aMatch[0];
    }
    const std::string zCsv = csv.string();
    aFile_.push_back({zCsv, bWritten});
    aFile_.push_back({zCsv.substr(0, zCsv.size() - 4) + ".meta.json", bWritten});
  }

  std::map<std::string, std::string> aLibrary_;
  std::string zUser_;
  std::map<std::string, std::string> aMacro_;
  std::vector<KnownDataSetFile> aFile_;
};

}  // namespace

std::vector<KnownDataSetFile> known_data_set_files(
    std::string_view zSource, const SessionSettings& settings,
    const std::vector<std::pair<std::string, std::string>>& aMacro) {
  if (zSource.substr(0, 3) == "\xEF\xBB\xBF") zSource.remove_prefix(3);
  InputScan scan(settings, aMacro);
  for (const Statement& statement : split_statements(zSource).aStatement) {
    scan.statement(statement);
  }
  return std::move(scan).files();
}

}  // namespace rt
