// The combination tables of `vu pool`: from a stacked OUT= as the procedure combines its
// imputations, and from users' own estimates as mice::pool pools them. Defines `combine_out`,
// `combine_estimates` and `pool_term` of runtime/pool/pool.h.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/combining_rules.h"
#include "host/message_names.h"
#include "host/probability.h"
#include "host/text.h"
#include "runtime/base/catalogue.h"
#include "runtime/data/format.h"
#include "runtime/data/table.h"
#include "runtime/pool/pool.h"

namespace rt::pool {

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::string upper(std::string_view z) {
  std::string zUpper(z);
  for (char& c : zUpper) c = host::ascii_upper(c);
  return zUpper;
}

std::string label(int number) {
  return MessageCatalogue::builtin().format(msg::labels::kSet, number, {});
}

// One row of the two tables: a variable (or term) and its pooled inference.
struct PooledRow {
  std::string zName;
  int m = 0;
  double between = 0, within = 0, total = 0, df = 0, riv = 0, fracMiss = 0, relEff = 0;
  double mean = 0, stdErr = 0, lower = 0, upper = 0, min = 0, max = 0, mu0 = 0, tValue = 0,
         probT = 0;
};

output::Column double_column(const char* zName, std::string zLabel = {}) {
  return {zName, std::move(zLabel), {}, output::CellKind::kDouble, 0};
}

// The VarianceInfo and ParameterEstimates tables of one group's rows, declared as the procedure
// declares them.
void add_tables(const std::vector<PooledRow>& aRow, int m, double alpha, output::Report& report) {
  int nameWidth = 8;
  for (const PooledRow& row : aRow)
    nameWidth = std::max(nameWidth, static_cast<int>(row.zName.size()));
  const output::Column nImpute = double_column("NImpute", label(msg::labels::kImputations));
  const output::Column variable{
      "Variable", label(msg::labels::kVariable), {}, output::CellKind::kChar, nameWidth};

  output::Table info;
  info.zPath = "anlt.vu.VarianceInfo";
  info.zName = "VarianceInfo";
  info.zLabel = label(msg::labels::kVarianceInformation);
  info.aDynamic["_nimpute_"] = m;
  info.aDynamic["printFoot"] = 0;
  info.aColumn = {nImpute,
                  variable,
                  double_column("BetVar", label(msg::labels::kBetween)),
                  double_column("WinVar", label(msg::labels::kWithin)),
                  double_column("TotVar", label(msg::labels::kTotal)),
                  double_column("DF"),
                  double_column("RIVar"),
                  double_column("FracMiss"),
                  double_column("RelEff")};
  for (const PooledRow& row : aRow) {
    info.aRow.push_back({static_cast<double>(row.m), row.zName, row.between, row.within, row.total,
                         row.df, row.riv, row.fracMiss, row.relEff});
  }
  report.add(std::move(info));

  output::Table estimates;
  estimates.zPath = "anlt.vu.ParameterEstimates";
  estimates.zName = "ParameterEstimates";
  estimates.zLabel = label(msg::labels::kParameterEstimates);
  const host::MsgArg aLevel[] = {host::MsgArg::real((1 - alpha) * 100)};
  estimates.aDynamic["SpanInterval"] =
      MessageCatalogue::builtin().format(msg::impute::kSet, msg::impute::kConfidenceLimits, aLevel);
  estimates.aDynamic["_nimpute_"] = m;
  estimates.aDynamic["printFoot"] = 0;
  estimates.aColumn = {nImpute,
                       variable,
                       double_column("Mean"),
                       double_column("StdMean"),
                       double_column("LCLMean"),
                       double_column("UCLMean"),
                       double_column("DF"),
                       double_column("Min"),
                       double_column("Max"),
                       double_column("Mu0"),
                       double_column("tValue"),
                       double_column("Probt")};
  for (const PooledRow& row : aRow) {
    estimates.aRow.push_back({static_cast<double>(row.m), row.zName, row.mean, row.stdErr,
                              row.lower, row.upper, row.df, row.min, row.max, row.mu0, row.tValue,
                              row.probT});
  }
  report.add(std::move(estimates));
}

// The sums of one variable over the rows of one imputation of a group.
struct Sums {
  double n = 0, sum = 0, squares = 0;
};

// One BY group of the stacked OUT= as the scan gathers it.
struct GroupSums {
  std::vector<output::ByValue> aBy;
  std::vector<int> aImputation;         // in order of appearance
  std::vector<std::vector<Sums>> aSum;  // per imputation, per candidate variable
  std::vector<double> aFirst;           // the first imputation's values, row by row
  std::vector<char> aDiffers;           // per candidate variable: differs between imputations
  int64_t iRowInImputation = 0;
  int64_t nFirstRows = 0;
};

// The pooled rows of one group from its sums (the procedure's vupvarn and vupparm).
std::vector<PooledRow> pool_group(const GroupSums& group, const std::vector<std::string>& aName,
                                  const std::vector<char>& aChosen, const CombineOptions& options) {
  std::vector<PooledRow> aRow;
  const int m = static_cast<int>(group.aImputation.size());
  for (size_t v = 0; v < aName.size(); ++v) {
    if (!(aChosen[v] != 0 || group.aDiffers[v] != 0)) continue;
    std::vector<double> aMean(static_cast<size_t>(m));
    std::vector<double> aVariance(static_cast<size_t>(m));
    const double n = group.aSum[0][v].n;
    for (size_t i = 0; i < static_cast<size_t>(m); ++i) {
      const Sums& s = group.aSum[i][v];
      const double divisor = s.n - 1;
      aMean[i] = s.sum / s.n;
      aVariance[i] = divisor > 0 ? (s.squares - s.sum * aMean[i]) / divisor : kMissing;
    }
    const host::PooledScalar pooled =
        host::pool_scalar(aMean.data(), aVariance.data(), 1, m, n, n - 1);
    PooledRow row;
    row.zName = aName[v];
    row.m = m;
    row.between = pooled.between;
    row.within = pooled.within;
    row.total = pooled.total;
    row.df = pooled.df;
    row.riv = pooled.riv;
    row.fracMiss = pooled.fracMiss;
    row.relEff = std::isnan(pooled.fracMiss) ? kMissing : 1 / (1 + pooled.fracMiss / m);
    const auto it = options.aMu0.find(upper(aName[v]));
    row.mu0 = it == options.aMu0.end() ? 0 : it->second;
    const host::MeanTest test =
        host::test_pooled_mean(pooled.mean, pooled.total, pooled.df, row.mu0, options.alpha);
    row.mean = pooled.mean;
    row.stdErr = test.stdErr;
    row.lower = test.lower;
    row.upper = test.upper;
    row.min = pooled.min;
    row.max = pooled.max;
    row.tValue = test.tValue;
    row.probT = test.probT;
    aRow.push_back(std::move(row));
  }
  return aRow;
}

// The shown value of a BY variable, as a BY line shows it.
std::string by_text(const data::Variable& var, const data::Row& row, size_t i) {
  if (var.bCharacter) return row.aText[i];
  data::Format format;
  if (var.format) format = *var.format;
  const int width = format.width > 0 ? format.width : 12;
  std::string z = data::format_number(row.aNumber[i], format, width);
  const size_t iFirst = z.find_first_not_of(' ');
  if (iFirst == std::string::npos) return std::string();
  return z.substr(iFirst, z.find_last_not_of(' ') - iFirst + 1);
}

// Whether two values are the same: equal numbers, or the same missing value.
bool same_value(double x, double y) {
  return std::isnan(x) ? std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y) : x == y;
}

// Splits a CSV line into its cells (RFC 4180 quoting).
std::vector<std::string> csv_cells(const std::string& zLine) {
  std::vector<std::string> aCell(1);
  bool bQuoted = false;
  for (size_t k = 0; k < zLine.size(); ++k) {
    const char c = zLine[k];
    if (bQuoted) {
      if (c == '"' && k + 1 < zLine.size() && zLine[k + 1] == '"') {
        aCell.back() += '"';
        ++k;
      } else if (c == '"') {
        bQuoted = false;
      } else {
        aCell.back() += c;
      }
    } else if (c == '"') {
      bQuoted = true;
    } else if (c == ',') {
      aCell.emplace_back();
    } else if (c != '\r') {
      aCell.back() += c;
    }
  }
  return aCell;
}

// The index of the first header cell named one of aName (compared without case); -1 when none.
int find_column(const std::vector<std::string>& aHeader, std::initializer_list<const char*> aName) {
  for (const char* zName : aName) {
    for (size_t k = 0; k < aHeader.size(); ++k) {
      if (upper(aHeader[k]) == upper(zName)) return static_cast<int>(k);
    }
  }
  return -1;
}

// A cell as a number; false when it is not one (NA and empty cells are not).
bool number_of(const std::string& zCell, double& x) {
  if (zCell.empty() || zCell == "NA") return false;
  char* pEnd = nullptr;
  x = std::strtod(zCell.c_str(), &pEnd);
  return pEnd == zCell.c_str() + zCell.size();
}

// The columns of a stacked OUT= that the combination reads.
struct OutColumns {
  int iImp = -1;
  int iFreq = -1;
  std::vector<int> aBy;
  std::vector<int> aVar;  // the candidate variables
  std::vector<std::string> aName;
  std::vector<char> aChosen;  // named by --var: shown whether or not they differ
  std::vector<int> aRead;     // every column the scan parses
};

// Finds _Imputation_, the BY and FREQ variables and the candidates: those named, else every
// numeric variable but _Imputation_, BY and FREQ. false and the fault when one is missing.
bool find_columns(const data::InputTable& table, const DataSetFiles& files,
                  const CombineOptions& options, OutColumns& c, std::string& zError) {
  auto numeric_column = [&](const std::string& zName, const char* zWhat, int& i) {
    i = table.find(zName);
    if (i >= 0 && !table.aVar[static_cast<size_t>(i)].bCharacter) return true;
    zError = files.zShown + " has no numeric " + zWhat + zName;
    return false;
  };
  if (!numeric_column("_Imputation_", "variable ", c.iImp)) return false;
  for (const std::string& zBy : options.aBy) {
    const int i = table.find(zBy);
    if (i < 0) {
      zError = files.zShown + " has no BY variable " + zBy;
      return false;
    }
    c.aBy.push_back(i);
  }
  if (!options.zFreq.empty() && !numeric_column(options.zFreq, "FREQ variable ", c.iFreq)) {
    return false;
  }
  for (const std::string& zVar : options.aVar) {
    int i = -1;
    if (!numeric_column(zVar, "variable ", i)) return false;
    c.aVar.push_back(i);
  }
  if (options.aVar.empty()) {
    for (int i = 0; i < static_cast<int>(table.aVar.size()); ++i) {
      const bool bOther =
          i == c.iImp || i == c.iFreq || std::find(c.aBy.begin(), c.aBy.end(), i) != c.aBy.end();
      if (!bOther && !table.aVar[static_cast<size_t>(i)].bCharacter) c.aVar.push_back(i);
    }
  }
  c.aName.reserve(c.aVar.size());
  for (const int i : c.aVar) c.aName.push_back(table.aVar[static_cast<size_t>(i)].zName);
  c.aChosen.assign(c.aVar.size(), options.aVar.empty() ? 0 : 1);
  c.aRead = c.aBy;
  c.aRead.push_back(c.iImp);
  c.aRead.insert(c.aRead.end(), c.aVar.begin(), c.aVar.end());
  if (c.iFreq >= 0) c.aRead.push_back(c.iFreq);
  return true;
}

// The scan of a stacked OUT=: each BY group's sums per imputation, and its tables once it ends.
class OutScan {
 public:
  OutScan(const data::InputTable& table, const DataSetFiles& files, const CombineOptions& options,
          const OutColumns& columns, output::Report& report)
      : table_(table), files_(files), options_(options), c_(columns), report_(report) {}

  // One row; false (with the fault) to stop the scan.
  bool visit(const data::Row& row, std::string& zError) {
    if (row.iObs == 0 || by_changed(row)) start_group(row);
    const double x = row.aNumber[static_cast<size_t>(c_.iImp)];
    const int imp = std::isnan(x) ? 0 : static_cast<int>(x);
    if (group_.aImputation.empty() || group_.aImputation.back() != imp) {
      if (std::find(group_.aImputation.begin(), group_.aImputation.end(), imp) !=
          group_.aImputation.end()) {
        zError = files_.zShown + ": the rows of imputation " + std::to_string(imp) +
                 " are apart (observation " + std::to_string(row.iObs + 1) +
                 "); name the BY variables with --by";
        bFailed_ = true;
        return false;
      }
      if (group_.aImputation.size() == 1) group_.nFirstRows = group_.iRowInImputation;
      group_.aImputation.push_back(imp);
      group_.aSum.emplace_back(c_.aVar.size());
      group_.iRowInImputation = 0;
    }
    add_row(row);
    ++group_.iRowInImputation;
    return true;
  }

  bool failed() const { return bFailed_; }

  // Adds the tables of the group that ends.
  void finish_group() {
    if (group_.aImputation.size() < 2) return;
    const std::vector<PooledRow> aRow = pool_group(group_, c_.aName, c_.aChosen, options_);
    if (aRow.empty()) return;
    report_.begin_by_group(group_.aBy);
    add_tables(aRow, static_cast<int>(group_.aImputation.size()), options_.alpha, report_);
  }

 private:
  bool by_changed(const data::Row& row) const {
    for (size_t k = 0; k < c_.aBy.size(); ++k) {
      const auto i = static_cast<size_t>(c_.aBy[k]);
      const bool bChanged = table_.aVar[i].bCharacter ? row.aText[i] != aByText_[k]
                                                      : !same_value(row.aNumber[i], aByNumber_[k]);
      if (bChanged) return true;
    }
    return false;
  }

  void start_group(const data::Row& row) {
    finish_group();
    group_ = GroupSums{};
    aByNumber_.assign(c_.aBy.size(), 0);
    aByText_.assign(c_.aBy.size(), std::string());
    for (size_t k = 0; k < c_.aBy.size(); ++k) {
      const auto i = static_cast<size_t>(c_.aBy[k]);
      aByNumber_[k] = row.aNumber[i];
      aByText_[k] = row.aText[i];
      group_.aBy.push_back({table_.aVar[i].zName, by_text(table_.aVar[i], row, i)});
    }
    group_.aDiffers.assign(c_.aVar.size(), 0);
  }

  // The row's values into the sums of its imputation (a FREQ value below 1 or missing leaves
  // the row out of them), and against the first imputation's row at its place.
  void add_row(const data::Row& row) {
    std::vector<Sums>& aSum = group_.aSum.back();
    const bool bFirst = group_.aImputation.size() == 1;
    const double freq = c_.iFreq < 0 ? 1 : row.aNumber[static_cast<size_t>(c_.iFreq)];
    const double w = freq >= 1 ? std::floor(freq) : 0;
    const size_t nVar = c_.aVar.size();
    const auto iPlace = static_cast<size_t>(group_.iRowInImputation) * nVar;
    for (size_t v = 0; v < nVar; ++v) {
      const double value = row.aNumber[static_cast<size_t>(c_.aVar[v])];
      if (bFirst) {
        group_.aFirst.push_back(value);
      } else if (group_.iRowInImputation < group_.nFirstRows &&
                 !same_value(value, group_.aFirst[iPlace + v])) {
        group_.aDiffers[v] = 1;
      }
      if (std::isnan(value) || w == 0) continue;
      aSum[v].n += w;
      aSum[v].sum += w * value;
      aSum[v].squares += w * value * value;
    }
  }

  const data::InputTable& table_;
  const DataSetFiles& files_;
  const CombineOptions& options_;
  const OutColumns& c_;
  output::Report& report_;
  GroupSums group_;
  std::vector<double> aByNumber_;
  std::vector<std::string> aByText_;
  bool bFailed_ = false;
};

}  // namespace

PooledTerm pool_term(const std::vector<double>& aQ, const std::vector<double>& aSe, double dfCom,
                     double alpha) {
  PooledTerm t;
  const auto m = static_cast<int>(aQ.size());
  const double dm = m;
  t.m = m;
  double sumQ = 0;
  double sumU = 0;
  t.min = t.max = aQ.front();
  for (int i = 0; i < m; ++i) {
    sumQ += aQ[static_cast<size_t>(i)];
    sumU += aSe[static_cast<size_t>(i)] * aSe[static_cast<size_t>(i)];
    t.min = std::min(t.min, aQ[static_cast<size_t>(i)]);
    t.max = std::max(t.max, aQ[static_cast<size_t>(i)]);
  }
  t.estimate = sumQ / dm;
  t.ubar = sumU / dm;
  double squares = 0;
  for (const double q : aQ) squares += (q - t.estimate) * (q - t.estimate);
  t.b = squares / (dm - 1);
  t.t = t.ubar + (1 + 1 / dm) * t.b;
  t.dfCom = dfCom;
  t.riv = (1 + 1 / dm) * t.b / t.ubar;
  t.lambda = (1 + 1 / dm) * t.b / t.t;
  // The Barnard-Rubin degrees of freedom, lambda kept at 1e-4 at least as mice keeps it.
  const double lambda = std::max(t.lambda, 1e-4);
  const double dfOld = (dm - 1) / (lambda * lambda);
  if (std::isinf(dfCom)) {
    t.df = dfOld;
  } else {
    const double dfObserved = (dfCom + 1) / (dfCom + 3) * dfCom * (1 - lambda);
    t.df = dfOld * dfObserved / (dfOld + dfObserved);
  }
  t.fmi = (t.riv + 2 / (t.df + 3)) / (t.riv + 1);
  t.stdErr = std::sqrt(t.t);
  t.statistic = t.estimate / t.stdErr;
  t.pValue = host::zprbf(t.statistic * t.statistic, 1, t.df);
  if (t.pValue < 0) t.pValue = kMissing;
  double q = 0;
  if (host::zqt(&q, 1 - alpha / 2, t.df) == 0) {
    t.lower = t.estimate - q * t.stdErr;
    t.upper = t.estimate + q * t.stdErr;
  } else {
    t.lower = t.upper = kMissing;
  }
  return t;
}

bool combine_out(const DataSetFiles& files, const CombineOptions& options, output::Report& report,
                 std::string& zError) {
  data::InputTable table;
  if (!table.open(files.zCsv, files.zMeta, zError)) {
    zError = "cannot read " + files.zShown + ": " + zError;
    return false;
  }
  OutColumns columns;
  if (!find_columns(table, files, options, columns, zError)) return false;
  OutScan scan(table, files, options, columns, report);
  const bool bRead = table.scan(
      columns.aRead, [&](const data::Row& row) { return scan.visit(row, zError); }, zError);
  if (scan.failed()) return false;
  if (!bRead) {
    zError = "cannot read " + files.zShown + ": " + zError;
    return false;
  }
  // A group with no variable to combine over two or more imputations has no tables.
  scan.finish_group();
  return true;
}

namespace {

// The columns of a users' estimates file, found by their names in its header line.
struct EstimateColumns {
  int iImp = -1, iTerm = -1, iEstimate = -1, iSe = -1, iDf = -1;
};

// Finds the columns in the header line zLine: false and an error text when the file is not
// comma-separated UTF-8 (named as such, not as one that lacks a column) or lacks a column.
bool find_estimate_columns(std::string zLine, const std::string& zPath, EstimateColumns& c,
                           std::string& zError) {
  if (std::string zFault = data::utf16_fault(zLine); !zFault.empty()) {
    zError = "the estimates " + zPath + ", line 1: " + zFault;
    return false;
  }
  if (zLine.starts_with(data::kUtf8Mark)) zLine.erase(0, data::kUtf8Mark.size());
  if (std::string zFault = data::separator_fault(zLine); !zFault.empty()) {
    zError = "the estimates " + zPath + ", line 1: " + zFault;
    return false;
  }
  const std::vector<std::string> aHeader = csv_cells(zLine);
  c.iImp = find_column(aHeader, {"imputation", ".imp", "imp", "_Imputation_"});
  c.iTerm = find_column(aHeader, {"term", "parameter", "variable"});
  if (c.iTerm < 0 && !aHeader.empty() && aHeader.front().empty()) c.iTerm = 0;
  c.iEstimate = find_column(aHeader, {"estimate", "coef", "coef."});
  c.iSe = find_column(aHeader, {"std.error", "std err", "std.err.", "bse", "se"});
  c.iDf = find_column(aHeader, {"df", "df.residual", "df_resid"});
  for (const auto& [i, zWhat] :
       {std::pair{c.iImp, "the imputation (imputation, .imp, imp or _Imputation_)"},
        {c.iTerm, "the term (term, parameter, variable or an unnamed first column)"},
        {c.iEstimate, "the estimate (estimate, coef or coef.)"},
        {c.iSe, "the standard error (std.error, std err, std.err., bse or se)"}}) {
    if (i < 0) {
      zError = "the estimates " + zPath + " have no column of " + zWhat;
      return false;
    }
  }
  return true;
}

// One row of a users' estimates file.
struct EstimateRow {
  int imp = 0;
  std::string zTerm;
  double q = 0, se = 0;
  double df = kMissing;  // none given
};

// Reads the row of line zLine (zWhere names it): false and an error text when a value cannot be
// pooled. An estimate or standard error written as Inf or NaN would make every pooled value of
// its term NaN, and an imputation beyond an int is refused rather than narrowed.
bool read_estimate_row(const std::string& zLine, const EstimateColumns& c,
                       const std::string& zWhere, EstimateRow& row, std::string& zError) {
  const std::vector<std::string> aCell = csv_cells(zLine);
  const auto cell = [&](int i) {
    return i < static_cast<int>(aCell.size()) ? aCell[static_cast<size_t>(i)] : std::string();
  };
  const auto shown = [&](int i) { return cell(i).empty() ? std::string("\"\"") : cell(i); };
  double imp = 0;
  if (!number_of(cell(c.iImp), imp) || imp != std::floor(imp) ||
      !(std::fabs(imp) <= std::numeric_limits<int>::max())) {
    zError = zWhere + ": the imputation \"" + cell(c.iImp) + "\" is not a whole number";
    return false;
  }
  row.imp = static_cast<int>(imp);
  if (!number_of(cell(c.iEstimate), row.q) || !number_of(cell(c.iSe), row.se) ||
      !std::isfinite(row.q) || !std::isfinite(row.se)) {
    zError = zWhere + ": the estimate or its standard error is not a finite number (" +
             shown(c.iEstimate) + ", " + shown(c.iSe) + ")";
    return false;
  }
  if (row.se < 0) {
    zError = zWhere + ": the standard error " + cell(c.iSe) + " is below 0";
    return false;
  }
  row.zTerm = cell(c.iTerm);
  double df = 0;
  row.df = kMissing;
  if (c.iDf >= 0 && number_of(cell(c.iDf), df)) {
    if (!(df > 0)) {
      zError = zWhere + ": the complete-data df " + cell(c.iDf) + " is not a number above 0";
      return false;
    }
    row.df = df;
  }
  return true;
}

}  // namespace

bool combine_estimates(const std::string& zPath, double dfCom, double alpha, output::Report& report,
                       std::string& zError) {
  std::ifstream in(zPath, std::ios::binary);
  if (!in) {
    zError = "cannot read the estimates " + zPath;
    return false;
  }
  std::string zLine;
  if (!std::getline(in, zLine)) {
    zError = "the estimates " + zPath + " are empty";
    return false;
  }
  EstimateColumns columns;
  if (!find_estimate_columns(zLine, zPath, columns, zError)) return false;
  struct TermRows {
    std::vector<double> aQ, aSe;
    std::vector<int> aImp;
    double df = kMissing;
  };
  std::vector<std::string> aOrder;
  std::map<std::string, TermRows> aTerm;
  std::map<int, int> aImputation;
  int iLine = 1;
  EstimateRow read;
  while (std::getline(in, zLine)) {
    ++iLine;
    if (zLine.empty() || zLine == "\r") continue;
    const std::string zWhere = "the estimates " + zPath + ", line " + std::to_string(iLine);
    if (!read_estimate_row(zLine, columns, zWhere, read, zError)) return false;
    auto [it, bNew] = aTerm.try_emplace(read.zTerm);
    if (bNew) aOrder.push_back(read.zTerm);
    TermRows& rows = it->second;
    if (std::find(rows.aImp.begin(), rows.aImp.end(), read.imp) != rows.aImp.end()) {
      zError = zWhere + ": the term " + read.zTerm + " has imputation " + std::to_string(read.imp) +
               " twice";
      return false;
    }
    rows.aImp.push_back(read.imp);
    rows.aQ.push_back(read.q);
    rows.aSe.push_back(read.se);
    if (!std::isnan(read.df)) rows.df = read.df;
    ++aImputation[read.imp];
  }
  if (aOrder.empty()) {
    zError = "the estimates " + zPath + " have no rows";
    return false;
  }
  const auto m = static_cast<int>(aImputation.size());
  if (m < 2) {
    zError = "the estimates " + zPath + " have one imputation: pooling needs two or more";
    return false;
  }
  std::vector<PooledRow> aRow;
  for (const std::string& zTerm : aOrder) {
    const TermRows& rows = aTerm[zTerm];
    if (static_cast<int>(rows.aImp.size()) != m) {
      std::string zMissing;
      for (const auto& [imp, n] : aImputation) {
        if (std::find(rows.aImp.begin(), rows.aImp.end(), imp) == rows.aImp.end()) {
          zMissing += (zMissing.empty() ? "" : ", ") + std::to_string(imp);
        }
      }
      zError = "the estimates " + zPath + ": the term " + zTerm + " has no row of imputation " +
               zMissing;
      return false;
    }
    const double df = std::isnan(rows.df) ? dfCom : rows.df;
    const PooledTerm t = pool_term(rows.aQ, rows.aSe, std::isnan(df) ? kInfinity : df, alpha);
    PooledRow row;
    row.zName = zTerm;
    row.m = m;
    row.between = t.b;
    row.within = t.ubar;
    row.total = t.t;
    row.df = t.df;
    row.riv = t.riv;
    row.fracMiss = t.fmi;
    row.relEff = 1 / (1 + t.fmi / m);
    row.mean = t.estimate;
    row.stdErr = t.stdErr;
    row.lower = t.lower;
    row.upper = t.upper;
    row.min = t.min;
    row.max = t.max;
    row.mu0 = 0;
    row.tValue = t.statistic;
    row.probT = t.pValue;
    aRow.push_back(std::move(row));
  }
  add_tables(aRow, m, alpha, report);
  return true;
}

}  // namespace rt::pool
