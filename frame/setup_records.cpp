// Set-up stage of the run arrays and records: sizes, the ObservationRecord layout of the utility
// files, pattern words, the plot-data and FCS flag records, and the fixed texts and widths of the
// table row buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "frame/setup.h"
#include "frame/setup_support.h"
#include "host/message_names.h"
#include "host/services.h"
#include "record/bridge.h"
#include "record/run_support.h"
#include "sequential/model_table.h"

namespace frame::setup {

namespace {

int64_t round_up_8(int64_t n) {
  return (n + 7) / 8 * 8;
}

// Length of the text of message (661, number), at most `nLimit`. A message with an argument (the
// K= and GROUPS= method texts) is measured with `pArg` in place.
int message_length(int number, int nLimit = 255, const host::MsgArg* pArg = nullptr) {
  char zText[256];
  return std::clamp(
      host::xpmstr(msg::impute::kSet, number, zText, sizeof zText, pArg, pArg != nullptr ? 1 : 0),
      0, nLimit);
}

// Copies the text of message (661, number) into a field at `iAt`; returns its length.
int put_message(char* pField, int nField, int iAt, int number) {
  char zText[256];
  const int nText =
      std::clamp(host::xpmstr(msg::impute::kSet, number, zText, sizeof zText, nullptr, 0), 0,
                 std::max(0, nField - iAt));
  std::memcpy(pField + iAt, zText, nText);
  return nText;
}

// The run arrays: n doubles, n ints, packed matrices and the work areas of the steps.
void allocate_run_arrays(record::RunState& rs) {
  record::RunVariables& vars = rs.vars;
  record::RunRecords& rec = rs.rec;
  record::RunStatistics& st = rs.stats;
  record::RunOutput& out = rs.out;
  const record::RunOptions& opt = rs.opt;
  const int64_t n = rs.vars.nVarAll;

  rec.packedCount = record::setup::checked_mul(n, n + 1, "a covariance matrix") / 2;
  const int64_t P = rec.packedCount;
  rec.covBytes = record::setup::checked_mul(P, 8, "a covariance matrix");
  rec.contBytes = 8 * static_cast<int64_t>(vars.nContinuous);
  rec.meanBytes = rec.meanBytes2 = 8 * n;
  rec.intArrayBytes = 4 * n;
  // The packed matrices below, checked together before any of them is asked for: ten, the
  // eight of the eigenvalue work, the bootstrap's and the input prior's.
  const int64_t nMatrix =
      18 + (opt.useBootstrap ? 1 : 0) + (opt.priorKind == record::PriorOption::kInputCorr ? 1 : 0);
  if (!record::memory_available("the covariance matrices of the run",
                                record::size_product(rec.covBytes, nMatrix))) {
    return;
  }

  for (auto* pArray :
       {&rec.valueBuffer, &st.rowValues,   &st.centre,         &st.impEstMean,
        &st.impEstVar,    &st.stdLocation, &st.stdScale,       &st.acFreq,
        &st.acWeight,     &st.acMean,      &st.acSs,           &st.acStd,
        &st.acMin,        &st.acMax,       &st.ccMin,          &st.ccMax,
        &st.ccMean,       &st.ccStd,       &st.ccSum,          &st.chainStartMean,
        &st.currentMean,  &st.ccMeanStd,   &st.acMeanStd,      &st.initInputMean,
        &st.pooledMean,   &st.pooledTotal, &st.pooledDf,       &st.pooledMin,
        &st.pooledMax,    &st.emModeMean,  &st.wlfMeanWeights, &out.rowBuffer.varValues}) {
    *pArray = record::setup::run_array<double>(rs, n);
  }
  if (opt.useBootstrap) {
    st.bootstrapMean = record::setup::run_array<double>(rs, n);
    st.bootstrapCov = record::setup::run_array<double>(rs, P);
  }
  st.centreSet = record::setup::run_array<int32_t>(rs, n);
  out.rowBuffer.intValues = record::setup::run_array<int32_t>(rs, n);
  st.varStatus = record::setup::run_array<int32_t>(rs, n);
  st.keptVars = record::setup::run_array<int32_t>(rs, n);
  for (auto* pArray :
       {&st.ccSscp, &st.chainStartCov, &st.currentCov, &st.ccCov, &st.pairwiseCorr,
        &st.initInputCov, &st.ccCorr, &st.corrTable, &st.emModeCov, &st.wlfCovWeights}) {
    *pArray = record::setup::run_array<double>(rs, P);
  }
  if (opt.priorKind == record::PriorOption::kInputCorr) {
    rs.sets.inputPrior.aMean = record::setup::run_array<double>(rs, n);
    rs.sets.inputPrior.aCov = record::setup::run_array<double>(rs, P);
  }
  const std::span<double> aSix =
      record::setup::run_array<double>(rs, record::setup::checked_mul(6, n + 1, "work arrays"));
  std::span<double>* aSixPart[] = {&st.eigenWork,    &st.pooledRiv,    &st.pooledFracMiss,
                                   &st.pStepWork[0], &st.pStepWork[1], &st.pStepWork[2]};
  for (int i = 0; i < 6; ++i) *aSixPart[i] = aSix.subspan(i * (n + 1), n + 1);
  const std::span<double> aThree = record::setup::run_array<double>(rs, 3 * n);
  st.pooledWithin = aThree.subspan(0, n);
  st.pooledBetween = aThree.subspan(n, n);
  st.stepWork = aThree.subspan(2 * n, n);
  const std::span<double> aEight =
      record::setup::run_array<double>(rs, record::setup::checked_mul(8, P, "a covariance matrix"));
  st.eigenMatrix = aEight.subspan(0, P);
  st.eigenValues = aEight.subspan(P, n);
  st.eigenBlockRest = aEight.subspan(P);
  st.sweepFlags = record::setup::run_array<char>(rs, n + 1);
  if (opt.nImpute >= 0) {
    // Indexed with 32-bit counts elsewhere: more than those can count is more memory than a
    // run can be given, and ends the step as a refusal of its bytes does.
    constexpr const char* kEstimates = "the estimates of the imputations";
    const int64_t nEstimate = record::setup::checked_mul(opt.nImpute, n, kEstimates);
    if (nEstimate > INT32_MAX) {
      record::out_of_memory(kEstimates,
                            record::size_product(record::size_product(nEstimate, 8), 2));
      return;
    }
    st.impMeans = record::setup::run_array<double>(rs, nEstimate, true, kEstimates);
    st.impVariances = record::setup::run_array<double>(rs, nEstimate, true, kEstimates);
    out.rowBuffer.impValues =
        record::setup::run_array<double>(rs, static_cast<int64_t>(opt.nImpute) + 1);
  }
  if (rs.methods.nMethodVars[grammar::Method::kReg] +
          rs.methods.nMethodVars[grammar::Method::kRegPmm] >
      0) {
    st.regWork[0] = record::setup::run_array<double>(rs, n + 1);
    st.regWork[1] = record::setup::run_array<double>(rs, n + 1);
    st.regWork[2] = record::setup::run_array<double>(rs, n + 2);
    st.regWorkPacked = record::setup::run_array<double>(
        rs, record::setup::checked_mul(n + 1, n + 2, "a work matrix") / 2);
    st.regSweepFlags = record::setup::run_array<char>(rs, n + 1);
  }
  out.rowBuffer.patternChars = record::setup::run_array<char>(rs, n);
  out.rowBuffer.classTexts = record::setup::run_array<char*>(rs, n);
  const std::span<char> aClassText =
      record::setup::run_array<char>(rs, record::setup::checked_mul(n, 256, "the CLASS texts"));
  for (int64_t p = 0; p < n; ++p) out.rowBuffer.classTexts[p] = aClassText.data() + 256 * p;
  vars.matrixNames =
      record::setup::run_array<char>(rs, record::setup::checked_mul(n, 32, "the matrix names"));
  out.nameText = record::setup::run_array<char>(rs, 32);
  std::fill(out.nameText.begin(), out.nameText.end(), ' ');
  rs.opt.roundWork = record::setup::run_array<double>(rs, n);
  rs.opt.minWork = record::setup::run_array<double>(rs, n);
  rs.opt.maxWork = record::setup::run_array<double>(rs, n);
  rs.opt.mu0Work = record::setup::run_array<double>(rs, n);
}

// CLASS values: formatted widths and offsets, raw character lengths and offsets. Returns the
// bytes of the formatted and of the raw values of a record.
std::pair<int64_t, int64_t> lay_out_class_values(record::RunState& rs,
                                                 std::span<const VariableInfo> aClassInfo) {
  const record::RunVariables& vars = rs.vars;
  record::RunRecords& rec = rs.rec;
  const int32_t nClass = vars.nClass;
  rec.classFmtWidths = record::setup::run_array<int32_t>(rs, nClass);
  rec.classUnformatted = record::setup::run_array<int32_t>(rs, nClass);
  rec.classFmtOffsets = record::setup::run_array<int32_t>(rs, nClass + 1);
  rec.charClassLengths = record::setup::run_array<int32_t>(rs, vars.nCharClass);
  rec.charClassOffsets = record::setup::run_array<int32_t>(rs, vars.nCharClass + 1);
  int64_t nFormatted = 0, nRaw = 0;
  for (int32_t c = 0; c < nClass; ++c) {
    const VariableInfo& info = aClassInfo[c];
    int32_t width = info.formatWidth;
    if (width <= 0 && info.type == record::VarType::kCharacter) width = info.length;
    if (width <= 0) width = 16, rec.classUnformatted[c] = 1;
    rec.classFmtWidths[c] = width;
    rec.classFmtOffsets[c] = static_cast<int32_t>(nFormatted);
    nFormatted += width;
    const int32_t p = vars.classVar[c];
    const int32_t iChar = vars.charClassIndex[p];
    if (iChar >= 0) {
      rec.charClassLengths[iChar] = info.length;
      rec.charClassOffsets[iChar] = static_cast<int32_t>(nRaw);
      nRaw += info.length;
    }
  }
  if (nClass > 0) rec.classFmtOffsets[nClass] = static_cast<int32_t>(nFormatted);
  if (vars.nCharClass > 0) rec.charClassOffsets[vars.nCharClass] = static_cast<int32_t>(nRaw);
  rec.classFmtIn = record::setup::run_array<char>(rs, nFormatted);
  rec.charClassIn = record::setup::run_array<char>(rs, nRaw);
  rec.charClassOut = record::setup::run_array<char>(rs, nRaw);
  return {nFormatted, nRaw};
}

// Pattern words: up to 51 variables each, the first variable in the highest place.
void lay_out_pattern_words(record::RunState& rs) {
  record::RunRecords& rec = rs.rec;
  const int64_t n = rs.vars.nVarAll;
  rec.nPatternWords = n < 51 ? 1 : static_cast<int32_t>((n + 50) / 51);
  rec.patternWordWidths = record::setup::run_array<int32_t>(rs, rec.nPatternWords);
  for (int32_t w = 0; w < rec.nPatternWords; ++w) rec.patternWordWidths[w] = 51;
  rec.patternWordWidths[rec.nPatternWords - 1] =
      static_cast<int32_t>(n - 51 * static_cast<int64_t>(rec.nPatternWords - 1));
  rec.patternWordBytes = 8 * static_cast<int64_t>(rec.nPatternWords);
  rec.patternWordBuffer = record::setup::run_array<double>(rs, rec.nPatternWords);
  const int64_t W = std::min<int64_t>(n, 51);
  rec.patternBitValues = record::setup::run_array<double>(rs, W);
  double place = 1;
  for (int64_t u = W - 1; u >= 0; --u, place *= 2) rec.patternBitValues[u] = place;
}

// The donor slots of the continuous positions whose method imputes a donor's observed value
// (rec.donorSlot); their count.
int64_t assign_donor_slots(record::RunState& rs) {
  const record::RunVariables& vars = rs.vars;
  record::RunRecords& rec = rs.rec;
  rec.donorSlot = record::setup::run_array_filled<int32_t>(rs, vars.nContinuous, -1);
  const std::span<const int32_t> aMethod = rs.methods.methodSpecified;
  if (rs.methods.useMcmc || aMethod.empty()) return 0;
  int32_t nDonor = 0;
  for (int32_t k = 0; k < vars.nContinuous; ++k) {
    const sequential::ImputationModel* pModel =
        sequential::find_model(aMethod[static_cast<size_t>(vars.contVar[k])]);
    if (pModel != nullptr && pModel->bDonorValue) rec.donorSlot[k] = nDonor++;
  }
  return nDonor;
}

// The ObservationRecord and its two buffers, with the links into the first and the second.
void make_observation_record(record::RunState& rs, int64_t nFormatted, int64_t nRaw) {
  const record::RunVariables& vars = rs.vars;
  record::RunRecords& rec = rs.rec;
  const int64_t n = rs.vars.nVarAll;
  const int64_t nValue = rs.methods.useMcmc ? n : vars.nContinuous;
  const int64_t nDonor = assign_donor_slots(rs);
  rec.layout = record::RecordLayout::make(rec.nPatternWords, nValue, vars.nNumClass, nFormatted,
                                          nRaw, nDonor);
  const record::RecordLayout& layout = rec.layout;
  rec.recordLength = layout.nLength;
  rec.recordPadding = layout.nPadding;
  for (std::span<char>* pBuffer : {&rec.recordBuffer, &rec.recordBuffer2}) {
    *pBuffer = record::setup::run_array<char>(rs, rec.recordLength);
    std::memset(pBuffer->data() + layout.iClassFmt, ' ', rec.recordLength - layout.iClassFmt);
  }
  char* pRec = rec.recordBuffer.data();
  rec.recPatternWords = record::RecordLayout::pattern_words(pRec);
  rec.recFreq = &layout.freq(pRec);
  rec.recFreqWeight = &layout.weight(pRec);
  rec.recValues = layout.values(pRec);
  rec.recNumClass = layout.num_class(pRec);
  rec.recClassFmt = rec.recClassFmtCopy = layout.class_formatted(pRec);
  rec.recCharClass = vars.nCharClass > 0 ? layout.char_class(pRec) : nullptr;
  char* pRec2 = rec.recordBuffer2.data();
  rec.rec2Values = layout.values(pRec2);
  rec.rec2ClassFmt = rec.rec2ClassFmtCopy = layout.class_formatted(pRec2);
  rec.rec2CharClass = vars.nCharClass > 0 ? layout.char_class(pRec2) : nullptr;
}

// The plot-data record: imputation, iteration, means, standard deviations.
void make_plot_record(record::RunState& rs) {
  const record::RunVariables& vars = rs.vars;
  record::RunRecords& rec = rs.rec;
  rec.plotIterLength = 2 * (8 + 8 * static_cast<int64_t>(vars.nContinuous));
  rec.plotIterBuffer = record::setup::run_array<char>(rs, rec.plotIterLength);
  char* pPlot = rec.plotIterBuffer.data();
  rec.plotIterImputation = reinterpret_cast<double*>(pPlot);
  rec.plotIterIteration = reinterpret_cast<double*>(pPlot + 8);
  rec.plotIterMeans = reinterpret_cast<double*>(pPlot + 16);
  rec.plotIterStds = reinterpret_cast<double*>(pPlot + 16 + int64_t{8} * vars.nContinuous);
}

// The widest value of the Model Information rows of STREAMS: the streams, the imputations and the
// BY groups of a part of a study.
int32_t share_width(const record::RunState& rs) {
  int32_t n = message_length(msg::impute::kPhilox4x3210PerImputation, 32);
  std::vector<int32_t> aRun;
  for (int32_t m = 1; m <= rs.opt.nImpute && !rs.opt.partImputations.empty(); ++m) {
    if (record::runs_imputation(rs, m)) aRun.push_back(m);
  }
  n = std::max(n, static_cast<int32_t>(record::setup::share_text(aRun).size()));
  return std::max(n, static_cast<int32_t>(record::setup::share_text(rs.opt.partGroups).size()));
}

}  // namespace

void layout_records(record::RunState& rs, std::span<const VariableInfo> aClassInfo) {
  allocate_run_arrays(rs);
  const auto [nFormatted, nRaw] = lay_out_class_values(rs, aClassInfo);
  lay_out_pattern_words(rs);
  make_observation_record(rs, nFormatted, nRaw);
  make_plot_record(rs);
  if (rs.methods.useFcs) {
    record::RunRecords& rec = rs.rec;
    rec.fcsFlagLength = round_up_8(4 * int64_t{rs.vars.nVarAll});
    rec.fcsFlagRecord = record::setup::run_array<char>(rs, rec.fcsFlagLength);
  }
}

namespace {

// The widths of the type, label and value columns of the tables, and the longest label.
void fill_column_widths(record::RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  const record::RunVariables& vars = rs.vars;
  int32_t maxLabel = 0;
  for (int32_t p = 0; p < vars.nVarAll; ++p) {
    maxLabel = std::max<int32_t>(maxLabel, vars.varLabels[p].nLen);
  }
  rs.vars.maxLabelLength = maxLabel;

  row.typeWidth = 4;
  row.labelWidth = 0;
  for (int number = 84; number <= 98; ++number) {
    row.labelWidth = std::max(row.labelWidth, message_length(number, 32));
  }
  row.valueWidth = 12;
  for (int number = 104; number <= 122; ++number) {
    row.valueWidth = std::max(row.valueWidth, message_length(number, 32));
  }
  if (rs.opt.transformCount) row.valueWidth = std::max(row.valueWidth, rs.opt.transformNamesLength);
  row.valueWidth = std::max<int32_t>(row.valueWidth, rs.sets.dataSetName.nLen);
  if (rs.sets.useInest)
    row.valueWidth = std::max<int32_t>(row.valueWidth, rs.sets.inestSetName.nLen);
  if (rs.opt.bStreams) row.valueWidth = std::max(row.valueWidth, share_width(rs));
  row.valueWidth = std::min(row.valueWidth, 32);
}

// The widest line of the variable list of one method-table row (the variables of `model` whose
// splitting option has the value k), lines broken before 511 columns; -1 when the row has no
// variable.
int32_t row_list_width(const record::RunState& rs, const sequential::ImputationModel& model,
                       int32_t k) {
  const record::RunMethods& methods = rs.methods;
  const int32_t method = sequential::method_code(model.method);
  int32_t nWidest = 0;
  int32_t nLine = 0;
  bool bAny = false;
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    if (methods.methodSpecified[p] != method) continue;
    if (sequential::method_row_value(methods, model, p) != k) continue;
    bAny = true;
    const int32_t nName = rs.vars.varNameRefs[p].nLen;
    const int32_t nWith = nLine == 0 ? nName : nLine + 1 + nName;
    if (nLine > 0 && nWith >= 511) {
      nWidest = std::max(nWidest, nLine);
      nLine = nName;
    } else {
      nLine = nWith;
    }
  }
  return bAny ? std::max(nWidest, std::min(nLine, 512)) : -1;
}

// The widths of the method names and the variable lists of the method table (MONOTONE, FCS).
void fill_method_widths(record::RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  const record::RunMethods& methods = rs.methods;
  row.methodWidth = 0;
  row.impVarsWidth = 0;
  if (!methods.useMonotone && !methods.useFcs) return;
  for (const sequential::ImputationModel& model : sequential::imputation_models()) {
    // The rows of one method: one per value of the option that splits them (NGROUPS=, K=).
    for (int32_t k : sequential::method_row_values(methods, model)) {
      const int32_t nList = row_list_width(rs, model, k);
      if (nList < 0) continue;
      row.impVarsWidth = std::max(row.impVarsWidth, nList);
      const host::MsgArg arg = host::MsgArg::integer(k);
      const bool bArg = model.rowsBy != sequential::RowsBy::kNone;
      row.methodWidth =
          std::max(row.methodWidth, message_length(model.tableMessage, 32, bArg ? &arg : nullptr));
    }
  }
}

// Header texts: the FREQ label, then message 661/5 after headerShift + 1 blanks.
void fill_header_texts(record::RunState& rs) {
  record::RunOutput& out = rs.out;
  std::memset(out.headerBlank, ' ', 32);
  std::memset(out.variableHeaderText, ' ', 32);
  std::memset(out.freqLabelText, ' ', 32);
  out.headerShift = 0;
  if (rs.vars.freqGiven) {
    const int n7 = put_message(out.freqLabelText, 32, 0, msg::impute::kFrequency);
    put_message(out.freqLabelText, 32, std::min(32, n7 + 1), msg::impute::kSum);
    out.headerShift = n7;
  }
  const int n5 = put_message(out.variableHeaderText, 32, std::min(32, out.headerShift + 1),
                             msg::impute::kVariable);
  out.headerShift += n5 + 1;
}

// The variable names, each in a field of the name width and a blank.
void fill_name_list(record::RunState& rs) {
  record::RunOutput& out = rs.out;
  const record::RunVariables& vars = rs.vars;
  const int32_t n = vars.nVarAll;
  const int32_t nameWidth = out.rowBuffer.nameWidth;
  out.nameListLength =
      static_cast<int32_t>(record::setup::checked_mul(nameWidth + 1, n, "the name list"));
  out.nameListText = record::setup::run_array<char>(rs, out.nameListLength, false);
  out.nameListBlank = record::setup::run_array<char>(rs, out.nameListLength, false);
  std::fill(out.nameListText.begin(), out.nameListText.end(), ' ');
  std::fill(out.nameListBlank.begin(), out.nameListBlank.end(), ' ');
  for (int32_t p = 0; p < n; ++p) {
    const record::VarNameRef& ref = vars.varNameRefs[p];
    std::memcpy(out.nameListText.data() + static_cast<int64_t>(p) * (nameWidth + 1), ref.zName,
                std::min<int32_t>(ref.nLen, nameWidth));
  }
}

// Message 661/31 followed by the names of the transformed variables, those that fit in 256
// columns.
void fill_transform_list(record::RunState& rs) {
  record::RunOptions& opt = rs.opt;
  std::memset(opt.transformListText, ' ', sizeof opt.transformListText);
  int32_t nText = put_message(opt.transformListText, 256, 0, msg::impute::kTransformedVariables);
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    if (opt.transformKind[p] == 0) continue;
    const record::VarNameRef& ref = rs.vars.varNameRefs[p];
    if (nText + 1 + ref.nLen >= 256) continue;
    std::memcpy(opt.transformListText + nText + 1, ref.zName, ref.nLen);
    nText += 1 + ref.nLen;
  }
  opt.transformListLength = nText;
}

}  // namespace

void fill_table_texts(record::RunState& rs) {
  fill_column_widths(rs);
  fill_method_widths(rs);
  fill_header_texts(rs);
  fill_name_list(rs);
  if (rs.opt.transformCount) fill_transform_list(rs);
}

}  // namespace frame::setup
