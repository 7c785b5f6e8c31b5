// Constructed effects of EFFECT statements: two passes over the statement nodes (sizing, then
// building), the spline options, polynomial terms and labels, lag and membership checks, and
// the helpers that place variables on a model's class and continuous lists.

#include "effects/constructed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "effects/effects.h"
#include "effects/parser_state.h"
#include "host/codes.h"
#include "host/message_names.h"
#include "host/services.h"
#include "record/bridge.h"
#include "record/statement_lists.h"

namespace effects {

namespace {

// Defaults for the knot count when KNOTS= is not given and for the spline degree; zlevParseSpline
// also forces natural cubic splines to kDefaultDegree.
constexpr int kDefaultKnots = 3;
constexpr int kDefaultDegree = 3;

using S = EffectSlot;
using F = EffectFlag;

using host::flag;
using host::given;

// A number option; a slot given as a number list (KNOTS= percentiles) gives the default.
double number(const host::StatementNode& node, S s, double dDefault) {
  // A KNOTS= slot that holds a percentile list is not a count, so it yields dDefault instead of
  // being read as one number.
  return host::given_as(node, s, host::ListKind::kNumbers) ? dDefault
                                                           : host::number_or(node, s, dDefault);
}

// Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. A NaN, an infinity or a magnitude of
// 1e9 or more gives nDefault, which keeps the cast in range.
int integer(const host::StatementNode& node, S s, int nDefault) {
  const double d = number(node, s, nDefault);
  return std::isfinite(d) && std::fabs(d) < 1e9 ? static_cast<int>(d) : nDefault;
}

// Copies the host's int32 list into an owned vector, so callers can deduplicate it or pass it to
// calls that overwrite entries.
std::vector<int> variables(const host::StatementNode& node, S s) {
  const std::span<const int32_t> a = host::int_list(node, s);
  return std::vector<int>(a.begin(), a.end());
}

// A number-list option; empty when the slot holds a single number.
std::vector<double> numbers(const host::StatementNode& node, S s) {
  if (!host::given_as(node, s, host::ListKind::kNumbers)) return {};
  const std::span<const double> a = host::number_list(node, s);
  return std::vector<double>(a.begin(), a.end());
}

// A text option (its count includes one terminating character).
std::string text(const host::StatementNode& node, S s, const char* zDefault) {
  const host::OptionSlot* p = host::given_slot(node, s);
  if (p == nullptr) return zDefault;
  // The stored count includes the terminator: a count of 4 for "abc" gives 3 characters, and a
  // count of 0 or 1 gives an empty string.
  const int n = std::max(p->value.nCount - 1, 0);
  return n == 0 || p->pData == nullptr ? std::string()
                                       : std::string(static_cast<const char*>(p->pData), n);
}

// Keeps the worst code so far. A warning raised after an error leaves the error's higher value in
// returnCode.
void raise(LevModel* pModel, host::ReturnCode code) {
  pModel->returnCode = std::max(pModel->returnCode, host::code_value(code));
}

// Exit codes go through the same code_value scale and the same maximum as return codes.
void raise(LevModel* pModel, host::ExitCode code) {
  pModel->returnCode = std::max(pModel->returnCode, host::code_value(code));
}

host::MsgArg name_arg(const std::string& z) {
  return host::MsgArg::name(z.data(), static_cast<int>(z.size()));
}

// Counts of zero or less give nullptr without allocating, so callers that may pass an empty count
// must check before writing.
template <class T>
T* pool_array(int64_t n) {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): T may be a pointer; its size is the one wanted
  return n <= 0 ? nullptr : static_cast<T*>(effect_alloc(n * int64_t{sizeof(T)}));
}

// Reserves one byte past the text for a terminator. The copy is skipped when the allocation fails,
// and nullptr is returned.
char* pool_text(const std::string& z) {
  auto* p = static_cast<char*>(effect_alloc(static_cast<int64_t>(z.size()) + 1));
  if (p != nullptr) std::memcpy(p, z.data(), z.size());
  return p;
}

// Narrows each int to int32. An empty vector gives nullptr, because pool_array allocates nothing
// for a count of 0.
int32_t* pool_ints(const std::vector<int>& a) {
  int32_t* p = pool_array<int32_t>(static_cast<int64_t>(a.size()));
  for (size_t i = 0; p != nullptr && i < a.size(); ++i) p[i] = a[i];
  return p;
}

// Appends one zero-filled LevVariable to a pool array.
LevVariable* grow_variables(LevVariable* aOld, int32_t* pCount) {
  // Builds a new array one slot longer and copies the old entries across. When the allocation
  // fails, the old array and *pCount are returned unchanged.
  auto* aNew = pool_array<LevVariable>(int64_t{*pCount} + 1);
  if (aNew == nullptr) return aOld;
  if (*pCount > 0) std::memcpy(aNew, aOld, sizeof(LevVariable) * static_cast<size_t>(*pCount));
  ++*pCount;
  return aNew;
}

// Falls back to the variable number as text when the host lookup fails, so a message argument is
// never empty.
std::string variable_name(host::Handle dataSet, int variable) {
  host::HostVariableRecord* p = nullptr;
  if (host::xvname(dataSet, variable, &p) != 0 || p == nullptr) return std::to_string(variable);
  return std::string(p->zName, static_cast<size_t>(p->nameLength));
}

// C(n + d, d) - 1, the monomials of degree 1 .. d in n variables; -1 when it overflows int32.
int64_t polynomial_terms(int n, int d) {
  // Builds the binomial step by step: after step i, c equals C(n+i, i), an integer, so the double
  // stays exact while it is below the int32 limit. For n=2 and d=2, c goes 3 then 6, and 5 terms
  // are returned.
  double c = 1;
  for (int i = 1; i <= d; ++i) {
    c = c * (n + i) / i;
    // Stops as soon as a partial product passes the int32 limit, so a later step can never
    // overflow.
    if (c > 2147483647.0) return -1;
  }
  return static_cast<int64_t>(std::llround(c)) - 1;
}

// The terms of a polynomial: per degree 1 .. d the nondecreasing index sequences over n
// variables in lexicographic order, leaving out those with a power above maxPower.
std::vector<std::vector<int>> polynomial_term_list(int n, int d, int maxPower) {
  // For n=2, d=2 the list is [0], [1], [0,0], [0,1], [1,1]. With maxPower 1, [0,0] and [1,1] are
  // left out.
  std::vector<std::vector<int>> aTerm;
  for (int deg = 1; deg <= d; ++deg) {
    std::vector<int> a(static_cast<size_t>(deg), 0);
    while (true) {
      // In a nondecreasing sequence equal indexes sit next to each other, so the longest run of
      // one index is that variable's power in the term.
      int run = 1;
      bool bOk = true;
      for (size_t i = 1; i < a.size(); ++i) {
        run = a[i] == a[i - 1] ? run + 1 : 1;
        if (run > maxPower) bOk = false;
      }
      if (bOk) aTerm.push_back(a);
      // Advances to the next nondecreasing sequence: finds the rightmost slot not yet at n-1,
      // raises it, and sets every slot after it to the same value. For example [0,1] with n=2
      // becomes [1,1], and [1,1] ends the degree.
      int i = deg - 1;
      while (i >= 0 && a[static_cast<size_t>(i)] == n - 1) --i;
      if (i < 0) break;
      const int v = a[static_cast<size_t>(i)] + 1;
      for (int j = i; j < deg; ++j) a[static_cast<size_t>(j)] = v;
    }
  }
  return aTerm;
}

// Sorts and thins a knot or percentile list: a value repeated more than `most` times keeps
// `most` copies, with note 174/62.
void thin(std::vector<double>* pList, int most, LevModel* pModel, const std::string& zName) {
  // Sorting groups equal values. Each value is then kept only while fewer than `most` copies of it
  // are already kept; for instance, five copies of 10 with most=4 keep four.
  std::sort(pList->begin(), pList->end());
  std::vector<double> aKept;
  bool bDropped = false;
  for (size_t i = 0; i < pList->size(); ++i) {
    const size_t nSame = static_cast<size_t>(std::count(aKept.begin(), aKept.end(), (*pList)[i]));
    if (static_cast<int>(nSame) >= most) {
      bDropped = true;
      continue;
    }
    aKept.push_back((*pList)[i]);
  }
  // One note per list, however many values were dropped, and it raises only a warning.
  if (bDropped) {
    record::log_message(msg::effects::kSet, msg::effects::kKnotsEffectRepeatedMore,
                        {name_arg(zName), host::MsgArg::integer(most)});
    raise(pModel, host::ReturnCode::kWarning);
  }
  *pList = aKept;
}

// The percentile knots of method 5: 0, or 3 when one is out of range (message given).
int percentiles(const host::StatementNode& node, int degree, LevModel* pModel,
                const std::string& zName, std::vector<double>* pList, int* pCount) {
  // Without a percentile list, KNOTS= is read as a knot count (default 3) and the list is cleared,
  // so the caller sees no percentiles.
  if (!host::given_as(node, S::kKnots, host::ListKind::kNumbers)) {
    *pCount = integer(node, S::kKnots, kDefaultKnots);
    pList->clear();
    return 0;
  }
  *pList = numbers(node, S::kKnots);
  // A percentile list that is given but comes back empty becomes a warning, and the default count
  // of 3 knots is used.
  if (pList->empty()) {
    record::log_message(msg::effects::kSet, msg::effects::kNoKnotPercentilesGiven);
    raise(pModel, host::ReturnCode::kWarning);
    *pCount = kDefaultKnots;
    return 0;
  }
  for (double v : *pList) {
    // The test is negated, so a NaN fails it as well as values below 0 or above 100.
    if (!(v >= 0 && v <= 100)) {
      record::log_message(msg::effects::kSet, msg::effects::kKnotPercentileNotBetween,
                          {host::MsgArg::real(v)});
      raise(pModel, host::ExitCode::kHostResource);
      return 3;
    }
  }
  // Percentiles are thinned to at most degree+1 copies, the same limit applied to explicit knot
  // lists; the count is read after thinning.
  thin(pList, degree + 1, pModel, zName);
  *pCount = static_cast<int>(pList->size());
  return 0;
}

// Method 1 and method 5 with a bare count use knotCount, method 5 with a list uses
// percentileCount, and the other methods use the explicit list. Method 2 is sized by levels in
// spline_columns and never reaches this function.
int knots_of(const SplineSpec& spec) {
  return spec.knotMethod == 1 || (spec.knotMethod == 5 && spec.percentileCount == 0)
             ? spec.knotCount
             : (spec.knotMethod == 5 ? spec.percentileCount : spec.knotListCount);
}

int effective_degree(const SplineSpec& spec) {
  // Natural cubic splines always have degree 3, whatever degree was asked for.
  return spec.naturalCubic ? kDefaultDegree : spec.degree;
}

// Columns of one spline variable; 0 after message 174/73.
int spline_columns(const SplineSpec& spec, const host::StatementNode& node, LevModel* pModel,
                   const std::string& zName) {
  int columns = 0;
  // Method 2 gives each level k in lowestLevel..highestLevel 2^k + degree + 1 columns. For levels
  // 0..2 at degree 3 that is 5 + 6 + 8 = 19. The clamp keeps the shift at 20 or below.
  if (spec.knotMethod == 2) {
    for (int k = spec.lowestLevel; k <= spec.highestLevel; ++k) {
      columns += (1 << std::clamp(k, 0, 20)) + effective_degree(spec) + 1;
    }
  } else if (spec.naturalCubic) {
    columns = knots_of(spec);
    // Fewer than 3 knots gives a warning and 2 columns, which the drop options below can bring
    // under 1.
    if (columns < 3) {
      record::log_message(msg::effects::kSet, msg::effects::kNaturalCubicSplineNeeds);
      raise(pModel, host::ReturnCode::kWarning);
      columns = 2;
    }
  } else {
    // For example, 3 knots at degree 3 give 3 + 3 + 1 = 7 columns.
    columns = knots_of(spec) + spec.degree + 1;
  }
  // The drop options are exclusive: dropping one column takes precedence. Dropping the polynomial
  // part removes degree+1 columns, so 7 becomes 3.
  if (flag(node, F::kDropOneColumn)) {
    columns -= 1;
  } else if (flag(node, F::kDropPolynomial)) {
    columns -= spec.degree + 1;
  }
  // Zero or fewer columns is an error; callers treat the 0 return as failure.
  if (columns < 1) {
    record::log_message(msg::effects::kSet, msg::effects::kEffectHasNoColumns, {name_arg(zName)});
    raise(pModel, host::ExitCode::kHostResource);
    return 0;
  }
  return columns;
}

ConstructedEffect& add_part(LevModel* pModel, int type, const std::string& zName,
                            const std::string& zStatement) {
  // Takes the next slot of the array allocated from the sizing pass. That pass must have counted
  // this effect, because no bound is checked here.
  ConstructedEffect& e = pModel->constructedEffects[pModel->constructedCount++];
  e.type = type;
  e.name = pool_text(zName);
  e.nameLength = static_cast<int32_t>(zName.size());
  e.statementName = pool_text(zStatement);
  e.statementNameLength = static_cast<int32_t>(zStatement.size());
  // A placeholder: build_statement writes the statement's separator over every effect it created.
  e.separator = ' ';
  return e;
}

void set_cont(ConstructedEffect& e, const std::vector<int>& aIndex) {
  e.contCount = static_cast<int32_t>(aIndex.size());
  e.contList = pool_ints(aIndex);
}

// Places variables on the continuous list; false after 174/25 for the non-numeric ones.
bool continuous_indexes(host::Handle dataSet, LevModel* pModel, std::vector<int> aVar,
                        const std::string& zName, std::vector<int>* pIndex) {
  // Each index starts at -1; zlevAddContVars fills it only for variables it places.
  pIndex->assign(aVar.size(), -1);
  // zlevAddContVars zeroes each entry it places, so the original numbers are kept for naming the
  // ones it refused.
  const std::vector<int> aOriginal = aVar;
  if (aVar.empty()) return true;
  // A nonzero result means at least one variable was refused. Its entry in aVar is still nonzero,
  // which is how the loop below finds it.
  if (zlevAddContVars(dataSet, pModel, static_cast<int>(aVar.size()), aVar.data(),
                      pIndex->data()) != 0) {
    for (size_t i = 0; i < aVar.size(); ++i) {
      if (aVar[i] == 0) continue;
      record::log_message(msg::effects::kSet, msg::effects::kVariableEffectNotNumeric,
                          {name_arg(variable_name(dataSet, aOriginal[i])), name_arg(zName)});
    }
    raise(pModel, host::ExitCode::kHostResource);
    return false;
  }
  return true;
}

// What every kind of EFFECT statement starts from: its node, name, type and variables (repeats
// dropped).
struct Statement {
  // A reference, so a Statement must not outlive the node it was read from.
  const host::StatementNode& node;
  host::Handle dataSet;
  std::string zName;
  int type;
  std::vector<int> aVar;

  int var_count() const { return static_cast<int>(aVar.size()); }
};

Statement read_statement(host::Handle dataSet, const host::StatementNode& node) {
  Statement st{node, dataSet, effect_statement_name(node), integer(node, S::kType, 0),
               variables(node, S::kVariables)};
  // Duplicates are removed in place, keeping each variable's first position, so the first variable
  // stays first (build_lag relies on this).
  st.aVar.resize(
      static_cast<size_t>(zlevEliminateListDups(st.aVar.data(), static_cast<int>(st.aVar.size()))));
  return st;
}

// The SEPARATOR= character (blank when not given), with notes 174/65 for an empty text and
// 174/64 for a longer one (its first character is used).
char read_separator(LevModel* pModel, const host::StatementNode& node) {
  // Without SEPARATOR= the blank is used and no note is given.
  if (!flag(node, F::kSeparatorGiven)) return ' ';
  const std::string z = text(node, S::kSeparator, "");
  if (z.empty()) {
    record::log_message(msg::effects::kSet, msg::effects::kEmptySeparatorIgnoredBlank);
    raise(pModel, host::ReturnCode::kWarning);
    return ' ';
  }
  if (z.size() > 1) {
    record::log_message(msg::effects::kSet, msg::effects::kOnlyFirstCharacterSeparator);
    raise(pModel, host::ReturnCode::kWarning);
  }
  // A longer text keeps its first character after the note.
  return z[0];
}

// A multiple-membership effect: every variable on the class list (174/24), one weight variable
// per variable when WEIGHT= is given (174/23). 0, or 1 after an error.
int build_multimember(LevModel* pModel, const Statement& st) {
  const std::vector<int> aWeight = variables(st.node, S::kWeights);
  // A weight list counts only when it is given; given, it must pair one to one with the
  // deduplicated variables.
  if (!aWeight.empty() && aWeight.size() != st.aVar.size()) {
    record::log_message(msg::effects::kSet, msg::effects::kWeightListEffectDoes,
                        {name_arg(st.zName)});
    raise(pModel, host::ExitCode::kHostResource);
    return 1;
  }
  std::vector<int> aClass;
  bool bMissing = false;
  // The loop checks every variable before failing, so each one that is not a class variable gets
  // its own message.
  for (int v : st.aVar) {
    const int i = zlevPosOnClassList(pModel, v);
    if (i < 0) {
      record::log_message(msg::effects::kSet, msg::effects::kVariableEffectNotClassVariable,
                          {name_arg(variable_name(st.dataSet, v)), name_arg(st.zName)});
      bMissing = true;
    }
    aClass.push_back(i);
  }
  if (bMissing) {
    raise(pModel, host::ExitCode::kHostResource);
    return 1;
  }
  std::vector<int> aIndex;
  // The weight variables go on the continuous list. With no weights, aIndex stays empty and the
  // effect gets no continuous list.
  if (!continuous_indexes(st.dataSet, pModel, aWeight, st.zName, &aIndex)) return 1;
  ConstructedEffect& e = add_part(pModel, st.type, st.zName, st.zName);
  e.classCount = st.var_count();
  e.classList = pool_ints(aClass);
  set_cont(e, aIndex);
  // One value slot per member variable.
  e.values = pool_array<double>(st.var_count());
  e.allMissingOption = flag(st.node, F::kMemberOption1) ? 1 : 0;
  e.weightingOption = flag(st.node, F::kMemberOption2) ? 1 : 0;
  return 0;
}

// A collection effect: the variables on the class list stay class, the others go to the
// continuous list. 0, or 1 after an error.
int build_collection(LevModel* pModel, const Statement& st) {
  std::vector<int> aClass;
  std::vector<int> aCont;
  for (int v : st.aVar) {
    const int i = zlevPosOnClassList(pModel, v);
    // A variable counts as class only if it is already on the class list; nothing is added to the
    // class list here.
    if (i >= 0) {
      aClass.push_back(i);
    } else {
      aCont.push_back(v);
    }
  }
  std::vector<int> aIndex;
  // Any non-class variable that is not numeric fails the statement with 174/25.
  if (!continuous_indexes(st.dataSet, pModel, aCont, st.zName, &aIndex)) return 1;
  ConstructedEffect& e = add_part(pModel, st.type, st.zName, st.zName);
  e.classCount = static_cast<int32_t>(aClass.size());
  e.classList = pool_ints(aClass);
  set_cont(e, aIndex);
  return 0;
}

// The parts of a split spline: per variable, per level (knot method 2) and, with SPLIT per
// column, per column; each named after the statement, the variable, the level and the column.
void add_spline_parts(LevModel* pModel, const Statement& st, const SplineSpec& spec,
                      const std::vector<int>& aIndex, bool bPerColumn) {
  const int nVar = st.var_count();
  // Only knot method 2 splits by level. For other methods nLevel is 1 and the level loop runs
  // once, with level equal to lowestLevel.
  const bool bLevels = spec.knotMethod == 2;
  const int nLevel = bLevels ? spec.highestLevel - spec.lowestLevel + 1 : 1;
  for (int iVar = 0; iVar < nVar; ++iVar) {
    for (int iLevel = 0; iLevel < nLevel; ++iLevel) {
      const int level = spec.lowestLevel + iLevel;
      // Each part gets its own copy of the spec. A level part narrows lowest and highest to its
      // one level.
      SplineSpec part = spec;
      if (bLevels) {
        part.partLevel = level;
        part.lowestLevel = part.highestLevel = level;
      }
      // Split per column, a level part has 2^level + degree + 1 columns, the same count
      // spline_columns sums per level. Otherwise the part has the statement's columns per
      // variable. Without per-column splitting each part is one effect.
      const int nColumn =
          bPerColumn ? (bLevels ? (1 << std::clamp(level, 0, 20)) + effective_degree(spec) + 1
                                : spec.columnsPerVariable)
                     : 1;
      for (int iColumn = 0; iColumn < nColumn; ++iColumn) {
        // Suffixes appear only where there is more than one: statement spl over x and y, levels
        // 1..2, per column, gives names like spl_x_S1:1.
        std::string zPart = st.zName;
        if (nVar > 1) zPart += "_" + variable_name(st.dataSet, st.aVar[static_cast<size_t>(iVar)]);
        if (nLevel > 1) zPart += fmt::format("_S{}", level);
        if (nColumn > 1) zPart += fmt::format(":{}", iColumn + 1);
        ConstructedEffect& e = add_part(pModel, st.type, zPart, st.zName);
        // Each part carries only its own variable's continuous index.
        set_cont(e, {aIndex[static_cast<size_t>(iVar)]});
        e.spline = pool_array<SplineSpec>(1);
        if (e.spline != nullptr) *e.spline = part;
        e.partOfSplit = 1;
        e.statementVarCount = nVar;
      }
    }
  }
}

// A spline effect: one effect over all variables, or its parts when split per variable or per
// column. 0, or the error result of the spline options.
int build_spline(LevModel* pModel, const Statement& st) {
  std::vector<int> aIndex;
  // Variables are placed on the continuous list before the options are parsed, so a non-numeric
  // one fails before any spline notes.
  if (!continuous_indexes(st.dataSet, pModel, st.aVar, st.zName, &aIndex)) return 1;
  SplineSpec spec{};
  const int r = zlevParseSpline(pModel, &spec, st.var_count(), &st.node, st.zName.data(),
                                static_cast<int>(st.zName.size()));
  // zlevParseSpline returns 1, or 3 for a percentile out of range; the value is passed on
  // unchanged.
  if (r != 0) return r;
  const int columns = spline_columns(spec, st.node, pModel, st.zName);
  if (columns == 0) return 1;
  // Stored so add_spline_parts and later code know the columns of one variable.
  spec.columnsPerVariable = columns;
  const bool bPerVariable = flag(st.node, F::kPerVariable);
  const bool bPerColumn = flag(st.node, F::kPerColumn);
  // Either flag splits; the per-column flag also splits each part further by column.
  if (bPerVariable || bPerColumn) {
    add_spline_parts(pModel, st, spec, aIndex, bPerColumn);
    return 0;
  }
  ConstructedEffect& e = add_part(pModel, st.type, st.zName, st.zName);
  set_cont(e, aIndex);
  e.spline = pool_array<SplineSpec>(1);
  if (e.spline != nullptr) *e.spline = spec;
  e.statementVarCount = st.var_count();
  return 0;
}

// The polynomial's options: degree, largest power, standardizing, and the label texts (variable
// prefix, power marker, product separator), with note 174/72 when both label forms are asked.
void read_polynomial_options(LevModel* pModel, const host::StatementNode& node,
                             PolynomialSpec* pPoly) {
  // Degrees below 1 become 1, so every polynomial has at least its linear terms.
  const int degree = std::max(integer(node, S::kPolyDegree, 1), 1);
  const bool bStandardize = flag(node, F::kStandardize);
  pPoly->degree = degree;
  // MAXPOWER= defaults to the degree, so by default no term is left out.
  pPoly->maxPower = integer(node, S::kMaxPower, degree);
  // Standardizing is off (0) unless flagged; flagged, its method defaults to 3.
  pPoly->standardize = bStandardize ? integer(node, S::kStandardize, 3) : 0;
  pPoly->momentSource = integer(node, S::kMomentSource, 3);
  pPoly->oneEffect = flag(node, F::kOneEffect) ? 1 : 0;
  pPoly->namePrefix = flag(node, F::kNamePrefix) ? 1 : 0;
  pPoly->labelStyle = 0;
  // Product-form labels apply only when the power form is not also asked for; both together give a
  // note and keep style 0.
  if (flag(node, F::kProductForm)) {
    if (flag(node, F::kPowerForm)) {
      record::log_message(msg::effects::kSet, msg::effects::kBothLabelStylesGiven);
      raise(pModel, host::ReturnCode::kWarning);
    } else {
      pPoly->labelStyle = 1;
    }
  }
  // The "s_" default prefix applies only to standardized variables, and can be turned off.
  const std::string zPrefix = bStandardize && !flag(node, F::kNoStandardPrefix)
                                  ? text(node, S::kVarPrefix, "s_")
                                  : std::string();
  const std::string zPower = text(node, S::kPowerMarker, "^");
  // Turning the separator off gives an empty text, so product terms are joined with nothing.
  const std::string zProduct =
      flag(node, F::kNoProductSeparator) ? std::string() : text(node, S::kProductSeparator, "*");
  pPoly->varPrefix = pool_text(zPrefix);
  pPoly->varPrefixLength = static_cast<int32_t>(zPrefix.size());
  pPoly->powerMarker = pool_text(zPower);
  pPoly->powerMarkerLength = static_cast<int32_t>(zPower.size());
  pPoly->productSeparator = pool_text(zProduct);
  pPoly->productSeparatorLength = static_cast<int32_t>(zProduct.size());
}

// The polynomial's term table: per term its variables (degree slots, -1 past the term's own
// degree) and column, and per degree the first and one-past-last term.
void fill_polynomial_terms(PolynomialSpec* pPoly, int nVar) {
  const int degree = pPoly->degree;
  const std::vector<std::vector<int>> aTerm =
      polynomial_term_list(nVar, degree, std::max(pPoly->maxPower, 1));
  const int nTerm = static_cast<int>(aTerm.size());
  pPoly->termCount = nTerm;
  // Both tables are indexed by degree 1..degree; slot 0 is allocated but not written.
  pPoly->termStarts = pool_array<int32_t>(degree + 1);
  pPoly->termEnds = pool_array<int32_t>(degree + 1);
  pPoly->termVars = pool_array<int32_t>(int64_t{nTerm} * degree);
  pPoly->termColumns = pool_array<int32_t>(nTerm);
  int previousDegree = 0;
  for (int t = 0; t < nTerm; ++t) {
    const std::vector<int>& aTermVar = aTerm[static_cast<size_t>(t)];
    const int deg = static_cast<int>(aTermVar.size());
    // For n=2, d=2: starts[1]=0, ends[1]=2, starts[2]=2, ends[2]=5. A degree whose terms are all
    // left out by maxPower gets neither slot written.
    if (deg != previousDegree) pPoly->termStarts[deg] = t;
    previousDegree = deg;
    pPoly->termEnds[deg] = t + 1;
    for (int k = 0; k < degree; ++k) {
      // Rows are padded: for n=2, d=2 they read [0,-1], [1,-1], [0,0], [0,1], [1,1]. The entries
      // are positions in the effect's continuous list, not variable numbers.
      pPoly->termVars[int64_t{t} * degree + k] = k < deg ? aTermVar[static_cast<size_t>(k)] : -1;
    }
    pPoly->termColumns[t] = t;
  }
}

// A polynomial effect: continuous variables only (174/69), one effect of all terms or one
// unnamed part per term, each labelled. 0, or 1 after an error.
int build_polynomial(LevModel* pModel, const Statement& st) {
  const int nVar = st.var_count();
  // Any class variable rejects the whole polynomial.
  if (zlevIsOnClassList(pModel, nVar, st.aVar.data())) {
    record::log_message(msg::effects::kSet, msg::effects::kPolynomialEffectCannotHave);
    raise(pModel, host::ExitCode::kHostResource);
    return 1;
  }
  std::vector<int> aIndex;
  if (!continuous_indexes(st.dataSet, pModel, st.aVar, st.zName, &aIndex)) return 1;
  // One spec is shared by the single effect or by every per-term part, which then differ only in
  // partIndex.
  auto* pPoly = pool_array<PolynomialSpec>(1);
  if (pPoly == nullptr) return 1;
  pPoly->varCount = nVar;
  read_polynomial_options(pModel, st.node, pPoly);
  fill_polynomial_terms(pPoly, nVar);
  const int nTerm = pPoly->termCount;
  const int nName = static_cast<int>(st.zName.size());
  // As one effect, the statement's name is kept and zlevPolyLabel writes one label per term.
  if (pPoly->oneEffect) {
    ConstructedEffect& e = add_part(pModel, st.type, st.zName, st.zName);
    set_cont(e, aIndex);
    e.polynomial = pPoly;
    e.statementColumns = nTerm;
    e.statementVarCount = nVar;
    zlevPolyLabel(pModel, &e, st.zName.data(), nName);
    return 0;
  }
  for (int t = 0; t < nTerm; ++t) {
    // The name is cleared so that zlevPolyLabel, which leaves named effects alone, names each part
    // from its term.
    ConstructedEffect& e = add_part(pModel, st.type, "", st.zName);
    e.name = nullptr;
    e.nameLength = 0;
    set_cont(e, aIndex);
    e.polynomial = pPoly;
    e.partOfSplit = 1;
    // The first part starts the run; every later one is marked as a continuation.
    e.firstPart = t == 0 ? 1 : 0;
    e.continuation = t == 0 ? 0 : 1;
    e.partIndex = t;
    e.partCount = nTerm;
    e.statementColumns = nTerm;
    e.statementVarCount = nVar;
    zlevPolyLabel(pModel, &e, st.zName.data(), nName);
  }
  return 0;
}

// A lag effect: the time and WITHIN= variables join the class list (new ones with parameter
// code 2), the lagged variable must be on it (174/74); a continuous indicator is optional. A lag
// with two or more WITHIN= variables or an indicator goes on the model's lag table. 0, or 1
// after an error (174/76 no time variable, 174/75 no WITHIN=).
int build_lag(LevModel* pModel, const Statement& st) {
  const std::vector<int> aTime = variables(st.node, S::kTime);
  const std::vector<int> aWithin = variables(st.node, S::kWithin);
  bool bError = false;
  if (aTime.empty()) {
    record::log_message(msg::effects::kSet, msg::effects::kLagEffectNeedsTime);
    bError = true;
  }
  if (aWithin.empty()) {
    record::log_message(msg::effects::kSet, msg::effects::kLagEffectNeedsLeast);
    bError = true;
  }
  if (bError) {
    raise(pModel, host::ExitCode::kHostResource);
    return 1;
  }
  // Adds a variable to the class list, or finds it there, and returns its position. Only variables
  // that were not on the list before get parameter code 2.
  auto add_class = [&](int v) {
    const bool bNew = zlevPosOnClassList(pModel, v) < 0;
    const int i = zlevAddToClassList(st.dataSet, pModel, 1, &v);
    // A variable already on the list keeps its own parameter code.
    if (bNew && i >= 0) pModel->classVars[i].paramCode = 2;
    return i;
  };
  auto* pLag = pool_array<LagSpec>(1);
  if (pLag == nullptr) return 1;
  // Only the first TIME= variable is used.
  pLag->periodClass = add_class(aTime[0]);
  std::vector<int> aWithinPos;
  aWithinPos.reserve(aWithin.size());
  for (int v : aWithin) aWithinPos.push_back(add_class(v));
  // Sizing already rejected statements with no variables, so aVar is not empty here; the first
  // variable is the lagged one.
  const int lagged = st.aVar.empty() ? 0 : st.aVar[0];
  const int iLagged = zlevPosOnClassList(pModel, lagged);
  if (iLagged < 0) {
    record::log_message(msg::effects::kSet, msg::effects::kLaggedVariableEffectNotClass,
                        {name_arg(variable_name(st.dataSet, lagged)), name_arg(st.zName)});
    raise(pModel, host::ExitCode::kHostResource);
    return 1;
  }
  // The lag distance defaults to 1.
  pLag->distance = integer(st.node, S::kLagDistance, 1);
  pLag->withinCount = static_cast<int32_t>(aWithinPos.size());
  pLag->withinList = pool_ints(aWithinPos);
  pLag->laggedClass = iLagged;
  // -1 marks that no indicator is set; it is replaced only when a continuous indicator is given.
  pLag->indicatorCont = -1;
  pLag->currentLevel = -1;
  pLag->flag = flag(st.node, F::kNaturalCubic) ? 1 : 0;
  const std::vector<int> aCont = variables(st.node, S::kLagContinuous);
  std::vector<int> aIndex;
  if (!aCont.empty()) {
    // Only the first indicator variable is placed, and it must be numeric.
    if (!continuous_indexes(st.dataSet, pModel, {aCont[0]}, st.zName, &aIndex)) return 1;
    pLag->indicatorCont = aIndex[0];
    pLag->work = pool_array<double>(2);
  }
  ConstructedEffect& e = add_part(pModel, st.type, st.zName, st.zName);
  e.lag = pLag;
  e.classCount = 1;
  e.classList = pool_ints({iLagged});
  set_cont(e, aIndex);
  // The same condition the sizing pass counted, so lagSpecs has a slot for each lag added here.
  if (aWithinPos.size() >= 2 || !aCont.empty()) {
    pModel->lagSpecs[pModel->lagSpecCount++] = pLag;
  }
  return 0;
}

// Builds the effects of one statement: reads its name, variables and separator, builds the
// effects of its type, and gives each of them the separator and the statement's first effect.
// 0, or the statement's error result.
int build_statement(LevModel* pModel, host::Handle dataSet, const host::StatementNode& node) {
  // The separator is read before the effects are built, so its notes appear even when the build
  // fails.
  const Statement st = read_statement(dataSet, node);
  const bool bSeparatorGiven = flag(node, F::kSeparatorGiven);
  const char separator = read_separator(pModel, node);
  // The first index of this statement's effects. Every effect built below points back to it
  // through headIndex.
  const int iFirst = pModel->constructedCount;
  int r = 0;
  switch (st.type) {
    case kConstructedMultimember:
      r = build_multimember(pModel, st);
      break;
    case kConstructedCollection:
      r = build_collection(pModel, st);
      break;
    case kConstructedSpline:
      r = build_spline(pModel, st);
      break;
    case kConstructedPolynomial:
      r = build_polynomial(pModel, st);
      break;
    case kConstructedLag:
      r = build_lag(pModel, st);
      break;
    // An unknown type builds nothing and reports success.
    default:
      break;
  }
  if (r != 0) return r;
  // Split statements produce several effects; each of them gets the same separator and head index.
  for (int i = iFirst; i < pModel->constructedCount; ++i) {
    pModel->constructedEffects[i].separator = static_cast<unsigned char>(separator);
    pModel->constructedEffects[i].separatorGiven = bSeparatorGiven ? 1 : 0;
    pModel->constructedEffects[i].headIndex = iFirst;
  }
  return 0;
}

// Sizing of one statement: an upper bound of its ConstructedEffects; -1 after an error.
int64_t size_statement(LevModel* pModel, const host::StatementNode& node, bool* pLagTable) {
  const std::string zName = effect_statement_name(node);
  const int type = integer(node, S::kType, 0);
  std::vector<int> aVar = variables(node, S::kVariables);
  const int nVar = zlevEliminateListDups(aVar.data(), static_cast<int>(aVar.size()));
  // A statement with no distinct variables fails the whole sizing pass, which is why build_lag can
  // assume a lagged variable.
  if (nVar == 0) {
    record::log_message(msg::effects::kSet, msg::effects::kEffectHasNoVariables, {name_arg(zName)});
    raise(pModel, host::ExitCode::kInvalidValue);
    return -1;
  }
  *pLagTable = type == kConstructedLag &&
               (variables(node, S::kWithin).size() >= 2 || given(node, S::kLagContinuous));
  // Each term becomes its own part. C(n+d, d) - 1 bounds the count, since MAXPOWER= can only leave
  // terms out.
  if (type == kConstructedPolynomial && !flag(node, F::kOneEffect)) {
    const int64_t n = polynomial_terms(nVar, std::max(integer(node, S::kPolyDegree, 1), 1));
    if (n < 0) {
      record::log_message(msg::effects::kSet, msg::effects::kEffectHasNoColumns, {name_arg(zName)});
      raise(pModel, host::ExitCode::kHostResource);
      return -1;
    }
    return n;
  }
  // Every other type, and a polynomial kept as one effect, yields exactly one effect.
  if (type != kConstructedSpline) return 1;
  const int degree = integer(node, S::kSplineDegree, kDefaultDegree);
  const int method = integer(node, S::kKnotMethod, 1);
  // HIGHLEVEL= defaults to 7 and LOWLEVEL= to 0. A high below the low is an error before any
  // sizing.
  if (method == 2 && integer(node, S::kHighLevel, 7) < integer(node, S::kLowLevel, 0)) {
    record::log_message(msg::effects::kSet, msg::effects::kHighestLevelBelowLowest,
                        {host::MsgArg::integer(integer(node, S::kHighLevel, 7)),
                         host::MsgArg::integer(integer(node, S::kLowLevel, 0)), name_arg(zName)});
    raise(pModel, host::ExitCode::kHostResource);
    return -1;
  }
  // Percentiles are checked here only for the range error. The list and count are discarded, and
  // zlevParseSpline reads them again while building.
  if (method == 5) {
    std::vector<double> aList;
    int nKnot = 0;
    if (percentiles(node, degree, pModel, zName, &aList, &nKnot) != 0) return -1;
  }
  // An unsplit spline is one effect.
  if (!flag(node, F::kPerVariable) && !flag(node, F::kPerColumn)) return 1;
  // Every part of every variable: levels x columns is at most the columns per variable, which
  // the options bound; an upper bound suffices for the array.
  const int low = integer(node, S::kLowLevel, 0);
  const int high = integer(node, S::kHighLevel, 7);
  int64_t columns = 0;
  if (method == 2) {
    // The same per-level count as spline_columns, using the degree as given.
    for (int k = low; k <= high; ++k) columns += (1 << std::clamp(k, 0, 20)) + degree + 1;
  } else {
    // Method 1 or 5 takes the larger of the KNOTS= count and the percentile list length; other
    // methods take the knot list. For method 2 this branch is skipped.
    const int64_t nKnots =
        method == 1 || method == 5
            ? std::max<int64_t>(integer(node, S::kKnots, kDefaultKnots),
                                static_cast<int64_t>(numbers(node, S::kKnots).size()))
            : static_cast<int64_t>(numbers(node, S::kKnotList).size());
    // The degree is raised to at least 3 because a natural cubic spline is forced to degree 3.
    columns = nKnots + std::max(degree, kDefaultDegree) + 1;
  }
  // For example, 2 variables, method 1, 3 knots, degree 3 and the default levels 0..7 give 2 x 7 x
  // 8 = 112. That covers every per-column part, since the level count multiplies in even when
  // levels do not split.
  return int64_t{nVar} * std::max<int64_t>(columns, 1) * std::max(high - low + 1, 1);
}

// The sizing pass: an upper bound of the statements' ConstructedEffects in *pEffect and the
// number of lag effects that go on the model's lag table in *pLag; false after an error.
bool size_statements(LevModel* pModel, const std::vector<const host::StatementNode*>& aStatement,
                     int64_t* pEffect, int* pLag) {
  // Stops at the first failing statement; its message has already been logged.
  for (const host::StatementNode* p : aStatement) {
    bool bLag = false;
    const int64_t n = size_statement(pModel, *p, &bLag);
    if (n < 0) return false;
    *pEffect += n;
    if (bLag) ++*pLag;
  }
  return true;
}

// The building pass: the effects of every statement, and the per-statement table (first index
// and count) kept in effectStatementPairs and given to *paStatement when asked. 0, or the first
// statement error's result.
int build_statements(LevModel* pModel, host::Handle dataSet,
                     const std::vector<const host::StatementNode*>& aStatement,
                     int32_t** paStatement) {
  // Two entries per statement: the index of its first effect, then the number of effects it built.
  int32_t* aTable = pool_array<int32_t>(2 * static_cast<int64_t>(aStatement.size()));
  pModel->effectStatementPairs = aTable;
  pModel->constructedStatementCount = static_cast<int32_t>(aStatement.size());
  for (size_t i = 0; i < aStatement.size(); ++i) {
    const int iFirst = pModel->constructedCount;
    const int r = build_statement(pModel, dataSet, *aStatement[i]);
    // On failure the table stays attached to the model, partly filled, and *paStatement is not
    // set.
    if (r != 0) return r;
    if (aTable != nullptr) {
      aTable[2 * i] = iFirst;
      aTable[2 * i + 1] = pModel->constructedCount - iFirst;
    }
  }
  if (paStatement != nullptr) *paStatement = aTable;
  return 0;
}

// Moment accumulators for polynomials that standardize with the unweighted or weighted source:
// one per source, over every continuous variable the constructed effects use.
void add_moment_accumulators(LevModel* pModel) {
  for (int i = 0; i < pModel->constructedCount; ++i) {
    const PolynomialSpec* pPoly = pModel->constructedEffects[i].polynomial;
    if (pPoly == nullptr || pPoly->standardize == 0) continue;
    // Source 1 is unweighted and source 2 weighted; any other source gets no accumulator.
    MomentAccumulator** ppMoments = pPoly->momentSource == 1   ? &pModel->unweightedMoments
                                    : pPoly->momentSource == 2 ? &pModel->weightedMoments
                                                               : nullptr;
    // Each source is created once, by the first polynomial that needs it.
    if (ppMoments == nullptr || *ppMoments != nullptr) continue;
    auto* pMoments = pool_array<MomentAccumulator>(1);
    if (pMoments == nullptr) continue;
    // The sums are indexed by continuous-variable position, so they cover the whole continuous
    // list.
    pMoments->sums = pool_array<double>(pModel->contVarCount);
    pMoments->sumsOfSquares = pool_array<double>(pModel->contVarCount);
    std::vector<int> aUsed;
    // The variable list takes the continuous indexes of every constructed effect, not only
    // polynomials, each once, in first-seen order.
    for (int k = 0; k < pModel->constructedCount; ++k) {
      const ConstructedEffect& e = pModel->constructedEffects[k];
      for (int j = 0; j < e.contCount; ++j) {
        if (std::find(aUsed.begin(), aUsed.end(), e.contList[j]) == aUsed.end()) {
          aUsed.push_back(e.contList[j]);
        }
      }
    }
    pMoments->varCount = static_cast<int32_t>(aUsed.size());
    pMoments->varList = pool_ints(aUsed);
    *ppMoments = pMoments;
  }
}

}  // namespace

// Only the first name of the NAME= slot is used. A missing slot or a failed lookup gives an empty
// name.
std::string effect_statement_name(const host::StatementNode& node) {
  const host::OptionSlot* p = host::given_slot(node, S::kName);
  const char* pText = nullptr;
  int n = 0;
  if (p == nullptr ||
      record::zgetnmr(static_cast<const host::NameList*>(p->pData), 0, &pText, &n) != 0) {
    return std::string();
  }
  return std::string(pText, static_cast<size_t>(n));
}

int zlevParseSpline(LevModel* pModel, SplineSpec* pSpec, int nVars,
                    const host::StatementNode* pNode, const char* pName, int nName) {
  const host::StatementNode& node = *pNode;
  // A null name or a negative length gives an empty name for messages.
  const std::string zName(pName == nullptr ? "" : pName, static_cast<size_t>(std::max(nName, 0)));
  // NaN marks a bound not given; bBounds below tests for it.
  const double dMissing = std::numeric_limits<double>::quiet_NaN();
  SplineSpec& s = *pSpec;
  s.naturalCubic = flag(node, F::kNaturalCubic) ? 1 : 0;
  s.perVariable = flag(node, F::kPerVariable) ? 1 : 0;
  s.perColumn = flag(node, F::kPerColumn) ? 1 : 0;
  s.extension = flag(node, F::kBoundary) ? 1 : 0;
  s.knotMethod = integer(node, S::kKnotMethod, 1);
  s.basis = integer(node, S::kBasis, 3);
  s.degree = integer(node, S::kSplineDegree, kDefaultDegree);
  s.lowerBound = number(node, S::kLowerBound, dMissing);
  s.upperBound = number(node, S::kUpperBound, dMissing);
  s.knotCount = kDefaultKnots;
  s.lowestLevel = integer(node, S::kLowLevel, 0);
  s.highestLevel = integer(node, S::kHighLevel, 7);
  // 0 drops the polynomial part, 1 drops one column, 2 keeps all. The polynomial drop wins when
  // both flags are set.
  s.polynomialPart = flag(node, F::kDropPolynomial) ? 0 : (flag(node, F::kDropOneColumn) ? 1 : 2);
  // Any bound given counts, even if only one of them.
  const bool bBounds = !std::isnan(s.lowerBound) || !std::isnan(s.upperBound);
  auto note = [&](int number) {
    record::log_message(msg::effects::kSet, number);
    raise(pModel, host::ReturnCode::kWarning);
  };
  auto drop_bounds = [&] { s.lowerBound = s.upperBound = dMissing; };
  // Basis 3 means choose automatically: truncated power for natural cubic splines, B-spline
  // otherwise. An explicit B-spline with natural cubic is switched, with a note.
  if (s.basis == 3) {
    s.basis = s.naturalCubic ? kSplineBasisTruncatedPower : kSplineBasisBSpline;
  } else if (s.basis == kSplineBasisBSpline && s.naturalCubic) {
    note(msg::effects::kNaturalCubicSplineUses);
    s.basis = kSplineBasisTruncatedPower;
  }
  // The truncated power basis does not support method 2, bounds or method 6. Method 2 becomes 1,
  // method 6 becomes 3, and bounds are cleared. The boundary option only gets a note, and its flag
  // stays set.
  if (s.basis == kSplineBasisTruncatedPower) {
    if (s.knotMethod == 2) {
      note(msg::effects::kKnotMethodListEqual);
      s.knotMethod = 1;
    }
    if (bBounds) {
      note(msg::effects::kKnotBoundsIgnoredTruncated);
      drop_bounds();
    }
    if (s.extension) note(msg::effects::kBoundaryOptionIgnoredTruncated);
    if (s.knotMethod == 6) {
      note(msg::effects::kKnotMethodRangefractionsNotAvailable);
      s.knotMethod = 3;
    }
  } else {
    // With a B-spline, bounds are cleared when the boundary option is set, or else when method 6
    // is used.
    if (s.extension && bBounds) {
      note(msg::effects::kKnotBoundsIgnoredBoundary);
      drop_bounds();
    } else if (s.knotMethod == 6 && bBounds) {
      note(msg::effects::kKnotBoundsIgnoredKnot);
      drop_bounds();
    }
  }
  // Runs after the basis checks, so the degree used by thinning and by the method-6 check below is
  // already 3 for natural cubic splines.
  if (s.naturalCubic && s.degree != kDefaultDegree) {
    record::log_message(msg::effects::kSet, msg::effects::kNaturalCubicSplineEffect,
                        {name_arg(zName)});
    raise(pModel, host::ReturnCode::kWarning);
    s.degree = kDefaultDegree;
  }
  std::vector<double> aList;
  switch (s.knotMethod) {
    case 1:
      // Only method 1 reads KNOTS= as a count; for other methods knotCount keeps the default 3
      // unless method 5 sets it.
      s.knotCount = integer(node, S::kKnots, kDefaultKnots);
      break;
    case 2:
      break;
    case 3:
    case 4:
    case 6: {
      aList = numbers(node, S::kKnotList);
      // Explicit knots keep at most degree+1 copies of a value, and the list comes back sorted.
      thin(&aList, s.degree + 1, pModel, zName);
      // A method-6 B-spline needs at least twice the degree in knots (6 at degree 3). Fewer is an
      // error and returns 1.
      if (s.knotMethod == 6 && s.basis == kSplineBasisBSpline &&
          static_cast<int>(aList.size()) < 2 * s.degree) {
        record::log_message(
            msg::effects::kSet, msg::effects::kBSplineBasisDegree,
            {host::MsgArg::integer(s.degree), host::MsgArg::integer(2 * int64_t{s.degree})});
        raise(pModel, host::ExitCode::kHostResource);
        return 1;
      }
      break;
    }
    case 5: {
      int nKnot = 0;
      std::vector<double> aPercent;
      // A percentile out of range ends the parse with 3.
      if (percentiles(node, s.degree, pModel, zName, &aPercent, &nKnot) != 0) return 3;
      // Code 1 means listed percentiles, with knotCount 0. Code 2 means a bare count, with that
      // count in knotCount.
      s.percentileCode = aPercent.empty() ? 2 : 1;
      s.knotCount = aPercent.empty() ? nKnot : 0;
      s.percentileCount = static_cast<int32_t>(aPercent.size());
      s.percentiles = pool_array<double>(s.percentileCount);
      for (int i = 0; i < s.percentileCount; ++i)
        s.percentiles[i] = aPercent[static_cast<size_t>(i)];
      break;
    }
    default:
      break;
  }
  if (!aList.empty()) {
    // The list is sorted, so any repeated knot sits next to its copy. A natural cubic spline
    // refuses repeats altogether, unlike the thinning above.
    if (s.naturalCubic && std::adjacent_find(aList.begin(), aList.end()) != aList.end()) {
      record::log_message(msg::effects::kSet, msg::effects::kKnotsNaturalCubicSpline,
                          {name_arg(zName)});
      raise(pModel, host::ExitCode::kHostResource);
      return 1;
    }
    s.knotListCount = static_cast<int32_t>(aList.size());
    s.knotList = pool_array<double>(s.knotListCount);
    for (int i = 0; i < s.knotListCount; ++i) s.knotList[i] = aList[static_cast<size_t>(i)];
  }
  // One knot count slot per variable, and scratch of twice the degree (at least 2 values).
  s.knotsPerVariable = pool_array<int32_t>(nVars);
  s.degreeScratch = pool_array<double>(2 * int64_t{std::max(s.degree, 1)});
  return 0;
}

// Labels polynomial terms. Each variable is written as prefix plus name; a repeated variable
// becomes name, power marker and count, or is repeated with the product separator in product form.
int zlevPolyLabel(LevModel* pModel, ConstructedEffect* pEffect, const char* pName, int nName) {
  const PolynomialSpec* pPoly = pEffect->polynomial;
  if (pPoly == nullptr) return 0;
  const std::string zEffect(pName == nullptr ? "" : pName, static_cast<size_t>(std::max(nName, 0)));
  const std::string zPrefix(pPoly->varPrefix == nullptr ? "" : pPoly->varPrefix,
                            static_cast<size_t>(pPoly->varPrefixLength));
  const std::string zPower(pPoly->powerMarker == nullptr ? "" : pPoly->powerMarker,
                           static_cast<size_t>(pPoly->powerMarkerLength));
  const std::string zProduct(pPoly->productSeparator == nullptr ? "" : pPoly->productSeparator,
                             static_cast<size_t>(pPoly->productSeparatorLength));
  // Positions in termVars index the effect's continuous list, which maps them to model continuous
  // variables.
  auto var_name = [&](int iVar) {
    const LevVariable& v = pModel->contVars[pEffect->contList[iVar]];
    return v.descriptor == nullptr
               ? std::string()
               : std::string(v.descriptor->zName, static_cast<size_t>(v.descriptor->nameLength));
  };
  // Term [0,0,1] over a and b reads "a^2*b" by default and "a*a*b" in product form. With prefix
  // "s_" the default gives "s_a^2*s_b".
  auto label = [&](int t) {
    std::vector<int> aVar;
    for (int k = 0; k < pPoly->degree; ++k) {
      const int v = pPoly->termVars[int64_t{t} * pPoly->degree + k];
      if (v >= 0) aVar.push_back(v);
    }
    // Sorting groups each variable's repeats so one pass finds every power. The -1 padding was
    // already skipped.
    std::sort(aVar.begin(), aVar.end());
    std::string z;
    for (size_t i = 0; i < aVar.size();) {
      size_t j = i;
      while (j < aVar.size() && aVar[j] == aVar[i]) ++j;
      const int r = static_cast<int>(j - i);
      if (!z.empty()) z += zProduct;
      const std::string zOne = zPrefix + var_name(aVar[i]);
      if (pPoly->labelStyle == 1) {
        for (int k = 0; k < r; ++k) z += (k ? zProduct : "") + zOne;
      } else {
        z += zOne;
        if (r > 1) z += zPower + std::to_string(r);
      }
      i = j;
    }
    return z;
  };
  // One effect gets a label per term and the longest label's length. Its name stays the
  // statement's name.
  if (pPoly->oneEffect) {
    const int nTerm = pPoly->termCount;
    pEffect->labels = pool_array<char*>(nTerm);
    pEffect->labelLengths = pool_array<int32_t>(nTerm);
    pEffect->maxLabelLength = 0;
    for (int t = 0; t < nTerm && pEffect->labels != nullptr; ++t) {
      const std::string z = label(t);
      pEffect->labels[t] = pool_text(z);
      pEffect->labelLengths[t] = static_cast<int32_t>(z.size());
      pEffect->maxLabelLength = std::max(pEffect->maxLabelLength, pEffect->labelLengths[t]);
    }
    return 0;
  }
  // A part that already has a name is left alone. build_polynomial clears part names so they get
  // named here.
  if (pEffect->name != nullptr && pEffect->nameLength > 0) return 0;
  std::string z = label(pEffect->partIndex);
  // The prefix form gives names like poly_a^2 for statement poly.
  if (pPoly->namePrefix) z = zEffect + "_" + z;
  pEffect->name = pool_text(z);
  pEffect->nameLength = static_cast<int32_t>(z.size());
  return 0;
}

// A linear search by host variable number that returns the first position; -1 when absent.
int zlevPosOnClassList(const LevModel* pModel, int variable) {
  for (int i = 0; i < pModel->classVarCount; ++i) {
    const host::HostVariableRecord* p = pModel->classVars[i].descriptor;
    if (p != nullptr && p->varNumber == variable) return i;
  }
  return -1;
}

// 1 as soon as any of the n variables is a class variable; 0 for n of 0.
int zlevIsOnClassList(const LevModel* pModel, int n, const int* aVariable) {
  for (int i = 0; i < n; ++i) {
    if (zlevPosOnClassList(pModel, aVariable[i]) >= 0) return 1;
  }
  return 0;
}

// Only *pVariable is added; the count argument is not read. A variable already on the list returns
// its position unchanged.
int zlevAddToClassList(host::Handle dataSet, LevModel* pModel, int, const int* pVariable) {
  const int iFound = zlevPosOnClassList(pModel, *pVariable);
  if (iFound >= 0) return iFound;
  pModel->classVars = grow_variables(pModel->classVars, &pModel->classVarCount);
  const int i = pModel->classVarCount - 1;
  LevVariable& v = pModel->classVars[i];
  v.descriptor = descriptor_copy(dataSet, *pVariable);
  // A positive width mode is a fixed width; 0 gives 16.
  int width = pModel->widthMode > 0 ? pModel->widthMode : 16;
  // A negative width mode derives the width from the variable: its format width if it has a
  // format, its length if it is character, otherwise 12.
  if (pModel->widthMode < 0) {
    const host::HostVariableRecord* p = v.descriptor;
    if (p != nullptr && p->formatNameLength > 0 && p->formatWidth > 0) {
      width = p->formatWidth;
    } else if (p != nullptr && p->type == host::kTypeCharacter) {
      width = p->length;
    } else {
      width = 12;
    }
  }
  v.width = width;
  v.order = kOrderUndecided;
  v.paramCode = pModel->defaultParam;
  v.missingLevel = pModel->defaultMissingLevel;
  v.reference = pModel->defaultReference;
  v.descending = pModel->defaultDescending;
  v.namePrefixLength = -1;
  v.labelPrefixLength = -1;
  // Levels of class variables sit side by side in one key. Widths 8 then 12 give offsets 0 and 8
  // and a key length of 20.
  v.keyOffset = pModel->keyLength;
  pModel->keyLength += width;
  pModel->maxWidth = std::max(pModel->maxWidth, width);
  return i;
}

// Returns 1 if any variable was refused. Placed variables get their index and are zeroed in
// aVariable; refused ones keep both their index slot and their number.
int zlevAddContVars(host::Handle dataSet, LevModel* pModel, int n, int* aVariable, int* aIndex) {
  int result = 0;
  for (int i = 0; i < n; ++i) {
    const int variable = aVariable[i];
    int found = -1;
    // No break, so when descriptors repeat a number the last position wins. A variable already
    // present is reused, so statements share continuous slots.
    for (int k = 0; k < pModel->contVarCount; ++k) {
      const host::HostVariableRecord* p = pModel->contVars[k].descriptor;
      if (p != nullptr && p->varNumber == variable) found = k;
    }
    if (found < 0) {
      host::HostVariableRecord* pDescriptor = descriptor_copy(dataSet, variable);
      // Only numeric variables are placed; a missing descriptor counts as refused.
      if (pDescriptor == nullptr || pDescriptor->type != host::kTypeNumeric) {
        result = 1;
        continue;
      }
      pModel->contVars = grow_variables(pModel->contVars, &pModel->contVarCount);
      found = pModel->contVarCount - 1;
      pModel->contVars[found].descriptor = pDescriptor;
    }
    if (aIndex != nullptr) aIndex[i] = found;
    aVariable[i] = 0;
  }
  return result;
}

// In place, keeping first occurrences in order: [4,2,4,7,2] becomes [4,2,7] and 3 is returned.
int zlevEliminateListDups(int* aList, int n) {
  int nKept = 0;
  for (int i = 0; i < n; ++i) {
    if (std::find(aList, aList + nKept, aList[i]) == aList + nKept) aList[nKept++] = aList[i];
  }
  return nKept;
}

// Joins names with "*": continuous variables first, then constructed effects, then crossed class
// variables. Nested class variables follow in parentheses, so x, A and nest B give "x*A(B)".
std::string zlevMakeEffectName(const LevModel& model, const GlmEffect& effect) {
  auto name_of = [](const LevVariable& v) {
    return v.descriptor == nullptr
               ? std::string()
               : std::string(v.descriptor->zName, static_cast<size_t>(v.descriptor->nameLength));
  };
  std::string z;
  for (int i = 0; i < effect.contCount; ++i) z += name_of(model.contVars[effect.contList[i]]) + "*";
  for (int i = 0; i < effect.constructedCount; ++i) {
    const ConstructedEffect& c = model.constructedEffects[effect.constructedList[i]];
    z += std::string(c.name == nullptr ? "" : c.name, static_cast<size_t>(c.nameLength)) + "*";
  }
  for (int i = 0; i < effect.crossCount; ++i)
    z += name_of(model.classVars[effect.crossList[i]]) + "*";
  // The trailing "*" becomes "(" and the last nested "*" becomes ")".
  if (effect.nestCount > 0) {
    if (!z.empty()) z.back() = '(';
    for (int i = 0; i < effect.nestCount; ++i) {
      z += name_of(model.classVars[effect.nestList[i]]) + "*";
    }
    z.back() = ')';
  } else if (!z.empty()) {
    z.pop_back();
  }
  // A positive nameLength truncates the name; 0 leaves any length.
  if (model.nameLength > 0 && static_cast<int>(z.size()) > model.nameLength) {
    z.resize(static_cast<size_t>(model.nameLength));
  }
  return z;
}

// Two passes: sizing validates every statement and bounds the arrays, then building fills them.
// Nothing is built if any statement fails sizing.
int zlevProcessEffectStatements(LevModel* pModel, host::Handle dataSet, int32_t** paStatement) {
  std::vector<const host::StatementNode*> aStatement;
  const host::ProcInstance* pInstance = proc_instance();
  for (const host::StatementNode* p = pInstance == nullptr ? nullptr : pInstance->firstNode;
       p != nullptr; p = p->pNext) {
    // The 7-byte compare includes the trailing blank, so a keyword that only begins with EFFECT
    // does not match.
    if (std::memcmp(p->aKeyword, "EFFECT ", 7) == 0) aStatement.push_back(p);
  }
  if (!aStatement.empty()) {
    int64_t nEffect = 0;
    int nLag = 0;
    // Sizing errors return 1; building errors return the statement's own result.
    if (!size_statements(pModel, aStatement, &nEffect, &nLag)) return 1;
    pModel->constructedEffects = pool_array<ConstructedEffect>(nEffect);
    pModel->constructedCount = 0;
    pModel->lagSpecs = pool_array<LagSpec*>(nLag);
    pModel->lagSpecCount = 0;
    const int r = build_statements(pModel, dataSet, aStatement, paStatement);
    if (r != 0) return r;
    add_moment_accumulators(pModel);
  }
  // Set on success even when there were no EFFECT statements. Error returns leave it unset.
  pModel->skipEffectStatements = 1;
  return 0;
}

// 1 only when all four lists have the same lengths and the same entries in the same order.
int zlevEqualGlmEfs(const Effect& a, const Effect& b) {
  auto same = [](int32_t na, const int32_t* pa, int32_t nb, const int32_t* pb) {
    // Empty lists compare equal whatever their pointers are.
    return na == nb && (na == 0 || std::equal(pa, pa + na, pb));
  };
  return same(a.contCount, a.contList, b.contCount, b.contList) &&
                 same(a.crossCount, a.crossList, b.crossCount, b.crossList) &&
                 same(a.nestCount, a.nestList, b.nestCount, b.nestList) &&
                 same(a.valueNestCount, a.valueNestList, b.valueNestCount, b.valueNestList)
             ? 1
             : 0;
}

// A GLM effect matches by its source effect when it has one, otherwise by exact name. Matches are
// taken as one run: the scan stops at the first mismatch after a match. The chosen match is the
// first one that is selected, or that has no selection table.
int zlevMatchGLMEfToEf(const Effect& effect, const LevModel& model, const int32_t* aSelect,
                       int32_t* pIndex, int32_t* pCount) {
  int32_t nMatch = 0;
  bool bFound = false;
  for (int i = 0; i < model.glmEffectCount; ++i) {
    const GlmEffect& glm = model.glmEffects[i];
    bool bMatch = false;
    if (glm.source != nullptr) {
      bMatch = zlevEqualGlmEfs(*glm.source, effect) != 0;
    } else if (glm.name != nullptr && effect.name != nullptr) {
      bMatch = static_cast<int>(std::strlen(glm.name)) == effect.nameLength &&
               std::memcmp(glm.name, effect.name, static_cast<size_t>(effect.nameLength)) == 0;
    }
    // Mismatches before the run starts are skipped.
    if (!bMatch) {
      if (nMatch > 0) break;
      continue;
    }
    ++nMatch;
    // Unselected matches still count toward *pCount.
    if (aSelect != nullptr && aSelect[i] <= 0) continue;
    // A second eligible match ends the scan after being counted. For instance, with effects 1 and
    // 2 both matching and selected, the index is 1 and the count 2.
    if (bFound) break;
    bFound = true;
    if (pIndex != nullptr) *pIndex = i;
  }
  if (pCount != nullptr) *pCount = nMatch;
  return bFound ? 1 : 0;
}

int zlevglmAddLater(LevModel* pModel, GlmEffect* pGlm, Effect* pEffect) {
  // Crossed or nested entries at or below this code stand for constructed statements. -10000002
  // means statement 2, which maps through effectStatementPairs to that statement's first effect
  // index.
  constexpr int32_t kConstructedCode = -10000000;
  zlevglm(pGlm, pEffect);
  pGlm->model = pModel;
  std::vector<int> aCross;
  std::vector<int> aNest;
  std::vector<int> aConstructed;
  auto sort_entry = [&](int32_t v, std::vector<int>* pClass) {
    if (v <= kConstructedCode) {
      const int k = kConstructedCode - v;
      const bool bTable = pModel->effectStatementPairs != nullptr && k >= 0 &&
                          k < pModel->constructedStatementCount;
      // Without the statement table, or with k out of range, the decoded k is used as the effect
      // index directly.
      aConstructed.push_back(bTable ? pModel->effectStatementPairs[2 * static_cast<size_t>(k)] : k);
    } else {
      pClass->push_back(v);
    }
  };
  for (int i = 0; i < pGlm->crossCount; ++i) sort_entry(pGlm->crossList[i], &aCross);
  for (int i = 0; i < pGlm->nestCount; ++i) sort_entry(pGlm->nestList[i], &aNest);
  // The class lists are rewritten only when a constructed entry was found. The entries were first
  // copied into vectors, so writing classArray cannot overwrite a list still being read.
  if (!aConstructed.empty()) {
    pGlm->crossCount = static_cast<int32_t>(aCross.size());
    pGlm->nestCount = static_cast<int32_t>(aNest.size());
    pGlm->classCount = pGlm->crossCount + pGlm->nestCount;
    // Packed as crossed entries, then nested, with scratch space after them.
    for (size_t i = 0; i < aCross.size(); ++i) pGlm->classArray[i] = aCross[i];
    for (size_t i = 0; i < aNest.size(); ++i) pGlm->classArray[aCross.size() + i] = aNest[i];
    pGlm->crossList = pGlm->classArray;
    pGlm->nestList = pGlm->classArray + pGlm->crossCount;
    pGlm->classScratch = pGlm->classArray + pGlm->classCount;
    pGlm->constructedCount = static_cast<int32_t>(aConstructed.size());
    pGlm->constructedList = pool_ints(aConstructed);
  }
  // The effect's class view always points at classArray, whether or not the lists were rewritten.
  pGlm->effectClassCount = pGlm->classCount;
  pGlm->effectClassList = pGlm->classArray;
  return 0;
}

}  // namespace effects
