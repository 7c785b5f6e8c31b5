// The combination tables of `vu pool`: from a stacked OUT= as the procedure combines its
// imputations, and from users' own estimates as mice::pool pools them. Defines `combine_out`,
// `combine_estimates` and `pool_term` of runtime/pool/pool.h.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/message_names.h"
#include "host/text.h"
#include "numeric/combining_rules.h"
#include "numeric/probability.h"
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
    const numeric::PooledScalar pooled =
        numeric::pool_scalar(aMean.data(), aVariance.data(), 1, m, n, n - 1);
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
    const numeric::MeanTest test =
        numeric::test_pooled_mean(pooled.mean, pooled.total, pooled.df, row.mu0, options.alpha);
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

bool same_value(double x, double y) {
  return std::isnan(x) ? std::isnan(y) && std::memcmp(&x, &y, sizeof x) == 0 : x == y;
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
  t.pValue = numeric::zprbf(t.statistic * t.statistic, 1, t.df);
  if (t.pValue < 0) t.pValue = kMissing;
  double q = 0;
  if (numeric::zqt(&q, 1 - alpha / 2, t.df) == 0) {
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
  const int iImp = table.find("_Imputation_");
  if (iImp < 0) {
    zError = files.zShown + " has no variable _Imputation_";
    return false;
  }
  std::vector<int> aBy;
  for (const std::string& zBy : options.aBy) {
    const int i = table.find(zBy);
    if (i < 0) {
      zError = files.zShown + " has no BY variable " + zBy;
      return false;
    }
    aBy.push_back(i);
  }
  // The candidate variables: those named, else every numeric one but _Imputation_ and BY.
  std::vector<int> aVar;
  std::vector<std::string> aName;
  std::vector<char> aChosen;
  if (!options.aVar.empty()) {
    for (const std::string& zVar : options.aVar) {
      const int i = table.find(zVar);
      if (i < 0 || table.aVar[static_cast<size_t>(i)].bCharacter) {
        zError = files.zShown + " has no numeric variable " + zVar;
        return false;
      }
      aVar.push_back(i);
    }
  } else {
    for (int i = 0; i < static_cast<int>(table.aVar.size()); ++i) {
      if (i == iImp || table.aVar[static_cast<size_t>(i)].bCharacter ||
          std::find(aBy.begin(), aBy.end(), i) != aBy.end()) {
        continue;
      }
      aVar.push_back(i);
    }
  }
  int iFreq = -1;
  if (!options.zFreq.empty()) {
    iFreq = table.find(options.zFreq);
    if (iFreq < 0 || table.aVar[static_cast<size_t>(iFreq)].bCharacter) {
      zError = files.zShown + " has no numeric FREQ variable " + options.zFreq;
      return false;
    }
    std::erase(aVar, iFreq);
  }
  for (const int i : aVar) aName.push_back(table.aVar[static_cast<size_t>(i)].zName);
  aChosen.assign(aVar.size(), options.aVar.empty() ? 0 : 1);
  const size_t nVar = aVar.size();

  std::vector<int> aRead = aBy;
  aRead.push_back(iImp);
  aRead.insert(aRead.end(), aVar.begin(), aVar.end());
  if (iFreq >= 0) aRead.push_back(iFreq);
  GroupSums group;
  bool bFault = false;
  std::vector<double> aByNumber(aBy.size());
  std::vector<std::string> aByText(aBy.size());
  auto finish_group = [&]() {
    if (group.aImputation.empty()) return;
    if (group.aImputation.size() < 2) return;
    const std::vector<PooledRow> aRow = pool_group(group, aName, aChosen, options);
    if (aRow.empty()) return;
    report.begin_by_group(group.aBy);
    add_tables(aRow, static_cast<int>(group.aImputation.size()), options.alpha, report);
  };
  const bool bRead = table.scan(
      aRead,
      [&](const data::Row& row) {
        bool bNewGroup = row.iObs == 0;
        for (size_t k = 0; !bNewGroup && k < aBy.size(); ++k) {
          const auto i = static_cast<size_t>(aBy[k]);
          bNewGroup = table.aVar[i].bCharacter ? row.aText[i] != aByText[k]
                                               : !same_value(row.aNumber[i], aByNumber[k]);
        }
        if (bNewGroup) {
          finish_group();
          group = GroupSums{};
          for (size_t k = 0; k < aBy.size(); ++k) {
            const auto i = static_cast<size_t>(aBy[k]);
            aByNumber[k] = row.aNumber[i];
            aByText[k] = row.aText[i];
            group.aBy.push_back({table.aVar[i].zName, by_text(table.aVar[i], row, i)});
          }
          group.aDiffers.assign(nVar, 0);
        }
        const double x = row.aNumber[static_cast<size_t>(iImp)];
        const int imp = std::isnan(x) ? 0 : static_cast<int>(x);
        if (group.aImputation.empty() || group.aImputation.back() != imp) {
          if (std::find(group.aImputation.begin(), group.aImputation.end(), imp) !=
              group.aImputation.end()) {
            zError = files.zShown + ": the rows of imputation " + std::to_string(imp) +
                     " are apart (observation " + std::to_string(row.iObs + 1) +
                     "); name the BY variables with --by";
            bFault = true;
            return false;
          }
          if (group.aImputation.size() == 1) group.nFirstRows = group.iRowInImputation;
          group.aImputation.push_back(imp);
          group.aSum.emplace_back(nVar);
          group.iRowInImputation = 0;
        }
        std::vector<Sums>& aSum = group.aSum.back();
        const bool bFirst = group.aImputation.size() == 1;
        // A FREQ value below 1 or missing leaves the row out of the statistics.
        const double freq = iFreq < 0 ? 1 : row.aNumber[static_cast<size_t>(iFreq)];
        const double w = freq >= 1 ? std::floor(freq) : 0;
        for (size_t v = 0; v < nVar; ++v) {
          const double value = row.aNumber[static_cast<size_t>(aVar[v])];
          if (bFirst) {
            group.aFirst.push_back(value);
          } else if (group.iRowInImputation < group.nFirstRows &&
                     !same_value(value,
                                 group.aFirst[static_cast<size_t>(group.iRowInImputation *
                                                                  static_cast<int64_t>(nVar)) +
                                              v])) {
            group.aDiffers[v] = 1;
          }
          if (std::isnan(value) || w == 0) continue;
          aSum[v].n += w;
          aSum[v].sum += w * value;
          aSum[v].squares += w * value * value;
        }
        ++group.iRowInImputation;
        return true;
      },
      zError);
  if (bFault) return false;
  if (!bRead) {
    zError = "cannot read " + files.zShown + ": " + zError;
    return false;
  }
  finish_group();
  // A group with no variable to combine over two or more imputations has no tables.
  return true;
}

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
  const std::vector<std::string> aHeader = csv_cells(zLine);
  const int iImp = find_column(aHeader, {"imputation", ".imp", "imp", "_Imputation_"});
  int iTerm = find_column(aHeader, {"term", "parameter", "variable"});
  if (iTerm < 0 && !aHeader.empty() && aHeader.front().empty()) iTerm = 0;
  const int iEstimate = find_column(aHeader, {"estimate", "coef", "coef."});
  const int iSe = find_column(aHeader, {"std.error", "std err", "std.err.", "bse", "se"});
  const int iDf = find_column(aHeader, {"df", "df.residual", "df_resid"});
  for (const auto& [i, zWhat] :
       {std::pair{iImp, "the imputation (imputation, .imp, imp or _Imputation_)"},
        {iTerm, "the term (term, parameter, variable or an unnamed first column)"},
        {iEstimate, "the estimate (estimate, coef or coef.)"},
        {iSe, "the standard error (std.error, std err, std.err., bse or se)"}}) {
    if (i < 0) {
      zError = "the estimates " + zPath + " have no column of " + zWhat;
      return false;
    }
  }
  struct TermRows {
    std::vector<double> aQ, aSe;
    std::vector<int> aImp;
    double df = kMissing;
  };
  std::vector<std::string> aOrder;
  std::map<std::string, TermRows> aTerm;
  std::map<int, int> aImputation;
  int iLine = 1;
  while (std::getline(in, zLine)) {
    ++iLine;
    if (zLine.empty() || zLine == "\r") continue;
    const std::vector<std::string> aCell = csv_cells(zLine);
    const auto cell = [&](int i) {
      return i < static_cast<int>(aCell.size()) ? aCell[static_cast<size_t>(i)] : std::string();
    };
    double imp = 0, q = 0, se = 0, df = 0;
    const std::string zWhere = "the estimates " + zPath + ", line " + std::to_string(iLine);
    if (!number_of(cell(iImp), imp) || imp != std::floor(imp)) {
      zError = zWhere + ": the imputation \"" + cell(iImp) + "\" is not a whole number";
      return false;
    }
    if (!number_of(cell(iEstimate), q) || !number_of(cell(iSe), se) || !(se >= 0)) {
      zError = zWhere + ": the estimate or its standard error is not a number";
      return false;
    }
    const std::string zTerm = cell(iTerm);
    auto [it, bNew] = aTerm.try_emplace(zTerm);
    if (bNew) aOrder.push_back(zTerm);
    TermRows& rows = it->second;
    if (std::find(rows.aImp.begin(), rows.aImp.end(), static_cast<int>(imp)) != rows.aImp.end()) {
      zError = zWhere + ": the term " + zTerm + " has imputation " +
               std::to_string(static_cast<int>(imp)) + " twice";
      return false;
    }
    rows.aImp.push_back(static_cast<int>(imp));
    rows.aQ.push_back(q);
    rows.aSe.push_back(se);
    if (iDf >= 0 && number_of(cell(iDf), df)) rows.df = df;
    ++aImputation[static_cast<int>(imp)];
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
