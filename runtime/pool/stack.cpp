// The parts of a study stacked as its one-process run wrote them. Defines `data_set_files` and
// `stack_parts` of runtime/pool/pool.h.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/text.h"
#include "runtime/base/file_replace.h"
#include "runtime/base/number_text.h"
#include "runtime/data/table.h"
#include "runtime/pool/pool.h"

namespace rt::pool {

namespace {

std::string upper(std::string_view z) {
  std::string zUpper(z);
  for (char& c : zUpper) c = host::ascii_upper(c);
  return zUpper;
}

// The file of member zMember (".csv" or ".meta.json" in zSuffix) in zFolder: the file named so
// in any case when exactly one matches, else the name as written in lower case.
std::string member_file(const std::string& zFolder, const std::string& zMember,
                        const std::string& zSuffix) {
  const std::string zWanted = upper(zMember + zSuffix);
  std::string zFound;
  int nFound = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(zFolder, ec)) {
    const std::string zName = entry.path().filename().string();
    if (upper(zName) == zWanted) {
      zFound = zName;
      ++nFound;
    }
  }
  if (nFound == 1) return (std::filesystem::path(zFolder) / zFound).string();
  std::string zLower = zMember + zSuffix;
  for (char& c : zLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (std::filesystem::path(zFolder) / zLower).string();
}

// A part as the checks read it: its files, its description and its open table.
struct Part {
  DataSetFiles files;
  std::string zStudy;
  std::string zSeed;  // as written in the description (a number)
  int nImpute = 0;
  std::vector<int> aImputation;
  std::optional<std::vector<int>> aGroup;  // null: every group
  std::optional<int> nGroups;
  std::unique_ptr<data::InputTable> pTable;
  // The rows of one imputation of one group: group (the part's own order, from 0), imputation,
  // first row, number of rows.
  struct Block {
    int iGroup;
    int imputation;
    int64_t iFirst;
    int64_t nRows;
  };
  std::vector<Block> aBlock;
  int nGroupRuns = 0;
};

// A value of _Imputation_ as a message shows it: "." when missing, else its shortest text.
std::string number_text(double x) {
  if (std::isnan(x)) return ".";
  char aText[40];
  return std::string(aText, shortest_text(aText, x));
}

// Reads the description of part `part` from its table's "part" object; false and the fault.
bool read_description(Part& part, std::string& zError) {
  const std::string& zPart = part.pTable->zPart;
  const std::string zWho = "the part " + part.files.zShown;
  if (zPart.empty()) {
    zError = zWho +
             " has no part description in its metadata: it is not a share of a study run in "
             "parts (IMPUTATIONS= or GROUPS=)";
    return false;
  }
  const nlohmann::json d = nlohmann::json::parse(zPart, nullptr, false);
  auto int_list = [](const nlohmann::json& a, std::vector<int>& aOut) {
    if (!a.is_array()) return false;
    for (const auto& x : a) {
      if (!x.is_number_integer()) return false;
      aOut.push_back(x.get<int>());
    }
    return true;
  };
  std::vector<int> aGroup;
  const bool bSound =
      d.is_object() && d.value("version", 0) == 1 && d.contains("study") &&
      d["study"].is_string() && d.contains("seed") && d["seed"].is_number_integer() &&
      d.contains("nimpute") && d["nimpute"].is_number_integer() && d["nimpute"].get<int>() >= 1 &&
      d.contains("imputations") && int_list(d["imputations"], part.aImputation) &&
      (!d.contains("groups") || d["groups"].is_null() || int_list(d["groups"], aGroup)) &&
      (!d.contains("ngroups") || d["ngroups"].is_null() || d["ngroups"].is_number_integer());
  if (!bSound) {
    zError = zWho + " has a part description that is not of version 1 or not whole: " + zPart;
    return false;
  }
  part.zStudy = d["study"].get<std::string>();
  part.zSeed = d["seed"].dump();
  part.nImpute = d["nimpute"].get<int>();
  if (d.contains("groups") && !d["groups"].is_null()) part.aGroup = aGroup;
  if (d.contains("ngroups") && !d["ngroups"].is_null()) part.nGroups = d["ngroups"].get<int>();
  for (const int i : part.aImputation) {
    if (i < 1 || i > part.nImpute) {
      zError = zWho + " lists imputation " + std::to_string(i) + " of a study of " +
               std::to_string(part.nImpute);
      return false;
    }
  }
  return true;
}

// Opens part zName: refused while another process writes it; read through the data library.
bool open_part(const Libraries& libs, const std::string& zName, Part& part, std::string& zError) {
  if (!data_set_files(libs, zName, part.files, zError)) return false;
  const long writer = live_writer_of(part.files.zCsv);
  if (writer != 0) {
    zError = "the part " + part.files.zShown + " is still being written" +
             (writer > 0 ? " by process " + std::to_string(writer) : std::string()) +
             ": pool once its job has ended";
    return false;
  }
  part.pTable = std::make_unique<data::InputTable>();
  std::string zWhy;
  if (!part.pTable->open(part.files.zCsv, part.files.zMeta, zWhy)) {
    zError = "cannot read the part " + part.files.zShown + ": " + zWhy;
    return false;
  }
  return read_description(part, zError);
}

// What differs between the first part and another, as a sentence; empty when they are parts of
// one study.
std::string study_difference(const Part& a, const Part& b) {
  const std::string zBoth = a.files.zShown + " and " + b.files.zShown;
  if (a.zSeed != b.zSeed) {
    return "the parts " + zBoth + " were run with different seeds (" + a.zSeed + " and " + b.zSeed +
           ")";
  }
  if (a.nImpute != b.nImpute) {
    return "the parts " + zBoth + " are of studies of different numbers of imputations (" +
           std::to_string(a.nImpute) + " and " + std::to_string(b.nImpute) + ")";
  }
  if (a.nGroups != b.nGroups) {
    return "the parts " + zBoth + " are of studies of different numbers of BY groups";
  }
  if (a.zStudy != b.zStudy) {
    return "the parts " + zBoth +
           " are of different studies: their programs, options or input data differ (study " +
           a.zStudy + " and " + b.zStudy + ")";
  }
  const auto& va = a.pTable->aVar;
  const auto& vb = b.pTable->aVar;
  bool bSame = va.size() == vb.size() && a.pTable->zLabel == b.pTable->zLabel &&
               a.pTable->zType == b.pTable->zType;
  for (size_t i = 0; bSame && i < va.size(); ++i) {
    bSame = va[i].zName == vb[i].zName && va[i].bCharacter == vb[i].bCharacter &&
            va[i].nLength == vb[i].nLength && va[i].zLabel == vb[i].zLabel &&
            va[i].format == vb[i].format;
  }
  if (!bSame) return "the parts " + zBoth + " hold different variables, label or type";
  return std::string();
}

// Whether row values of the BY variables aBy differ between two rows.
bool by_changed(const data::Row& a, const std::vector<double>& aNumber,
                const std::vector<std::string>& aText, const std::vector<int>& aBy,
                const data::InputTable& table) {
  for (size_t k = 0; k < aBy.size(); ++k) {
    const auto i = static_cast<size_t>(aBy[k]);
    if (table.aVar[i].bCharacter) {
      if (a.aText[i] != aText[k]) return true;
    } else {
      const double x = a.aNumber[i];
      const double y = aNumber[k];
      if (std::isnan(x) != std::isnan(y)) return true;
      if (std::isnan(x) ? std::bit_cast<uint64_t>(x) != std::bit_cast<uint64_t>(y) : x != y) {
        return true;
      }
    }
  }
  return false;
}

// Splits a part's rows into blocks of one imputation of one group (the BY variables' values, or
// without them the imputations' order, tell where a group ends).
bool find_blocks(Part& part, const std::vector<std::string>& aByName, std::string& zError) {
  data::InputTable& table = *part.pTable;
  const int iImp = table.find("_Imputation_");
  if (iImp < 0 || table.aVar[static_cast<size_t>(iImp)].bCharacter) {
    zError = "the part " + part.files.zShown + " has no numeric variable _Imputation_";
    return false;
  }
  std::vector<int> aBy;
  for (const std::string& zBy : aByName) {
    const int i = table.find(zBy);
    if (i < 0) {
      zError = "the part " + part.files.zShown + " has no BY variable " + zBy;
      return false;
    }
    aBy.push_back(i);
  }
  std::vector<int> aRead = aBy;
  aRead.push_back(iImp);
  std::vector<double> aByNumber(aBy.size());
  std::vector<std::string> aByText(aBy.size());
  std::set<int> aSeenInGroup;
  int iGroup = -1;
  bool bFault = false;
  const std::set<int> aListed(part.aImputation.begin(), part.aImputation.end());
  const bool bRead = table.scan(
      aRead,
      [&](const data::Row& row) {
        const double x = row.aNumber[static_cast<size_t>(iImp)];
        const int imp = std::isnan(x) ? 0 : static_cast<int>(x);
        if (imp != x || aListed.count(imp) == 0) {
          zError = "the part " + part.files.zShown + " holds rows of imputation " + number_text(x) +
                   " (observation " + std::to_string(row.iObs + 1) +
                   "), which its description does not list";
          bFault = true;
          return false;
        }
        const bool bNewGroup =
            iGroup < 0 || (aBy.empty() ? imp < part.aBlock.back().imputation
                                       : by_changed(row, aByNumber, aByText, aBy, table));
        if (bNewGroup) {
          ++iGroup;
          aSeenInGroup.clear();
          for (size_t k = 0; k < aBy.size(); ++k) {
            aByNumber[k] = row.aNumber[static_cast<size_t>(aBy[k])];
            aByText[k] = row.aText[static_cast<size_t>(aBy[k])];
          }
        }
        if (bNewGroup || imp != part.aBlock.back().imputation) {
          if (!aSeenInGroup.insert(imp).second) {
            zError = "the part " + part.files.zShown + " holds the rows of imputation " +
                     std::to_string(imp) + " apart (observation " + std::to_string(row.iObs + 1) +
                     "): its rows are not in the order the procedure writes them";
            bFault = true;
            return false;
          }
          part.aBlock.push_back({iGroup, imp, row.iObs, 0});
        }
        ++part.aBlock.back().nRows;
        return true;
      },
      zError);
  if (bFault) return false;
  if (!bRead) {
    zError = "cannot read the part " + part.files.zShown + ": " + zError;
    return false;
  }
  part.nGroupRuns = iGroup + 1;
  if (aByName.empty() && part.nGroupRuns > 1) {
    zError = "the part " + part.files.zShown +
             " holds several BY groups: name the BY variables of the study with --by";
    return false;
  }
  return true;
}

// A list of numbers as "3", "3 and 5" or "3, 5 and 8".
std::string number_list(const std::vector<int>& a) {
  std::string z;
  for (size_t k = 0; k < a.size(); ++k) {
    if (k > 0) z += k + 1 == a.size() ? " and " : ", ";
    z += std::to_string(a[k]);
  }
  return z;
}

// The study group number of a part's k-th group run.
int study_group(const Part& part, int k) {
  return part.aGroup ? (*part.aGroup)[static_cast<size_t>(k)] : k + 1;
}

// The study's number of BY groups from the parts' descriptions and the groups their rows hold;
// 0 and the fault when a part's rows do not match its description.
int count_groups(const std::vector<Part>& aPart, bool bBy, std::string& zError) {
  int nGroups = aPart.front().nGroups.value_or(0);
  for (const Part& part : aPart) {
    if (part.aGroup && static_cast<int>(part.aGroup->size()) != part.nGroupRuns) {
      zError = "the part " + part.files.zShown + " holds " + std::to_string(part.nGroupRuns) +
               " BY groups where its description lists " + std::to_string(part.aGroup->size());
      return 0;
    }
    if (!part.aGroup && nGroups == 0) nGroups = part.nGroupRuns;
    if (part.aGroup) {
      for (const int g : *part.aGroup) nGroups = std::max(nGroups, g);
    }
  }
  if (nGroups > 1 && !bBy) {
    zError =
        "the study has " + std::to_string(nGroups) + " BY groups: name its BY variables with --by";
    return 0;
  }
  if (nGroups == 0) zError = "the parts hold no rows";
  return nGroups;
}

// " of BY group g" where the study has several groups, else "".
std::string of_group(int nGroups, int g) {
  return nGroups > 1 ? " of BY group " + std::to_string(g) : std::string();
}

// Marks in aOwner[(group - 1) * m + imp - 1] the groups and imputations that part p holds; false
// and the fault when its rows lack one its description lists or another part holds one.
bool claim_part(const std::vector<Part>& aPart, size_t p, int nGroups, std::vector<int>& aOwner,
                std::string& zError) {
  const Part& part = aPart[p];
  const auto m = static_cast<size_t>(part.nImpute);
  if (!part.aGroup && part.nGroupRuns != nGroups) {
    zError = "the part " + part.files.zShown + " holds " + std::to_string(part.nGroupRuns) +
             " BY groups of the study's " + std::to_string(nGroups);
    return false;
  }
  std::set<std::pair<int, int>> aHeld;
  for (const Part::Block& block : part.aBlock) aHeld.insert({block.iGroup, block.imputation});
  for (int k = 0; k < part.nGroupRuns; ++k) {
    const int g = study_group(part, k);
    if (g < 1 || g > nGroups) {
      zError = "the part " + part.files.zShown + " lists BY group " + std::to_string(g) +
               " of a study of " + std::to_string(nGroups);
      return false;
    }
    for (const int i : part.aImputation) {
      if (aHeld.count({k, i}) == 0) {
        zError = "the part " + part.files.zShown + " lists imputation " + std::to_string(i) +
                 " but holds no rows of it" + of_group(nGroups, g);
        return false;
      }
      int& owner = aOwner[static_cast<size_t>(g - 1) * m + static_cast<size_t>(i - 1)];
      if (owner >= 0) {
        zError = "imputation " + std::to_string(i) + of_group(nGroups, g) +
                 " is in more than one part: " + aPart[static_cast<size_t>(owner)].files.zShown +
                 " and " + part.files.zShown;
        return false;
      }
      owner = static_cast<int>(p);
    }
  }
  return true;
}

// The fault of the first group with imputations in no part, naming them and the parts; empty
// when every one is in a part.
std::string missing_imputations(const std::vector<Part>& aPart, int nGroups,
                                const std::vector<int>& aOwner) {
  const int m = aPart.front().nImpute;
  for (int g = 1; g <= nGroups; ++g) {
    std::vector<int> aMissing;
    for (int i = 1; i <= m; ++i) {
      const size_t iOwner =
          static_cast<size_t>(g - 1) * static_cast<size_t>(m) + static_cast<size_t>(i - 1);
      if (aOwner[iOwner] < 0) aMissing.push_back(i);
    }
    if (aMissing.empty()) continue;
    std::string zParts;
    for (const Part& part : aPart) zParts += (zParts.empty() ? "" : ", ") + part.files.zShown;
    return std::string(aMissing.size() == 1 ? "imputation " : "imputations ") +
           number_list(aMissing) + " of " + std::to_string(m) + of_group(nGroups, g) +
           (aMissing.size() == 1 ? " is" : " are") + " in none of the parts (" + zParts + ")";
  }
  return std::string();
}

// Checks that every imputation of every group is in exactly one part, and that each part's rows
// are the groups and imputations its description lists. Fills aOwner[(group - 1) * m + imp - 1]
// with the index of the part that holds it.
bool check_cover(const std::vector<Part>& aPart, bool bBy, int& nGroups, std::vector<int>& aOwner,
                 std::string& zError) {
  nGroups = count_groups(aPart, bBy, zError);
  if (nGroups == 0) return false;
  aOwner.assign(static_cast<size_t>(nGroups) * static_cast<size_t>(aPart.front().nImpute), -1);
  for (size_t p = 0; p < aPart.size(); ++p) {
    if (!claim_part(aPart, p, nGroups, aOwner, zError)) return false;
  }
  zError = missing_imputations(aPart, nGroups, aOwner);
  return zError.empty();
}

// Writes the blocks in the study's order: group by group, imputation by imputation.
bool write_stacked(std::vector<Part>& aPart, const DataSetFiles& target, int nGroups,
                   const std::vector<int>& aOwner, StackResult& result, std::string& zError) {
  // aOwner has one place per group and imputation; the blocks are found from the parts.
  const data::InputTable& first = *aPart.front().pTable;
  data::TableWriter writer;
  if (!writer.open(target.zCsv, target.zMeta, first.aVar, first.zLabel, first.zType, zError)) {
    zError = "cannot write " + target.zShown + ": " + zError;
    return false;
  }
  const int m = aPart.front().nImpute;
  // Each group's imputation, in the study's order: its part and block (the cover check found
  // exactly one for each).
  std::vector<std::pair<size_t, size_t>> aWhere(aOwner.size());
  for (size_t p = 0; p < aPart.size(); ++p) {
    for (size_t b = 0; b < aPart[p].aBlock.size(); ++b) {
      const Part::Block& block = aPart[p].aBlock[b];
      const size_t iPlace =
          static_cast<size_t>(study_group(aPart[p], block.iGroup) - 1) * static_cast<size_t>(m) +
          static_cast<size_t>(block.imputation - 1);
      aWhere[iPlace] = {p, b};
    }
  }
  std::vector<std::string_view> aText(first.aVar.size());
  for (const auto& [p, b] : aWhere) {
    Part& part = aPart[p];
    const Part::Block& block = part.aBlock[b];
    for (int64_t r = block.iFirst; r < block.iFirst + block.nRows; ++r) {
      const data::Row* pRow = part.pTable->row(r, zError);
      if (pRow == nullptr) {
        zError = "cannot read the part " + part.files.zShown + ": " + zError;
        return false;
      }
      for (size_t k = 0; k < aText.size(); ++k) aText[k] = pRow->aText[k];
      if (!writer.append_row(pRow->aNumber, aText, zError, pRow->aBlanks)) {
        zError = "cannot write " + target.zShown + ": " + zError;
        return false;
      }
      ++result.nRows;
    }
  }
  if (!writer.commit(zError)) {
    zError = "cannot write " + target.zShown + ": " + zError;
    return false;
  }
  result.nVariables = static_cast<int>(first.aVar.size());
  result.nImpute = m;
  result.nGroups = nGroups;
  return true;
}

}  // namespace

bool data_set_files(const Libraries& libs, const std::string& zName, DataSetFiles& files,
                    std::string& zError) {
  files.zShown = zName;
  if (zName.find('/') != std::string::npos || upper(zName).ends_with(".CSV")) {
    const std::string zStem =
        upper(zName).ends_with(".CSV") ? zName.substr(0, zName.size() - 4) : zName;
    files.zCsv = zStem + ".csv";
    if (zName.ends_with(".csv") || zName.ends_with(".CSV")) files.zCsv = zName;
    files.zMeta = zStem + ".meta.json";
    return true;
  }
  std::string zFolder = libs.zUser;
  std::string zMember = zName;
  if (const size_t iDot = zName.find('.'); iDot != std::string::npos) {
    const std::string zLib = upper(zName.substr(0, iDot));
    zMember = zName.substr(iDot + 1);
    const auto it = libs.aLibrary.find(zLib);
    if (it == libs.aLibrary.end()) {
      zError = "the library " + zLib + " of " + zName + " is not given (--lib NAME=FOLDER)";
      return false;
    }
    zFolder = it->second;
  }
  if (!host::is_plain_name(zMember)) {
    zError = "the data set name " + zName + " is not a plain name";
    return false;
  }
  files.zCsv = member_file(zFolder, zMember, ".csv");
  files.zMeta = member_file(zFolder, zMember, ".meta.json");
  return true;
}

bool stack_parts(const Libraries& libs, const StackRequest& request,
                 const std::vector<std::string>& aBy, StackResult& result, std::string& zError) {
  result = StackResult{};
  if (request.aPart.empty()) {
    zError = "no parts given for " + request.zTarget;
    return false;
  }
  DataSetFiles target;
  if (!data_set_files(libs, request.zTarget, target, zError)) return false;
  std::vector<Part> aPart(request.aPart.size());
  for (size_t p = 0; p < aPart.size(); ++p) {
    if (!open_part(libs, request.aPart[p], aPart[p], zError)) return false;
    if (same_output_file(aPart[p].files.zCsv, target.zCsv)) {
      zError =
          "the stacked data set " + target.zShown + " is its own part " + aPart[p].files.zShown;
      return false;
    }
    for (size_t q = 0; q < p; ++q) {
      if (same_output_file(aPart[p].files.zCsv, aPart[q].files.zCsv)) {
        zError = "the part " + aPart[p].files.zShown + " is given twice";
        return false;
      }
    }
    if (const std::string z = study_difference(aPart.front(), aPart[p]); !z.empty()) {
      zError = z;
      return false;
    }
  }
  for (Part& part : aPart) {
    if (!find_blocks(part, aBy, zError)) return false;
  }
  int nGroups = 0;
  std::vector<int> aOwner;
  if (!check_cover(aPart, !aBy.empty(), nGroups, aOwner, zError)) return false;
  // A part rewritten since it was checked is refused by its reads (the data library notices).
  return write_stacked(aPart, target, nGroups, aOwner, result, zError);
}

}  // namespace rt::pool
