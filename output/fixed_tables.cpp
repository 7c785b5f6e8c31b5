// The tables that describe the run and the data of a BY group before any imputation: model
// information, the imputation methods, transformations, univariate statistics and correlations.
// (The missing-data patterns are in pattern_table.cpp.)

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "host/message_names.h"
#include "host/services.h"
#include "output/rpx.h"
#include "output/tables.h"
#include "record/run_support.h"
#include "sequential/model_table.h"

namespace output {

namespace {

namespace code = host::rpxcode;

// An empty varStatus excludes no variable; otherwise a negative status at position p leaves that
// variable out of the univariate and correlation tables. When varStatus is non-empty, p must index
// it.
bool excluded(const RunState& rs, int32_t p) {
  return !rs.stats.varStatus.empty() && rs.stats.varStatus[static_cast<size_t>(p)] < 0;
}

// Message 661/n (with arguments) into a blank-filled field of `nField` characters.
void put_message(char* pField, int nField, int number, std::span<const host::MsgArg> args = {}) {
  // The message is built in a 513-byte buffer, and the returned length is clamped to 0..512 before
  // copying. A negative return therefore writes nothing, and an overlong one is cut at the buffer.
  char zText[513] = {};
  const int n = host::xpmstr(msg::impute::kSet, number, zText, static_cast<int>(sizeof zText),
                             args.data(), static_cast<int>(args.size()));
  put_text(pField, nField, zText, std::clamp(n, 0, static_cast<int>(sizeof zText) - 1));
}

// Copies the name of analysis position p, by its stored length, into the shared row buffer's name
// field.
void put_name(RunState& rs, int32_t p) {
  record::RowBuffer& row = rs.out.rowBuffer;
  const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(p)];
  put_text(row.nameText, sizeof row.nameText, ref.zName, ref.nLen);
}

// One ModelInfo row: label message, then the value as set by `fill`.
template <typename Fill>
void info_row(RunState& rs, int label, Fill fill) {
  // Both text fields are blanked before the label is written, so nothing from the previous row
  // shows through. The fill callback writes only the value, and the row then goes to the ModelInfo
  // object.
  record::RowBuffer& row = rs.out.rowBuffer;
  blank(row.labelText, sizeof row.labelText);
  blank(row.valueText, sizeof row.valueText);
  put_message(row.labelText, sizeof row.labelText, label);
  fill(row);
  emit_row(rs.out.rpxModelInfo);
}

void value_message(record::RowBuffer& row, int number, std::span<const host::MsgArg> args = {}) {
  put_message(row.valueText, sizeof row.valueText, number, args);
}

// A number right-aligned in `valueWidth` characters.
void value_number(record::RowBuffer& row, long long value) {
  // The width is clamped to 1..32, so the padded text always fits the 40-byte buffer. For example,
  // valueWidth 8 and value 5 give seven blanks then "5", with n = 8.
  char zText[40];
  const int n =
      std::snprintf(zText, sizeof zText, "%*lld", std::clamp(row.valueWidth, 1, 32), value);
  put_text(row.valueText, sizeof row.valueText, zText, std::clamp(n, 0, 39));
}

// Under STREAMS: the random streams, and the imputations and BY groups of a part of a study.
void share_rows(RunState& rs) {
  // The random-streams row always comes first when STREAMS is set. The imputation and group rows
  // follow only when the run is split into parts.
  info_row(rs, msg::impute::kRandomStreams, [&](record::RowBuffer& row) {
    value_message(row, msg::impute::kPhilox4x3210PerImputation);
  });
  const auto share_row = [&](int label, std::span<const int32_t> aNumber) {
    const std::string z = record::setup::share_text(aNumber);
    info_row(rs, label, [&](record::RowBuffer& row) {
      put_text(row.valueText, sizeof row.valueText, z.c_str(), static_cast<int>(z.size()));
    });
  };
  if (!rs.opt.partImputations.empty()) {
    // Collects the imputation numbers 1..nImpute that this part runs. For example, nImpute 5 with
    // runs_imputation true for 2 and 4 gives {2, 4}, which share_text turns into the value text.
    std::vector<int32_t> aRun;
    for (int32_t m = 1; m <= rs.opt.nImpute; ++m) {
      if (record::runs_imputation(rs, m)) aRun.push_back(m);
    }
    share_row(msg::impute::kImputationsThisPart, aRun);
  }
  if (!rs.opt.partGroups.empty()) share_row(msg::impute::kGroupsThisPart, rs.opt.partGroups);
}

}  // namespace

// Rows are written in a fixed order, and each optional row appears only under its own condition,
// so the table's length varies with the options.
void vupmod(RunState& rs) {
  open_table(rs, rs.out.rpxModelInfo, "anlt.vu.ModelInfo");
  const bool bMcmc = rs.methods.useMcmc != 0;
  const bool bInest = rs.sets.useInest != 0;
  info_row(rs, msg::impute::kDataSet, [&](record::RowBuffer& row) {
    put_text(row.valueText, sizeof row.valueText, rs.sets.dataSetName.aText,
             rs.sets.dataSetName.nLen);
  });
  if (rs.vars.freqGiven) {
    info_row(rs, msg::impute::kFrequencyVariable, [&](record::RowBuffer& row) {
      put_text(row.valueText, sizeof row.valueText, rs.out.freqVarName, rs.out.freqVarNameLength);
    });
  }
  // MCMC takes precedence over MONOTONE and FCS. If none of the three is set, the row is still
  // emitted, with a blank value.
  info_row(rs, msg::impute::kImputationMethod, [&](record::RowBuffer& row) {
    if (bMcmc) {
      value_message(row,
                    rs.opt.imputeMonotone ? msg::impute::kMonotoneDataMcmc : msg::impute::kMcmc);
    } else if (rs.methods.useMonotone) {
      value_message(row, msg::impute::kMonotone);
    } else if (rs.methods.useFcs) {
      value_message(row, msg::impute::kFcs);
    }
  });
  // The parameter-estimates data set row appears only for MCMC with INEST. The chain,
  // initial-estimate, start and prior rows below appear only for MCMC without it.
  if (bMcmc && bInest) {
    info_row(rs, msg::impute::kParameterEstimatesDataSet, [&](record::RowBuffer& row) {
      put_text(row.valueText, sizeof row.valueText, rs.sets.inestSetName.aText,
               rs.sets.inestSetName.nLen);
    });
  }
  if (bMcmc && !bInest) {
    info_row(rs, msg::impute::kMultipleImputationChain, [&](record::RowBuffer& row) {
      value_message(
          row, rs.opt.multipleChains ? msg::impute::kMultipleChains : msg::impute::kSingleChain);
    });
    info_row(rs, msg::impute::kInitialEstimatesMcmc, [&](record::RowBuffer& row) {
      // Any initial-input setting other than kDropped reports the input data set. Only kDropped
      // reports the EM posterior mode.
      value_message(row, rs.sets.useInitInput != record::InitInput::kDropped
                             ? msg::impute::kInputDataSet
                             : msg::impute::kEmPosteriorMode);
    });
    info_row(rs, msg::impute::kMcmcStart, [&](record::RowBuffer& row) {
      value_message(row, rs.opt.startDist ? msg::impute::kSimulated : msg::impute::kStartingValue);
    });
    info_row(rs, msg::impute::kPrior, [&](record::RowBuffer& row) {
      // Any prior other than Jeffreys or ridge is reported as the input data set. A ridge prior
      // passes priorRidge as a real message argument.
      if (rs.opt.priorKind == record::PriorOption::kJeffreys) {
        value_message(row, msg::impute::kJeffreys);
      } else if (rs.opt.priorKind == record::PriorOption::kRidge) {
        const host::MsgArg aRidge[] = {host::MsgArg::real(rs.opt.priorRidge)};
        value_message(row, msg::impute::kRidge, aRidge);
      } else {
        value_message(row, msg::impute::kInputDataSet);
      }
    });
  }
  info_row(rs, msg::impute::kNumberImputations,
           [&](record::RowBuffer& row) { value_number(row, rs.opt.nImpute); });
  // Burn-in applies to FCS and to MCMC that draws its own chain, not to MCMC with INEST or to
  // MONOTONE alone.
  if (rs.methods.useFcs || (bMcmc && !bInest)) {
    info_row(rs, msg::impute::kNumberBurnIterations,
             [&](record::RowBuffer& row) { value_number(row, rs.opt.nbIter); });
  }
  // The iteration count is shown only for a single MCMC chain.
  if (bMcmc && !bInest && !rs.opt.multipleChains) {
    info_row(rs, msg::impute::kNumberIterations,
             [&](record::RowBuffer& row) { value_number(row, rs.opt.nIter); });
  }
  // The seed row is omitted when INEST is used.
  if (!bInest) {
    info_row(rs, msg::impute::kSeedRandomNumberGenerator,
             [&](record::RowBuffer& row) { value_number(row, rs.opt.seedOption); });
  }
  if (rs.opt.bStreams) share_rows(rs);
  close_table(rs, rs.out.rpxModelInfo);
}

void vupmmod(RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  const record::RunMethods& methods = rs.methods;
  HostObject* pObject = rs.out.rpxMethodModel;
  // The table name follows useFcs, so a run reports either the FCS or the MONOTONE model table,
  // never both.
  open_table(rs, pObject, methods.useFcs ? "anlt.vu.FcsModel" : "anlt.vu.MonoModel");

  // One row group: Method text, then the names of the variables `take` accepts, in list order,
  // each followed by one blank; a name that would pass 511 characters starts a new row.
  auto group = [&](int message, std::span<const host::MsgArg> args, auto take) {
    // When a list overflows onto further rows, only the value field is reblanked. Each
    // continuation row therefore repeats the method label.
    blank(row.labelText, sizeof row.labelText);
    blank(row.valueText, sizeof row.valueText);
    put_message(row.labelText, sizeof row.labelText, message, args);
    // nUsed counts each name plus the blank after it.
    int nUsed = 0;
    bool bAny = false;
    for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
      if (!take(p)) continue;
      const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(p)];
      // A break happens only once a name is already on the row, so a single name longer than 511
      // still gets a row. With 8-character names, 56 fit (nUsed 504); the 57th gives 512 > 511 and
      // starts a new row.
      if (bAny && nUsed + ref.nLen > 511) {
        emit_row(pObject);
        blank(row.valueText, sizeof row.valueText);
        nUsed = 0;
      }
      std::memcpy(row.valueText + nUsed, ref.zName, static_cast<size_t>(ref.nLen));
      nUsed += ref.nLen + 1;
      bAny = true;
    }
    // A group with no matching variable emits no row, so its label never appears. Both fields are
    // blanked afterwards for the next group.
    if (bAny) emit_row(pObject);
    blank(row.labelText, sizeof row.labelText);
    blank(row.valueText, sizeof row.valueText);
  };
  // True if any variable's specified method equals method. Models that no variable uses are
  // skipped entirely.
  auto any = [&](int32_t method) {
    for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
      if (methods.methodSpecified[static_cast<size_t>(p)] == method) return true;
    }
    return false;
  };

  // One row per model, or per value of the option that splits its rows (K=, NGROUPS=).
  for (const sequential::ImputationModel& model : sequential::imputation_models()) {
    const int32_t method = sequential::method_code(model.method);
    if (!any(method)) continue;
    // Only split models pass the row value as a message argument. The others get an empty argument
    // list.
    const bool bSplit = model.rowsBy != sequential::RowsBy::kNone;
    for (const int32_t value : sequential::method_row_values(methods, model)) {
      const host::MsgArg aValue[] = {host::MsgArg::integer(value)};
      const std::span<const host::MsgArg> args =
          bSplit ? std::span<const host::MsgArg>(aValue) : std::span<const host::MsgArg>();
      // A variable joins a group only if both its method and its own row value match. Each
      // variable of a split model therefore lands in exactly one of that model's groups.
      group(model.tableMessage, args, [&](int32_t p) {
        return methods.methodSpecified[static_cast<size_t>(p)] == method &&
               sequential::method_row_value(methods, model, p) == value;
      });
    }
  }
  close_table(rs, pObject);
}

void vupvtrn(RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  open_table(rs, rs.out.rpxTransform, "anlt.vu.Transform");
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    // Only variables with a nonzero transform kind get a row.
    if (rs.opt.transformKind[static_cast<size_t>(p)] == 0) continue;
    put_name(rs, p);
    // transformTexts is flat, with 40 characters per position, so position p's text starts at
    // p*40.
    put_text(row.transformText, sizeof row.transformText,
             &rs.opt.transformTexts[static_cast<size_t>(p) * 40], 40);
    row.numbers[1] = rs.opt.transformLambda[static_cast<size_t>(p)];
    row.numbers[2] = rs.opt.transformC[static_cast<size_t>(p)];
    emit_row(rs.out.rpxTransform);
  }
  close_table(rs, rs.out.rpxTransform);
}

void vupunia(RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  const record::RunStatistics& stats = rs.stats;
  open_table(rs, rs.out.rpxUnivariate, "anlt.vu.Univariate", OpenDynamics::kPrintFoot,
             rs.opt.transformCount);
  // k walks continuous variables in contVar order and indexes the statistics arrays, while p
  // indexes the variable arrays. An excluded variable still keeps its slot k.
  for (int32_t k = 0; k < rs.vars.nContinuous; ++k) {
    const int32_t p = rs.vars.contVar[static_cast<size_t>(k)];
    if (excluded(rs, p)) continue;
    const size_t i = static_cast<size_t>(k);
    put_name(rs, p);
    // The flag is 1 only when transform kinds exist and position p has a nonzero one.
    row.transformFlag = rs.opt.transformKind.empty()                        ? 0
                        : rs.opt.transformKind[static_cast<size_t>(p)] != 0 ? 1
                                                                            : 0;
    row.numbers[1] = stats.acFreq[i];
    row.numbers[3] = stats.acMean[i];
    row.numbers[4] = stats.acStd[i];
    row.numbers[5] = stats.acMin[i];
    row.numbers[6] = stats.acMax[i];
    // The missing count is totalFreq minus the nonmissing count, and the percentage is taken of
    // totalFreq. For example, 150 of 200 observed gives 50 missing and 25.
    row.numbers[7] = stats.totalFreq - stats.acFreq[i];
    row.numbers[8] = 100 * row.numbers[7] / stats.totalFreq;
    emit_row(rs.out.rpxUnivariate);
  }
  close_table(rs, rs.out.rpxUnivariate);
}

void vupcora(RunState& rs) {
  record::RowBuffer& row = rs.out.rowBuffer;
  // Packs the names of the continuous variables that are not excluded into matrixNames, 32
  // characters apart. n ends as the number of rows and columns of the matrix.
  int32_t n = 0;
  for (int32_t k = 0; k < rs.vars.nContinuous; ++k) {
    const int32_t p = rs.vars.contVar[static_cast<size_t>(k)];
    if (excluded(rs, p)) continue;
    const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(p)];
    put_text(&rs.vars.matrixNames[static_cast<size_t>(n) * 32], 32, ref.zName, ref.nLen);
    ++n;
  }
  // One names array serves as both row and column names, with stride 32 and the row buffer's name
  // width. The transform list text is clamped to 0..255 characters.
  RpxAttribute aAttr[] = {
      text_attr(code::kGroupOrPath, literal_text("anlt.vu.Matrix")),
      text_attr(code::kName, literal_text("Corr")),
      text_attr(code::kLabel, message_text(msg::labels::kSet, msg::labels::kPairwiseCorrelations)),
      doubles_attr(code::kMatrixValues, rs.stats.corrTable.data()),
      int_attr(code::kMatrixFlag278, 0),
      int_attr(code::kRows, n),
      int_attr(code::kColumns, n),
      literal_attr(code::kStorage, "sa", 2),
      names_attr(code::kRowNames, rs.vars.matrixNames.data()),
      int_attr(code::kRowNameWidth, row.nameWidth),
      int_attr(code::kRowNameStride, 32),
      names_attr(code::kColumnNames, rs.vars.matrixNames.data()),
      int_attr(code::kColumnNameWidth, row.nameWidth),
      int_attr(code::kColumnNameStride, 32),
      text_attr(code::kDynamicName, literal_text("printFoot")),
      flag_attr(code::kDynamicValue, rs.opt.transformCount),
      text_attr(code::kDynamicName, literal_text("VTransforms")),
      text_attr(code::kDynamicValue, literal_text(rs.opt.transformListText,
                                                  std::clamp(rs.opt.transformListLength, 0, 255))),
      int_attr(code::kMatrixFlag371, 2),
      text_attr(code::kCaption,
                message_text(msg::impute::kSet, msg::impute::kPearsonCorrelationCoefficients, {})),
      int_attr(code::kMatrixFlag280, 1),
      int_attr(code::kMatrixFlag366, 1)};
  // The whole correlation matrix is delivered in one call to the output object with this attribute
  // list.
  call(rs.out.rpxOutput, host::rpxmethod::kMatrix, aAttr);
}

}  // namespace output
