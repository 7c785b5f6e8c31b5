// The definitions of the output data sets, called by set-up in the order OUT=, OUTEST=, OUTITER=,
// OUTEM=, EM OUT=, EM OUTITER=: type and label, then the variables in their order, each bound to
// its DataSetRow field of the run state.

#include <algorithm>
#include <cstring>

#include "host/data.h"
#include "host/services.h"
#include "output/data_sets.h"

namespace output {

namespace {

using record::RunState;

constexpr int kMessageSet = 661;
// Messages of set 661: data set labels and the names and labels of the number variables.
constexpr int kLabelOut = 10, kLabelOutest = 11, kLabelOutiter = 12, kLabelEmOutiter = 18;
constexpr int kLabelOutem = 37, kLabelEmOut = 39;
constexpr int kImputationName = 13, kImputationLabel = 14;
constexpr int kIterationName = 15, kIterationLabel = 16;

// The text of message 661/number (empty when the catalogue has none).
void message_text(int number, const char** pzText, int* pnLen) {
  *pzText = "";
  *pnLen = 0;
  if (host::wkread(kMessageSet, number, pzText, pnLen) != 0 || *pzText == nullptr) {
    *pzText = "";
    *pnLen = 0;
  }
}

// A blank-padded copy of a text in a buffer of N characters; the length kept (at most N).
template <int N>
struct FixedText {
  char aText[N];
  int16_t nLen = 0;
  FixedText() { std::memset(aText, ' ', N); }
  void set(const char* zText, int nText) {
    std::memset(aText, ' ', N);
    nLen = static_cast<int16_t>(std::clamp(nText, 0, N));
    std::memcpy(aText, zText, static_cast<size_t>(nLen));
  }
  void set_message(int number) {
    const char* zText = nullptr;
    int nText = 0;
    message_text(number, &zText, &nText);
    set(zText, nText);
  }
};

// Drops the format and informat of a variable record.
void clear_formats(host::HostVariableRecord& record) {
  record.formatWidth = record.formatDecimals = 0;
  record.informatWidth = record.informatDecimals = 0;
  record.zFormatName = record.zInformatName = nullptr;
  record.formatNameLength = record.informatNameLength = 0;
}

// The definition of one data set in progress: its handle and put descriptor.
class Definition {
 public:
  // flags: those of xvputi (kPutTwin: a twin of the output's put descriptor, for a BY group's
  // copy of the run state; it neither types nor labels the output again).
  Definition(const RunState& rs, host::Handle hSet, host::Handle* pPut)
      : hSet_(hSet), pPut_(pPut), flags_(rs.sets.putFlags) {}

  // Sets the type (when given: 8 characters, blank-padded) and the label message.
  void describe(const char* zType, int labelNumber) {
    if ((flags_ & host::kPutTwin) != 0) return;
    if (zType != nullptr) {
      char aType[8];
      std::memset(aType, ' ', sizeof aType);
      std::memcpy(aType, zType, std::min<size_t>(std::strlen(zType), sizeof aType));
      host::xoinfo(hSet_, host::kInfoSetType, aType);
    }
    FixedText<256> label;
    label.set_message(labelNumber);
    host::LabelRecord record{};
    record.nLength = label.nLen;
    std::memcpy(record.aText, label.aText, sizeof record.aText);
    host::xoinfo(hSet_, host::kInfoSetLabel, &record);
  }

  // Starts the variables (at most nVar); false when the host refuses.
  bool start(int nVar) { return host::xvputi(hSet_, nVar, flags_, pPut_) == 0; }

  // Copies DATA= variables by number; their values come from the current DATA= observation.
  bool copy(host::Handle dataSet, const int32_t* aNumber, int n) {
    return n == 0 || host::xvputcv(*pPut_, dataSet, aNumber, n, 0) == 0;
  }

  // A numeric variable named and labelled by two messages, bound to a double.
  bool number(int nameNumber, int labelNumber, const double* pValue) {
    host::HostVariableRecord record{};
    if (host::xvnamei(&record) != 0) return false;
    FixedText<32> name;
    name.set_message(nameNumber);
    FixedText<256> label;
    label.set_message(labelNumber);
    record.zName = name.aText;
    record.nameLength = name.nLen;
    record.zLabel = label.aText;
    record.labelLength = label.nLen;
    record.type = host::kTypeNumeric;
    record.length = 8;
    record.zero = 0;
    return host::xvputd(*pPut_, &record, 0, pValue, 0, 0, 0) == 0;
  }

  // A character variable without label, bound to nLength characters.
  bool text(const char* zName, int nName, int nLength, const char* pValue) {
    host::HostVariableRecord record{};
    if (host::xvnamei(&record) != 0) return false;
    record.zName = zName;
    record.nameLength = static_cast<int16_t>(nName);
    record.labelLength = 0;
    record.type = host::kTypeCharacter;
    record.length = nLength;
    record.zero = 0;
    return host::xvputd(*pPut_, &record, 0, pValue, nLength, 0, 0) == 0;
  }

  // How a DATA= variable is carried.
  enum class Carry {
    kEstimate,  // a number of 8 bytes bound to a double, formats dropped (estimate data sets)
    kImputed,   // as in DATA= (formats kept): a number bound to a double, or a character value
                // of its own length bound to its text
  };
  // A DATA= variable defined from a copy of its record (name and label kept), bound to pValue.
  bool data_variable(host::Handle dataSet, int32_t varNumber, const void* pValue, Carry carry) {
    host::HostVariableRecord* pInput = nullptr;
    if (host::xvname(dataSet, varNumber, &pInput) != 0 || pInput == nullptr) return false;
    host::HostVariableRecord record = *pInput;
    if (carry == Carry::kImputed && record.type == host::kTypeCharacter) {
      return host::xvputd(*pPut_, &record, 0, pValue, record.length, 0, 0) == 0;
    }
    if (carry == Carry::kEstimate) {
      clear_formats(record);
      record.type = host::kTypeNumeric;
    }
    record.length = 8;
    record.zero = 0;
    return host::xvputd(*pPut_, &record, 0, pValue, 0, 0, 0) == 0;
  }

  bool end() { return host::xvpute(*pPut_) == 0; }

 private:
  host::Handle hSet_;
  host::Handle* pPut_;
  int flags_;
};

// The width of `_NAME_`: the longest name of the analysis variables (of the continuous ones
// when bContinuous), at least 8.
int name_width(const RunState& rs, bool bContinuous) {
  int width = 8;
  if (bContinuous) {
    for (int32_t k = 0; k < rs.vars.nContinuous; ++k) {
      width = std::max<int>(width, rs.vars.varNameRefs[rs.vars.contVar[k]].nLen);
    }
  } else {
    for (int32_t i = 0; i < rs.vars.nVar; ++i) {
      width = std::max<int>(width, rs.vars.varNameRefs[i].nLen);
    }
  }
  return std::min(width, 32);
}

bool by_variables(Definition& def, const RunState& rs) {
  return def.copy(rs.sets.dataSet, rs.vars.byVarNumbers.data(), rs.vars.nByVars);
}

bool type_and_name(Definition& def, RunState& rs, bool bContinuous) {
  static const char kType[] = "_TYPE_";
  static const char kName[] = "_NAME_  ";
  return def.text(kType, 6, 8, rs.out.typeText) &&
         def.text(kName, 8, name_width(rs, bContinuous), rs.out.nameText.data());
}

// Analysis variable i of the list bound to rowValues[i], formats dropped.
bool analysis_variables(Definition& def, RunState& rs) {
  for (int32_t i = 0; i < rs.vars.nVar; ++i) {
    if (!def.data_variable(rs.sets.dataSet, rs.vars.varNumbers[i], &rs.stats.rowValues[i],
                           Definition::Carry::kEstimate)) {
      return false;
    }
  }
  return true;
}

// Every DATA= variable carried to the imputed data, in data set order: an analysis variable
// takes its value from the row (continuous at its continuous position, numeric CLASS after the
// continuous ones, character CLASS from its slice of charClassOut); every other variable is a
// copy of the DATA= variable.
bool input_variables(Definition& def, RunState& rs) {
  const record::RunVariables& vars = rs.vars;
  for (int32_t j = 0; j < rs.sets.nInputVars; ++j) {
    const int32_t number = rs.sets.inputVarNumbers[j];
    int32_t p = -1;
    for (int32_t i = 0; i < vars.nVar && p < 0; ++i) {
      if (vars.varNumbers[i] == number) p = i;
    }
    bool bDone = false;
    if (p < 0) {
      bDone = def.copy(rs.sets.dataSet, &number, 1);
    } else if (vars.classIndex[p] < 0) {
      bDone = def.data_variable(rs.sets.dataSet, number, &rs.stats.rowValues[vars.contIndex[p]],
                                Definition::Carry::kImputed);
    } else if (vars.charClassIndex[p] < 0) {
      bDone = def.data_variable(rs.sets.dataSet, number,
                                &rs.stats.rowValues[vars.nContinuous + vars.numClassIndex[p]],
                                Definition::Carry::kImputed);
    } else {
      const int32_t c = vars.charClassIndex[p];
      bDone = def.data_variable(rs.sets.dataSet, number,
                                &rs.rec.charClassOut[rs.rec.charClassOffsets[c]],
                                Definition::Carry::kImputed);
    }
    if (!bDone) return false;
  }
  return true;
}

}  // namespace

int vupiout(RunState& rs) {
  Definition def(rs, rs.sets.outSet, &rs.sets.outPut);
  def.describe(nullptr, kLabelOut);
  if (!def.start(rs.sets.nInputVars + 1)) return 1;
  // PCTMISSING leaves nImpute at -1 here: as an unsigned number it asks for the variable too.
  const bool bImputation = static_cast<uint32_t>(rs.opt.nImpute) > 1;
  if (bImputation && !def.number(kImputationName, kImputationLabel, &rs.out.impNumber)) return 1;
  if (!input_variables(def, rs) || !def.end()) return 1;
  return 0;
}

int vupioes(RunState& rs) {
  Definition def(rs, rs.sets.outestSet, &rs.sets.outestPut);
  def.describe("EST", kLabelOutest);
  if (!def.start(rs.vars.nByVars + rs.vars.nVar + 3)) return 1;
  const bool bDone = by_variables(def, rs) &&
                     def.number(kImputationName, kImputationLabel, &rs.out.impNumber) &&
                     type_and_name(def, rs, false) && analysis_variables(def, rs) && def.end();
  return bDone ? 0 : 1;
}

int vupioit(RunState& rs) {
  Definition def(rs, rs.sets.outiterSet, &rs.sets.outiterPut);
  def.describe("COV", kLabelOutiter);
  if (!def.start(rs.vars.nByVars + rs.vars.nContinuous + 4)) return 1;
  bool bDone = by_variables(def, rs) &&
               def.number(kImputationName, kImputationLabel, &rs.out.impNumber) &&
               def.number(kIterationName, kIterationLabel, &rs.out.iterNumber);
  if (bDone && rs.methods.useMcmc) {
    bDone = type_and_name(def, rs, true);
    for (int32_t k = 0; bDone && k < rs.vars.nContinuous; ++k) {
      bDone = def.data_variable(rs.sets.dataSet, rs.vars.contVarNumbers[k], &rs.stats.rowValues[k],
                                Definition::Carry::kEstimate);
    }
  } else if (bDone) {
    static const char kType[] = "_TYPE_";
    bDone = def.text(kType, 6, 8, rs.out.typeText);
    for (int32_t i = 0; bDone && i < rs.vars.nVar; ++i) {
      if (rs.opt.iterMeanVars[i] == 0 && rs.opt.iterStdVars[i] == 0) continue;
      bDone = def.data_variable(rs.sets.dataSet, rs.vars.varNumbers[i], &rs.stats.rowValues[i],
                                Definition::Carry::kEstimate);
    }
  }
  return bDone && def.end() ? 0 : 1;
}

int vupioei(RunState& rs) {
  Definition def(rs, rs.sets.emOutiterSet, &rs.sets.emOutiterPut);
  def.describe("COV", kLabelEmOutiter);
  if (!def.start(rs.vars.nByVars + rs.vars.nVar + 4)) return 1;
  const bool bDone = by_variables(def, rs) &&
                     def.number(kIterationName, kIterationLabel, &rs.out.iterNumber) &&
                     type_and_name(def, rs, false) && analysis_variables(def, rs) && def.end();
  return bDone ? 0 : 1;
}

int vupioem(RunState& rs) {
  Definition def(rs, rs.sets.emOutemSet, &rs.sets.emOutemPut);
  def.describe("COV", kLabelOutem);
  if (!def.start(rs.vars.nByVars + rs.vars.nVar + 2)) return 1;
  const bool bDone = by_variables(def, rs) && type_and_name(def, rs, false) &&
                     analysis_variables(def, rs) && def.end();
  return bDone ? 0 : 1;
}

int vupioeo(RunState& rs) {
  Definition def(rs, rs.sets.emOutSet, &rs.sets.emOutPut);
  def.describe(nullptr, kLabelEmOut);
  if (!def.start(rs.sets.nInputVars)) return 1;
  return input_variables(def, rs) && def.end() ? 0 : 1;
}

}  // namespace output
