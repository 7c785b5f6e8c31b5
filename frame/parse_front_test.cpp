// Tests of frame/parse_front.h (The module's side of the statement parse): NameLists, Parse,
// ParserControl, StatementChecks, Traces.
#include "frame/parse_front.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "frame/entry.h"
#include "frame/grammar/tables.h"
#include "host/instance.h"
#include "host/parse.h"
#include "record/grammar_names.h"
#include "record/statement_lists.h"
#include "runtime/base/number_text.h"
#include "runtime/base/pool.h"
#include "runtime/data/data_source.h"
#include "tests/support/host_fixture.h"

namespace {

using rt::parse::MemoryDataSource;
using rt::parse::VariableInfo;

// The data set the statements name (USER.X): numeric variables, two character ones, and
// variables named like keywords.
const std::vector<VariableInfo> kX = {
    {"a", false},    {"b", false},   {"c", false},    {"d", false},
    {"y", false},    {"x1", false},  {"x2", false},   {"x3", false},
    {"g", true},     {"s", true},    {"mean", false}, {"k", false},
    {"data", false}, {"log", false}, {"x5", false},   {"descending", false}};

// What a parse left: its status, the exit code when the run ended, a dump of the nodes, and the
// log.
struct ParseResult {
  // Taken from the ProcInstance when the step's lambda is left, so it is filled even when a check
  // ended the run.
  int status = 0;
  // nullopt when the step ran to its end.
  std::optional<int> exitCode;
  std::string dump;
  std::string log;
  std::vector<int> aSlotCount;  // per node, in list order
};

// The form of an option slot, as the statement syntax stores it.
enum class Form {
  // How slot_text reads each form: a number from value.dValue, a data set from a handle looked up
  // in the data source, text and name parts from pData, an 8-character name inline, lists from
  // pData with value.nCount items, names and tokens through the record readers, and effects as a
  // count only.
  kNumber,
  kDataSet,
  kText,
  kName8,
  kNamePart,
  kVariables,
  kNumbers,
  kValues,
  kNames,
  kTokens,
  kEffects
};

// The names of a node's slots and flags: the first node's, or those of its sub-node kind.
struct NodeNames {
  // Spans over the generated name tables; one number may carry several names, which name_of joins.
  std::span<const frame::grammar::MemberName> aSlot;
  std::span<const frame::grammar::MemberName> aFlag;
};

bool is_transform(const std::string& zKeyword) {
  // The keywords are blank-padded to 8 characters to match node.aKeyword, which is a fixed 8-byte
  // field; unpadded text would never match.
  static const std::set<std::string> kTransform = {"EXP     ", "LOG     ", "LOGIT   ", "POWER   ",
                                                   "BOXCOX  "};
  return kTransform.count(zKeyword) > 0;
}

bool is_mnar_item(const std::string& zKeyword) {
  return zKeyword == "MODEL   " || zKeyword == "ADJUST  ";
}

NodeNames names_of(const host::StatementNode& node, bool bFirst) {
  using namespace frame::grammar;
  // aKeyword has no terminator, so it is copied by length.
  const std::string zKeyword(node.aKeyword, 8);
  // The head node always uses the VU tables whatever its keyword; every sub-node that is neither
  // an MNAR item nor a transform is read as a method specification.
  if (bFirst) return {kVuSlotNames, kVuFlagNames};
  if (is_mnar_item(zKeyword)) return {kMnarSlotNames, kMnarFlagNames};
  if (is_transform(zKeyword)) return {kTransformSlotNames, kTransformFlagNames};
  return {kMethodSlotNames, kMethodFlagNames};
}

// The name of number n, names of one number joined by "/"; "#n" for a number without a name.
std::string name_of(std::span<const frame::grammar::MemberName> aName, int n) {
  // Example: number 3 named "A" and "B" gives "A/B"; a number with no name gives "#3".
  std::string z;
  for (const frame::grammar::MemberName& name : aName) {
    if (name.value == n) z += (z.empty() ? "" : "/") + std::string(name.zName);
  }
  return z.empty() ? "#" + std::to_string(n) : z;
}

Form form_of(const host::StatementNode& node, bool bFirst, int s) {
  using frame::grammar::Slot;
  using frame::grammar::VuSlot;
  // For list slots bGiven holds the list kind, not just a yes/no; it is what tells token lists
  // from variable lists below.
  const uint8_t kind = node.aSlot[s].bGiven;
  auto one_of = [s](std::initializer_list<Slot> aSlot) {
    for (Slot a : aSlot) {
      if (a.k == s) return true;
    }
    return false;
  };
  if (bFirst) {
    if (one_of({VuSlot::kData, VuSlot::kInest, VuSlot::kOut, VuSlot::kOutest, VuSlot::kOutiter,
                VuSlot::kFcsOutiter, VuSlot::kInitialInput, VuSlot::kPriorInput, VuSlot::kEmOutiter,
                VuSlot::kOutem, VuSlot::kEmOut})) {
      return Form::kDataSet;
    }
    if (one_of({VuSlot::kTimeplotName, VuSlot::kAcfplotName, VuSlot::kTimeplotTitle,
                VuSlot::kAcfplotTitle, VuSlot::kTimeplotCsymbol, VuSlot::kAcfplotCsymbol,
                VuSlot::kAcfplotCref, VuSlot::kAcfplotCconf, VuSlot::kTimeplotCframe,
                VuSlot::kAcfplotCframe, VuSlot::kAcfplotCneedles, VuSlot::kTimeplotCconnect})) {
      return Form::kText;
    }
    if (one_of({VuSlot::kTimeplotSymbol, VuSlot::kAcfplotSymbol})) return Form::kName8;
    if (one_of({VuSlot::kGoutLibrary, VuSlot::kGoutCatalog})) return Form::kNamePart;
    if (one_of({VuSlot::kBy, VuSlot::kClass, VuSlot::kFreq, VuSlot::kVar, VuSlot::kTimeplotMean,
                VuSlot::kAcfplotMean, VuSlot::kFcsTraceMean, VuSlot::kFcsTraceStd,
                VuSlot::kFcsOutiterMean, VuSlot::kFcsOutiterStd})) {
      return Form::kVariables;
    }
    if (one_of({VuSlot::kMu0, VuSlot::kRound, VuSlot::kMinimum, VuSlot::kMaximum})) {
      return Form::kNumbers;
    }
    if (one_of({VuSlot::kTimeplotCov, VuSlot::kAcfplotCov})) return Form::kTokens;
    // MCMC TRACE and ACF lists: COV pairs (tokens) or MEAN variables.
    if (one_of({VuSlot::kTraceMean, VuSlot::kTraceCov, VuSlot::kAcfMean, VuSlot::kAcfCov})) {
      // The same TRACE or ACF slot may hold either kind: "cov(a*b c)" stores tokens and dumps as
      // TraceCov=t[a * b c], while "mean(a)" dumps as TraceMean=[a].
      return kind == static_cast<uint8_t>(host::ListKind::kTokens) ? Form::kTokens
                                                                   : Form::kVariables;
    }
    // Any other slot of the head node holds a single number.
    return Form::kNumber;
  }
  const std::string zKeyword(node.aKeyword, 8);
  if (is_mnar_item(zKeyword)) {
    using frame::grammar::MnarSlot;
    if (one_of({MnarSlot::kModelVariables, MnarSlot::kModelObsVariable, MnarSlot::kAdjustVariable,
                MnarSlot::kAdjustObsVariable})) {
      return Form::kVariables;
    }
    if (one_of({MnarSlot::kModelObsValues, MnarSlot::kAdjustObsValues})) return Form::kValues;
    if (one_of({MnarSlot::kEvent})) return Form::kText;
    if (one_of({MnarSlot::kParms})) return Form::kDataSet;
    if (one_of({MnarSlot::kParmsShift, MnarSlot::kParmsScale})) return Form::kNames;
    return Form::kNumber;
  }
  if (is_transform(zKeyword)) {
    return one_of({frame::grammar::TransformSlot::kVariables}) ? Form::kVariables : Form::kNumber;
  }
  if (one_of({frame::grammar::MethodSlot::kVariables})) return Form::kVariables;
  if (one_of({frame::grammar::MethodSlot::kEffects})) return Form::kEffects;
  // Other slots of a method specification are numbers, such as K=5 or Order=3.
  return Form::kNumber;
}

// Only trailing blanks are dropped, since names are stored blank-padded.
std::string trimmed(const char* p, size_t n) {
  std::string z(p, n);
  while (!z.empty() && z.back() == ' ') z.pop_back();
  return z;
}

// The value of a given slot in the dump, by the form its slot holds.
std::string slot_text(const host::OptionSlot& slot, Form form, const MemoryDataSource& source) {
  std::string z;
  switch (form) {
    case Form::kNumber:
      z += rt::best_text(slot.value.dValue, 12);
      break;
    case Form::kDataSet: {
      // An unknown handle prints "?"; output data sets get "(out)", as in USER.O(out).
      const auto* pOpened = source.opened(slot.value.hDataSet);
      z +=
          pOpened == nullptr ? std::string("?") : pOpened->zKey + (pOpened->bOutput ? "(out)" : "");
      break;
    }
    case Form::kText:
      // The text has no terminator; its length is value.nCount.
      z += "'" + std::string(static_cast<const char*>(slot.pData), slot.value.nCount) + "'";
      break;
    case Form::kName8:
      z += trimmed(slot.value.aName, 8);
      break;
    case Form::kNamePart: {
      // Null when that level was not written: "gout=cat" dumps GoutLibrary=-. bLibrary marks a
      // library reference, shown as "(lib)".
      const auto* pPart = static_cast<const host::NamePart*>(slot.pData);
      z += pPart == nullptr ? std::string("-") : std::string(pPart->aText, pPart->nLen);
      if (slot.bLibrary) z += "(lib)";
      break;
    }
    case Form::kVariables: {
      z += "[";
      for (int i = 0; i < slot.value.nCount; ++i) {
        // Variable numbers are 1-based positions in kX: 1 is "a" and 9 is "g".
        const int iVar = static_cast<const int32_t*>(slot.pData)[i];
        z += (i ? " " : "") + kX.at(static_cast<size_t>(iVar - 1)).zName;
      }
      z += "]";
      break;
    }
    case Form::kNumbers: {
      z += "[";
      for (int i = 0; i < slot.value.nCount; ++i) {
        z += (i ? " " : "") + rt::best_text(static_cast<const double*>(slot.pData)[i], 12);
      }
      z += "]";
      break;
    }
    case Form::kValues: {
      z += "v[";
      for (int i = 0; i < slot.value.nCount; ++i) {
        // Each value is a terminated text, so "." and "1" print as written.
        z += (i ? "," : "") + std::string(static_cast<const host::ValueText*>(slot.pData)[i].zText);
      }
      z += "]";
      break;
    }
    case Form::kNames: {
      z += "n[";
      const char* pText = nullptr;
      int nLen = 0;
      // zgetnmr returns 0 while item i exists, so the loop reads the list in order across its
      // blocks and stops at the first non-zero return.
      for (int i = 0;
           record::zgetnmr(static_cast<const host::NameList*>(slot.pData), i, &pText, &nLen) == 0;
           ++i) {
        z += (i ? "," : "") + std::string(pText, nLen);
      }
      z += "]";
      break;
    }
    case Form::kTokens: {
      z += "t[";
      const char* pText = nullptr;
      int nLen = 0;
      // Token lists use the same protocol through zparm.
      for (int i = 0; record::zparm(slot, i, &pText, &nLen) == 0; ++i) {
        z += (i ? " " : "") + std::string(pText, nLen);
      }
      z += "]";
      break;
    }
    case Form::kEffects:
      // Only the count is shown: "a*b c(g) a|b|c@2 x1-x3 x: _numeric_" dumps as e{7}.
      z += "e{" + std::to_string(slot.value.nCount) + "}";
      break;
  }
  return z;
}

// A readable dump of the parse result: per node its keyword, its flags by name and its given
// slots as "Name=value"; nodes separated by " | ".
std::string dump(const host::ProcInstance& instance, const MemoryDataSource& source) {
  std::string z;
  bool bFirst = true;
  for (const host::StatementNode* pNode = instance.firstNode; pNode != nullptr;
       pNode = pNode->pNext, bFirst = false) {
    if (!z.empty()) z += " | ";
    z += trimmed(pNode->aKeyword, 8);
    const NodeNames names = names_of(*pNode, bFirst);
    // Flags are printed before slots, each in number order, so "vU DaTa=X NoPrInT" dumps as "VU
    // NoPrint Data=USER.X" whatever the order written.
    for (int f = 0; f < 80; ++f) {
      if (host::node_flag(*pNode, f)) z += " " + name_of(names.aFlag, f);
    }
    for (int s = 0; s < pNode->nSlot; ++s) {
      const host::OptionSlot& slot = pNode->aSlot[s];
      // Only given slots appear; defaults never show in the dump.
      if (!slot.bGiven) continue;
      z +=
          " " + name_of(names.aSlot, s) + "=" + slot_text(slot, form_of(*pNode, bFirst, s), source);
    }
  }
  return z;
}

class ParseFixture {
 public:
  // The fixture's source replaces the global data source for its lifetime and the destructor puts
  // back the previous one. USER.X and LIB.OTHER both have kX's variables, and USER.P has sv and sc
  // for PARMS=.
  ParseFixture() : pPrevious_(rt::parse::set_data_source(&source_)) {
    source_.add("USER.X", kX);
    source_.add("LIB.OTHER", kX);
    source_.add("USER.P", {{"sv", false}, {"sc", false}});
  }
  ~ParseFixture() { rt::parse::set_data_source(pPrevious_); }

  MemoryDataSource& source() { return source_; }
  vutest::HostFixture& host() { return host_; }
  // The count of accepted method specifications with effects that acheck keeps in the first 32
  // bits of the run state.
  int32_t accepted_specifications() const {
    // Read with the same 4-byte copy acheck uses.
    int32_t n = 0;
    std::memcpy(&n, aRunState_, sizeof n);
    return n;
  }

  // Parses `zText` as a step's statements. With bChecks the statement routines bcheck and
  // acheck run (and may end the run); without them only the engine reports.
  ParseResult parse(const std::string& zText, bool bChecks = false) {
    ParseResult result;
    result.exitCode = host_.in_step(
        [&] {
          // xinit runs inside the step, before the ProcInstance is read.
          frame::xinit();
          auto* pInstance =
              static_cast<host::ProcInstance*>(host_.session().image().context()->pProcInstance);
          auto capture = [&] {
            result.status = pInstance->parseStatus;
            result.dump = dump(*pInstance, source_);
            for (const host::StatementNode* pNode = pInstance->firstNode; pNode != nullptr;
                 pNode = pNode->pNext) {
              result.aSlotCount.push_back(pNode->nSlot);
            }
          };
          // The capture runs in a destructor, so status, dump and slot counts are recorded
          // whenever the lambda's scope is left, on return or during unwinding.
          struct Capture {
            std::function<void()> f;
            ~Capture() { f(); }
          } atEnd{capture};
          if (bChecks) {
            // parse_statements hangs the run state itself and installs bcheck and acheck.
            frame::parse_statements(aRunState_);
            return;
          }
          // Without the checks, only the run state is hung and the empty options install no
          // statement routines, so only the engine's own errors can occur.
          pInstance->runState = aRunState_;
          host::ParseOptions options{};
          frame::xsparse(frame::vupg(), &options);
        },
        zText);
    result.log = host_.log();
    return result;
  }

 private:
  vutest::HostFixture host_;
  MemoryDataSource source_;
  rt::parse::DataSource* pPrevious_;
  // Eight zeroed, aligned bytes, so the first 32 bits start at 0 as parse_statements requires.
  int64_t aRunState_[1] = {};
};

struct Case {
  const char* zName;
  const char* zText;
  const char* zWant;  // the dump
};

// A new fixture for each case, so data set handles are numbered from 1 and no log carries over.
void check_cases(const std::vector<Case>& aCase) {
  for (const Case& c : aCase) {
    SCOPED_TRACE(c.zName);
    ParseFixture f;
    const ParseResult r = f.parse(c.zText);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.dump, c.zWant) << r.log;
  }
}

// Expected dumps are read off the statement syntax: which flag and slot each option sets.
TEST(Parse, VuStatementOptions) {
  // Points the cases fix: a second NAMELEN= replaces the first (200); two ROUND= lists append; "3
  // to 7 by 2" expands to 3 5 7 and "1 to 3 by -1" to nothing; date and time literals become day
  // or second counts ('02JAN1960'd is 1, '00:01:00't is 60); displaypattern=all sets no flag.
  check_cases({
      {"dataOnly", "VU data=x;", "VU Data=USER.X"},
      {"noFinalSemicolon", "VU data=x", "VU Data=USER.X"},
      {"emptyStatementsSkipped", "; VU data=x;; ;", "VU Data=USER.X"},
      {"upperAndLowerCase", "vU DaTa=X NoPrInT;", "VU NoPrint Data=USER.X"},
      {"scalars",
       "VU data=x out=o nimpute=5 noprint seed=123 simple singular=0.5 alpha=0.1 "
       "minmaxiter=50 namelen=40;",
       "VU Simple NoPrint Data=USER.X Out=USER.O(out) Nimpute=5 Seed=123 Singular=0.5 Alpha=0.1 "
       "MinMaxIter=50 NameLen=40"},
      {"pctmissing", "VU data=x nimpute=pctmissing(min=10 max=20);",
       "VU PctMissing Data=USER.X PctMissingMin=10 PctMissingMax=20"},
      {"pctmissingBare", "VU data=x nimpute=pctmissing;", "VU PctMissing Data=USER.X"},
      {"displayNone", "VU data=x displaypattern=none;", "VU DisplayPatternNone Data=USER.X"},
      {"displayNomeans", "VU data=x displaypattern=nomeans;",
       "VU DisplayPatternNoMeans Data=USER.X"},
      {"displayAll", "VU data=x displaypattern=all;", "VU Data=USER.X"},
      {"nimputeZeroPasses", "VU data=x nimpute=0;", "VU Data=USER.X Nimpute=0"},
      {"namelenAtBothEnds", "VU data=x namelen=20 namelen=200;", "VU Data=USER.X NameLen=200"},
      {"mu0List", "VU data=x mu0=1 2 3;", "VU Data=USER.X Mu0=[1 2 3]"},
      {"theta0InParentheses", "VU data=x theta0=(1, 2);", "VU Data=USER.X Mu0=[1 2]"},
      {"roundWithMissingAndRange", "VU data=x round=1 2 . 3 to 7 by 2;",
       "VU Data=USER.X Round=[1 2 . 3 5 7]"},
      {"descendingRange", "VU data=x round=5 to 1;", "VU Data=USER.X Round=[5 4 3 2 1]"},
      {"rangeByIncrementAway", "VU data=x round=1 to 3 by -1;", "VU Data=USER.X Round=[]"},
      {"signedNumbers", "VU data=x min=-5 +2 max=+5 mu0=-1.5;",
       "VU Data=USER.X Mu0=[-1.5] Minimum=[-5 2] Maximum=[5]"},
      {"minimumMaximum", "VU data=x minimum=0 maximum=10 20;",
       "VU Data=USER.X Minimum=[0] Maximum=[10 20]"},
      {"twoListsAppend", "VU data=x round=1 round=2;", "VU Data=USER.X Round=[1 2]"},
      {"dateLiteral", "VU data=x mu0='01JAN1960'd '02JAN1960'd '00:01:00't;",
       "VU Data=USER.X Mu0=[0 1 60]"},
  });
}

TEST(Parse, VariableListStatements) {
  // Range forms are resolved against kX's order: "a--d" takes the positions a to d;
  // "x3-numeric-mean" takes only the numeric variables from x3 to mean, skipping the character g
  // and s; "x:" matches x1 x2 x3 x5; BY's DESCENDING and NOTSORTED never enter the list.
  check_cases({
      {"var", "VU data=x; VAR a b;", "VU Var=[a b] Data=USER.X"},
      {"variables", "VU data=x; VARIABLES a b;", "VU Var=[a b] Data=USER.X"},
      {"vars", "VU data=x; VARS a b;", "VU Var=[a b] Data=USER.X"},
      {"keywordsAsNames", "VU data=x; VAR mean c k data log;",
       "VU Var=[mean c k data log] Data=USER.X"},
      {"twoVarStatementsAppend", "VU data=x; VAR a; VAR b;", "VU Var=[a b] Data=USER.X"},
      {"numberedRange", "VU data=x; VAR x1-x3;", "VU Var=[x1 x2 x3] Data=USER.X"},
      {"positionalRange", "VU data=x; VAR a--d;", "VU Var=[a b c d] Data=USER.X"},
      {"numericRange", "VU data=x; VAR x3-numeric-mean;", "VU Var=[x3 mean] Data=USER.X"},
      {"characterRange", "VU data=x; VAR a-character-mean;", "VU Var=[g s] Data=USER.X"},
      {"prefix", "VU data=x; VAR x:;", "VU Var=[x1 x2 x3 x5] Data=USER.X"},
      {"allCharacter", "VU data=x; VAR _character_;", "VU Var=[g s] Data=USER.X"},
      {"nameLiteral", "VU data=x; VAR 'mean'n;", "VU Var=[mean] Data=USER.X"},
      {"class", "VU data=x; CLASS g s;", "VU Class=[g s] Data=USER.X"},
      {"classes", "VU data=x; CLASSES g s;", "VU Class=[g s] Data=USER.X"},
      {"freq", "VU data=x; FREQ k;", "VU Freq=[k] Data=USER.X"},
      {"by", "VU data=x; BY a descending b notsorted;", "VU By=[a b] Data=USER.X"},
      {"byVariableNamedDescending", "VU data=x; BY descending descending;",
       "VU By=[descending] Data=USER.X"},
      {"emptyVar", "VU data=x; VAR;", "VU Var=[] Data=USER.X"},
  });
}

TEST(Parse, ByListGoesToTheDataLibrary) {
  ParseFixture f;
  const ParseResult r = f.parse("VU data=x; BY a descending b notsorted c;");
  ASSERT_EQ(r.status, 0) << r.log;
  // Handle 1 is the first data set the parse opened, DATA=; the BY list is handed to it.
  const MemoryDataSource::Opened* pData = f.source().opened(1);
  ASSERT_NE(pData, nullptr);
  ASSERT_TRUE(pData->by.has_value());
  // a, b and c are variables 1, 2 and 3, and DESCENDING marks only the next variable, b.
  EXPECT_EQ(pData->by->aVariable, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pData->by->aDescending, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(pData->by->bNotSorted);
}

TEST(Parse, TransformEmAndMnar) {
  // Points the cases fix: options after "/" attach to the item's node; DELTA= is stored in the
  // Shift slot; INITIAL=AC with no R= sets no flag of its own; each OUTITER(...) word sets its own
  // flag.
  check_cases({
      {"transform", "VU data=x; TRANSFORM log(a b / c=1) boxcox(c / lambda=0.5);",
       "VU Data=USER.X | LOG Log Variables=[a b] C=1 | BOXCOX BoxCox Variables=[c] Lambda=0.5"},
      {"tran", "VU data=x; TRAN exp(a) logit(b) power(c / lambda=2 c=3);",
       "VU Data=USER.X | EXP Exp Variables=[a] | LOGIT Logit Variables=[b] | POWER Power "
       "Variables=[c] C=3 Lambda=2"},
      {"transAlias", "VU data=x; TRANS log(a);", "VU Data=USER.X | LOG Log Variables=[a]"},
      {"em",
       "VU data=x; EM initial=ac(r=-0.5) maxiter=10 xconv=0.001 outiter(mean cov)=it itprint "
       "outem=e out=o;",
       "VU Em EmItprint EmOutiterMean EmOutiterCov Data=USER.X EmMaxIter=10 EmConverge=0.001 "
       "EmOutiter=USER.IT(out) Outem=USER.E(out) "
       "EmOut=USER.O(out) EmInitialR=-0.5"},
      {"emInitialAcAloneSetsNothing", "VU data=x; EM initial=ac;", "VU Em Data=USER.X"},
      {"emInitialCc", "VU data=x; EM initial=cc converge=0.5;",
       "VU Em EmInitialCc Data=USER.X EmConverge=0.5"},
      {"mnarModel", "VU data=x; MNAR model(a b / modelobs=ccmv(k=2) modelobs=ncmv);",
       "VU Mnar Data=USER.X | MODEL Model Ccmv Ncmv ModelVariables=[a b] CcmvK=2"},
      {"mnarModelobsValues", "VU data=x; MNAR model(a / modelobs=(g='x' b 1 .));",
       "VU Mnar Data=USER.X | MODEL Model ModelVariables=[a] ModelObsVariable=[g] "
       "ModelObsValues=v[x,b,1,.]"},
      {"mnarAdjust",
       "VU data=x; MNAR adjust(y(event='1') / shift=-2 sigma=0.5 scale=1.5 "
       "adjustobs=(g='x') parms(shift=sv scale=sc)=p);",
       "VU Mnar Data=USER.X | ADJUST Adjust ParmsShift ParmsScale Event='1' AdjustVariable=[y] "
       "AdjustObsVariable=[g] AdjustObsValues=v[x] Shift=-2 Sigma=0.5 "
       "Scale=1.5 Parms=USER.P ParmsShift=n[sv] ParmsScale=n[sc]"},
      {"mnarDelta", "VU data=x; MNAR adjust(y / delta=3);",
       "VU Mnar Data=USER.X | ADJUST Adjust AdjustVariable=[y] Shift=3"},
  });
}

TEST(Parse, FcsAndMonotone) {
  // Method keywords become node keywords cut to 8 characters (REGPREDM, REGRESSI, PROPENSI); "y =
  // a b" gives e{2}; ORDER=FREQ stores 3 and DESC sets Descending; MCMC's and FCS's NBITER=,
  // OUTITER= and PLOTS keep separate slots.
  check_cases({
      {"fcsRegAlone", "VU data=x; FCS REG;", "VU Fcs Data=USER.X | REG Reg"},
      {"fcsSpecifications",
       "VU data=x; FCS nbiter=5 reg(y = a b / details) logistic(g = a / order=freq desc "
       "link=glogit);",
       "VU Fcs Data=USER.X FcsNbiter=5 | REG Reg Effects Details Variables=[y] Effects=e{2} | "
       "LOGISTIC Logistic Descending Effects Link GeneralizedLink "
       "Variables=[g] Effects=e{1} Order=3"},
      {"fcsEffectForms", "VU data=x; FCS reg(y = a*b c(g) a|b|c@2 x1-x3 x: _numeric_);",
       "VU Fcs Data=USER.X | REG Reg Effects Variables=[y] Effects=e{7}"},
      {"fcsPlotsAndOutiter",
       "VU data=x; FCS plots(log)=trace(mean(a b) std(c)) outiter(mean(a) std)=oi;",
       "VU Fcs FcsOutiterMean FcsOutiterStd FcsPlots FcsPlotsLog FcsTrace FcsTraceMean FcsTraceStd "
       "FcsOutiter=USER.OI(out) Data=USER.X FcsTraceMean=[a b] FcsTraceStd=[c] "
       "FcsOutiterMean=[a]"},
      // The two statements' NBITER=, OUTITER= and PLOTS land in slots and flags of their own.
      {"mcmcAndFcsOptionsApart",
       "VU data=x; MCMC nbiter=500 outiter=mo plots=trace; FCS nbiter=3 outiter=fo plots;",
       "VU Mcmc Fcs FcsPlots Plots PlotsRequest Trace FcsOutiter=USER.FO(out) Data=USER.X "
       "Outiter=USER.MO(out) Nbiter=500 FcsNbiter=3"},
      {"likelihoodAugment",
       "VU data=x; FCS logistic(g / likelihood=augment(weight=nparm(mult=0.5)) pcov=fixed);",
       "VU Fcs Data=USER.X | LOGISTIC Logistic Pcov PcovFixed Likelihood Augment Variables=[g] "
       "AugmentMult=0.5"},
      {"likelihoodWeight", "VU data=x; FCS logistic(g / l=augment(weight=2) l=noaugment);",
       "VU Fcs Data=USER.X | LOGISTIC Logistic Likelihood Augment Variables=[g] AugmentWeight=2"},
      {"discrimOptions",
       "VU data=x; FCS discrim(g / classeffects=include prior=jeffreys=0.5 pcov=posterior);",
       "VU Fcs Data=USER.X | DISCRIM Discrim Prior PriorJeffreys Pcov PcovPosterior ClassEffects "
       "ClassEffectsInclude Variables=[g] Jeffreys=0.5"},
      {"priorRidgeWithoutValueInASpecification", "VU data=x; FCS discrim(g / prior=ridge);",
       "VU Fcs Data=USER.X | DISCRIM Discrim Prior PriorRidge Variables=[g]"},
      {"priorProportional", "VU data=x; FCS discrim(g / priors=proportional k=3);",
       "VU Fcs Data=USER.X | DISCRIM Discrim Prior PriorProportional Variables=[g] K=3"},
      {"regpmmAliases", "VU data=x; FCS regpredmeanmatch(y / k=5) regression(a);",
       "VU Fcs Data=USER.X | REGPREDM RegPmm Variables=[y] K=5 | REGRESSI Reg Variables=[a]"},
      {"monotone",
       "VU data=x; MONOTONE method=propensity(ngroups=3) reg(y) propensity(a / ngroups=4);",
       "VU Monotone MonotonePropensity MonotoneMethod Data=USER.X Ngroups=3 | REG Reg "
       "Variables=[y] | PROPENSI Propensity Variables=[a] Ngroups=4"},
      {"monotoneMethodReg", "VU data=x; MONOTONE method=reg;",
       "VU Monotone MonotoneMethod Data=USER.X"},
      {"monotoneSlashNgroups", "VU data=x; MONOTONE method=propensity / ngroups=7;",
       "VU Monotone MonotonePropensity MonotoneMethod Data=USER.X Ngroups=7"},
  });
}

TEST(Parse, Mcmc) {
  // COV lists keep their tokens as written ("a * b c"), and GOUT= splits into a library part,
  // marked "(lib)", and a catalog part; a one-level GOUT= leaves the library part absent.
  check_cases({
      {"options",
       "VU data=x; MCMC impute=monotone chain=multiple nbiter=10 niter=5 displayinit "
       "initial=em(maxiter=5 bootstrap=0.5) wlf prior=ridge=0.1 start=dist inest=x outest=e "
       "outiter(mean cov lr lr_post wlf std)=it;",
       "VU Mcmc OutiterMean InitialEm OutiterLr OutiterWlf PriorRidge StartDist Bootstrap "
       "BootstrapValue Wlf OutiterCov OutiterLrPost OutiterStd ImputeMonotone DisplayInit "
       "ChainMultiple Data=USER.X Inest=USER.X "
       "Outest=USER.E(out) Outiter=USER.IT(out) Nbiter=10 Niter=5 Ridge=0.1 Bootstrap=0.5 "
       "InitialEmMaxIter=5"},
      {"initialInput", "VU data=x; MCMC initial=input=x prior=input=x chains=single;",
       "VU Mcmc InitialInput PriorInput ChainSingle Data=USER.X InitialInput=USER.X "
       "PriorInput=USER.X"},
      {"priorJeffrey", "VU data=x; MCMC prior=jeffrey impute=full start=value;",
       "VU Mcmc PriorJeffreys StartValue Data=USER.X"},
      {"plots", "VU data=x; MCMC plots(log)=(trace(mean(a) cov(a*b c)) acf(nlag=5 wlf) all none);",
       "VU Mcmc Plots PlotsLog PlotsRequest Trace Acf PlotsAll PlotsNone TraceMean "
       "TraceCov AcfWlf Data=USER.X AcfNlag=5 TraceMean=[a] TraceCov=t[a * b c]"},
      {"plotsSingleRequest", "VU data=x; MCMC plot=acf(mean(a) cov(b)) nbiter=3;",
       "VU Mcmc Plots PlotsRequest Acf AcfMean AcfCov Data=USER.X Nbiter=3 "
       "AcfMean=[a] AcfCov=t[b]"},
      {"plotsWithoutRequest", "VU data=x; MCMC plots;", "VU Mcmc Plots Data=USER.X"},
      {"timeplot",
       "VU data=x; MCMC timeplot(wlf mean(a) cov(a*b) / symbol=star csymbol=red title='T' "
       "name=tp hsymbol=2 lconnect=1 log);",
       "VU Mcmc Timeplot TimeplotLog TimeplotWlf TimeplotMean TimeplotCov Data=USER.X "
       "TimeplotMean=[a] TimeplotName='tp' TimeplotCov=t[a * b] TimeplotTitle='T' "
       "TimeplotSymbol=STAR "
       "TimeplotCsymbol='red' TimeplotHsymbol=2 TimeplotLconnect=1"},
      {"acfplot", "VU data=x; MCMC acfplot(cov(a) / nlag=4 name='long name' wneedles=0);",
       "VU Mcmc Acfplot AcfplotCov Data=USER.X AcfplotName='long name' AcfplotCov=t[a] "
       "AcfplotNlag=4 AcfplotWneedles=0"},
      {"gout", "VU data=x; MCMC gout=lib.cat;",
       "VU Mcmc Data=USER.X GoutLibrary=lib(lib) GoutCatalog=cat"},
      {"goutOneLevel", "VU data=x; MCMC gout=cat;",
       "VU Mcmc Data=USER.X GoutLibrary=- GoutCatalog=cat"},
  });
}

TEST(Parse, DataSetNames) {
  // One-level names resolve into USER, and a name literal 'x'n resolves as x does.
  check_cases({
      {"twoLevel", "VU data=lib.other;", "VU Data=LIB.OTHER"},
      {"nameLiteral", "VU data='x'n;", "VU Data=USER.X"},
      {"withOptions", "VU data=x out=o(type=est label='Imputed data');",
       "VU Data=USER.X Out=USER.O(out)"},
  });
  ParseFixture f;
  const ParseResult r = f.parse("VU data=x out=o(type=est label='Imputed data');");
  // Handle 2 is OUT=, the second data set opened; its TYPE= comes back in upper case while LABEL=
  // keeps its case.
  const MemoryDataSource::Opened* pOut = f.source().opened(2);
  ASSERT_NE(pOut, nullptr);
  EXPECT_EQ(pOut->options.zType.value_or(""), "EST");
  EXPECT_EQ(pOut->options.zLabel.value_or(""), "Imputed data");
}

TEST(Parse, DefaultInputIsTheLastDataSetWritten) {
  {
    ParseFixture f;
    f.source().set_last_written("USER.X");
    // With no DATA=, the last data set written becomes the input, and VAR names resolve against
    // it.
    const ParseResult r = f.parse("VU nimpute=2; VAR a;");
    EXPECT_EQ(r.dump, "VU Var=[a] Data=USER.X Nimpute=2");
  }
  {
    ParseFixture f;
    const ParseResult r = f.parse("VU nimpute=2; VAR a;");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.dump, "VU Var=[] Nimpute=2")
        << "without one the DATA= slot stays empty for set-up to report, and names stay unresolved";
  }
}

// Errors: the status stays 2000 and the log says what was wrong.
TEST(Parse, ErrorsLeaveStatus2000WithTheirMessage) {
  struct ErrorCase {
    const char* zName;
    std::string zText;
    const char* zLogHas;
  };
  // Each case needs status 2000 and its fragment in the log; the two frobnicate cases check
  // different parts of one message.
  const ErrorCase kCases[] = {
      {"namelenBelowRange", "VU data=x namelen=10;",
       "The value 10 of NAMELEN= is out of range: it must be from 20 to 200."},
      {"singularAboveRange", "VU data=x singular=2;", "SINGULAR= is out of range"},
      {"nimputeNegative", "VU data=x nimpute=-1;", "must be at least 0"},
      {"rOutsideRange", "VU data=x; EM initial=ac(r=2);", "R= is out of range"},
      {"ridgeWithoutValueInMcmc", "VU data=x; MCMC prior=ridge;", "Syntax error at line 1"},
      {"missingEquals", "VU data=x nimpute 5;", "expected ="},
      {"unknownOption", "VU data=x frobnicate=1;", "found \"frobnicate\""},
      // The keywords of the terminals after the token classes are listed among those expected.
      {"unknownOptionListsEveryOption", "VU data=x frobnicate=1;",
       "expected ;, IMPUTATIONS, GROUPS, STREAMS, (, ALPHA, DATA,"},
      {"badDataSetName", "VU data='a b'n;", "is not a valid data set name"},
      {"badDataSetOption", "VU data=x(where=a);", "is not a valid data set option"},
      {"unknownVariable", "VU data=x; VAR a zz;", "Variable zz is not in the data set USER.X."},
      {"badNumberedRange", "VU data=x; VAR x1-x5;", "The variable range x1 to x5 is not valid"},
      {"noPrefixMatch", "VU data=x; VAR q:;", "No variable of the data set USER.X matches q."},
      {"titleTooLong",
       "VU data=x; MCMC timeplot(/ title='12345678901234567890123456789012345678901');",
       "is longer than 40 characters"},
      {"symbolTooLong", "VU data=x; MCMC timeplot(/ symbol=diamonds9);",
       "is longer than 8 characters"},
      {"valueTooLong", "VU data=x; MNAR model(a / modelobs=(g='12345678901234567'));",
       "is longer than 16 characters"},
      {"zeroIncrement", "VU data=x round=1 to 3 by 0;", "increment of a number list range is zero"},
      {"hugeRange", "VU data=x round=1 to 1e9;", "gives more than 100000 values"},
      {"nameTooLong", "VU data=x; VAR abcdefghijabcdefghijabcdefghijabc;",
       "the name is longer than 32 characters"},
      {"unterminatedString", "VU data=x out='abc;", "unterminated quoted string"},
      {"badDate", "VU data=x mu0='31FEB2020'd;", "invalid date, time or datetime literal"},
      {"numberTooLarge", "VU data=x singular=1e400;", "the number is too large"},
      {"secondVuStatement", "VU data=x nimpute=3; VU nimpute=7 noprint;",
       "line 1, column 22: the VU statement is the first statement of the step"},
      {"dataSetOptionWithoutValue", "VU data=x(type);", "\"type\" is not a valid data set option"},
      {"dataSetOptionValuePlace", "VU data=x(type=3);",
       "column 16: \"3\" is not a valid data set option"},
      {"eventTooLong",
       "VU data=x; MNAR adjust(y(event='" + std::string(257, 'e') + "') / shift=1);",
       "is longer than 256 characters"},
      {"plotNameTooLong", "VU data=x; MCMC timeplot(/ name='" + std::string(257, 'n') + "');",
       "is longer than 256 characters"},
      // R's dotted names are name literals here; the error says how to write one. Before, it
      // said "found "Solar.R"; expected ;, a name, a name literal, ...".
      {"dottedNameInVar", "VU data=x; VAR a Solar.R;",
       "Syntax error at line 1, column 18: \"Solar.R\" is not a name (a name has no dot); a "
       "variable name with a dot is written as a name literal: 'Solar.R'n."},
      {"dottedNameWithDigits", "VU data=x; CLASS x.1;", "as a name literal: 'x.1'n."},
      {"twoDots", "VU data=x; BY Ozone.ppb.x;", "as a name literal: 'Ozone.ppb.x'n."},
      {"dottedNameInEffects", "VU data=x; FCS reg(a = b.c d);", "as a name literal: 'b.c'n."},
      {"dottedNameInMnar", "VU data=x; MNAR adjust(a.b / shift=1);", "as a name literal: 'a.b'n."},
      {"dottedNameInTransform", "VU data=x; TRANSFORM log(y.log);", "as a name literal: 'y.log'n."},
  };
  for (const ErrorCase& c : kCases) {
    SCOPED_TRACE(c.zName);
    ParseFixture f;
    const ParseResult r = f.parse(c.zText);
    // Range errors, unknown names and lexical errors all leave the syntax status 2000, not a
    // status of their own.
    EXPECT_EQ(r.status, 2000);
    EXPECT_NE(r.log.find(c.zLogHas), std::string::npos) << r.log;
  }
}

// Regression: a data set that cannot be opened or created ended the run as a syntax error
// (2000). It is an error in the statements' data (1008), unless a syntax error comes with it.
TEST(Parse, DataSetErrorsLeaveStatus1008) {
  struct StatusCase {
    const char* zName;
    const char* zText;
    int status;
    const char* zLogHas;
  };
  // 1008 holds only when no syntax error comes with it; a syntax error gives 2000 whether it comes
  // before or after the missing data set in the text.
  const StatusCase kCases[] = {
      {"missingInput", "VU data=nope;", 1008, "The data set USER.NOPE does not exist."},
      {"missingInputThenSyntax", "VU data=nope nimpute 5;", 2000, "USER.NOPE does not exist."},
      {"syntaxThenMissingInput", "VU nimpute 5 data=nope;", 2000, "expected ="},
  };
  for (const StatusCase& c : kCases) {
    SCOPED_TRACE(c.zName);
    ParseFixture f;
    const ParseResult r = f.parse(c.zText);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.log.find(c.zLogHas), std::string::npos) << r.log;
  }
}

TEST(Parse, RepairReportsOneErrorAndParsesOn) {
  ParseFixture f;
  // The "=" missing after nimpute is repaired, so seed=3 and VAR are still parsed and one ERROR
  // line is logged.
  const ParseResult r = f.parse("VU data=x nimpute 5 seed=3; VAR a b;");
  EXPECT_EQ(r.status, 2000);
  size_t nError = 0;
  // Counts every occurrence of "ERROR" in the log, not only at line starts.
  for (size_t i = r.log.find("ERROR"); i != std::string::npos; i = r.log.find("ERROR", i + 1)) {
    ++nError;
  }
  EXPECT_EQ(nError, 1u) << r.log;
}

// The statement routines: CLASS after MONOTONE or FCS, empty effect lists, and the count of
// method specifications with effects.
TEST(StatementChecks, EndTheRunWithTheirMessages) {
  struct CheckCase {
    const char* zName;
    const char* zText;
    std::optional<int> exitCode;
    const char* zLogHas;
  };
  // Through the checks, CLASS before MONOTONE passes; CLASS or CLASSES after MONOTONE or FCS ends
  // with 2000; an empty effect list ends with 3000. Two specifications with effects in one
  // statement pass, since acheck runs after each closes and sees one new at a time.
  const CheckCase kCases[] = {
      {"classBeforeMonotone", "VU data=x; CLASS g; MONOTONE;", std::nullopt, ""},
      {"classAfterFcs", "VU data=x; FCS; CLASS g;", 2000, "must come before the first MONOTONE"},
      {"classesAfterMonotone", "VU data=x; MONOTONE; CLASSES g;", 2000,
       "must come before the first MONOTONE"},
      {"emptyEffectList", "VU data=x; FCS reg(y = );", 3000, "must name at least one effect"},
      {"twoSpecificationsWithEffects", "VU data=x; FCS reg(a = y) logistic(g = y b);", std::nullopt,
       ""},
      {"specificationsAcrossStatements", "VU data=x; FCS reg(a = y); MONOTONE reg(b = y);",
       std::nullopt, ""},
      {"syntaxError", "VU data=x; FCS nbiter=;", 2000, "Syntax error"},
      {"rangeError", "VU data=x namelen=10;", 2000, "out of range"},
  };
  for (const CheckCase& c : kCases) {
    SCOPED_TRACE(c.zName);
    ParseFixture f;
    // true runs parse_statements, so bcheck and acheck take part.
    const ParseResult r = f.parse(c.zText, true);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.log;
    EXPECT_NE(r.log.find(c.zLogHas), std::string::npos) << r.log;
  }
}

// Two new specifications with effects closed at one check: only an engine that checks once per
// statement can produce it, so the end routine is called directly on such a node list.
TEST(StatementChecks, TwoNewSpecificationsAtOneCheckLog220) {
  vutest::HostFixture host;
  const auto exitCode = host.in_step([&] {
    frame::xinit();
    auto* pInstance =
        static_cast<host::ProcInstance*>(host.session().image().context()->pProcInstance);
    // The slot arrays have the sizes of the head node (80) and of an FCS method specification
    // (50).
    host::OptionSlot aFirstSlot[80] = {};
    host::OptionSlot aSlotA[50] = {};
    host::OptionSlot aSlotB[50] = {};
    host::StatementNode first{};
    host::StatementNode a{};
    host::StatementNode b{};
    std::memcpy(first.aKeyword, "VU      ", 8);
    std::memcpy(a.aKeyword, "REG     ", 8);
    std::memcpy(b.aKeyword, "LOGISTIC", 8);
    first.aSlot = aFirstSlot;
    a.aSlot = aSlotA;
    b.aSlot = aSlotB;
    first.nSlot = 80;
    a.nSlot = b.nSlot = 50;
    for (host::StatementNode* p : {&a, &b}) {
      host::set_node_flag(*p, frame::grammar::Flag(frame::grammar::MethodFlag::kEffects).n);
      host::OptionSlot& effects =
          p->aSlot[frame::grammar::Slot(frame::grammar::MethodSlot::kEffects).k];
      // bGiven holds the list kind, and nCount 1 makes each effect list non-empty, so only the
      // count rule can fail.
      effects.bGiven = static_cast<uint8_t>(host::ListKind::kEffects);
      effects.value.nCount = 1;
    }
    first.pNext = &a;
    a.pNext = &b;
    // No earlier acceptance: k starts at 0, reaches 1 at a and 2 at b, and 2 > 1 logs 220.
    int64_t runState = 0;
    pInstance->firstNode = &first;
    // b is a method specification, so acheck does not return before walking the list.
    pInstance->lastNode = &b;
    pInstance->runState = &runState;
    frame::acheck();
  });
  EXPECT_EQ(exitCode, 3000);
  EXPECT_NE(host.log().find("More than one new method specification"), std::string::npos);
}

TEST(StatementChecks, CountsAcceptedSpecifications) {
  struct CountCase {
    const char* zText;
    int32_t nAccepted;
  };
  // reg(c) has no "=", so it is not counted: the first two texts give 2, and specifications
  // without effects give 0.
  const CountCase kCases[] = {
      {"VU data=x; FCS reg(a = y) logistic(g = y b) reg(c);", 2},
      {"VU data=x; FCS reg(a = y); MONOTONE reg(b = y) reg(c);", 2},
      {"VU data=x; FCS reg(a) reg(b);", 0},
  };
  for (const CountCase& c : kCases) {
    SCOPED_TRACE(c.zText);
    ParseFixture f;
    const ParseResult r = f.parse(c.zText, true);
    EXPECT_FALSE(r.exitCode.has_value()) << r.log;
    EXPECT_EQ(f.accepted_specifications(), c.nAccepted);
  }
}

// Each node has the slots its statement syntax gives: 80 for the first node, 20 for a TRANSFORM
// item, 40 for an MNAR item, 50 for an FCS and 20 for a MONOTONE method specification.
TEST(Parse, NodesHaveTheSlotCountsOfTheirStatements) {
  ParseFixture f;
  const ParseResult r = f.parse(
      "VU data=x; TRANSFORM log(a); MNAR model(a / modelobs=ccmv) adjust(y / shift=1); "
      "FCS reg(y); MONOTONE reg(y);");
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.dump,
            "VU Monotone Fcs Mnar Data=USER.X | LOG Log Variables=[a] | MODEL Model Ccmv "
            "ModelVariables=[a] | ADJUST Adjust "
            "AdjustVariable=[y] Shift=1 | REG Reg Variables=[y] | REG Reg Variables=[y]");
  // The same REG keyword gets 50 slots under FCS and 20 under MONOTONE; the two MNAR items get 40
  // each.
  EXPECT_EQ(r.aSlotCount, (std::vector<int>{80, 20, 40, 40, 50, 20}));
}

TEST(NameLists, EngineBuildsMultiBlockNameLists) {
  // 60 PARMS names of 20 characters overflow the engine's 512-byte blocks.
  std::string zText = "VU data=x; MNAR adjust(y / parms(";
  // The suffix i % 10 makes names repeat; the checks look for a "…s9,…s0" join across a wrap and
  // for the last name, "…s9", before "]".
  for (int i = 0; i < 60; ++i) zText += "shift=abcdefghijklmnopqrs" + std::to_string(i % 10) + " ";
  zText += ")=p);";
  ParseFixture f;
  const ParseResult r = f.parse(zText);
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.dump.find("abcdefghijklmnopqrs9,abcdefghijklmnopqrs0"), std::string::npos);
  EXPECT_NE(r.dump.find("abcdefghijklmnopqrs9]"), std::string::npos);
}

TEST(Traces, DebugSynAndSemPrintTheTraces) {
  ParseFixture f;
  // SYN and SEM together give trace level 3; the quiet fixture, with no DEBUG, must log no SYN
  // line.
  f.host().session().set_option("DEBUG", "SYN,SEM");
  const ParseResult r = f.parse("VU data=x nimpute=3;");
  EXPECT_NE(r.log.find("SYN: match NIMPUTE \"nimpute\""), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("SEM: action"), std::string::npos) << r.log;
  ParseFixture quiet;
  EXPECT_EQ(quiet.parse("VU data=x nimpute=3;").log.find("SYN:"), std::string::npos);
}

}  // namespace

namespace {

// Every alternative form ("$" in the vocabulary) gives the parse result of its main form; only
// the method keywords keep their own 8 characters as node keyword.
TEST(Parse, AlternativeFormsBehaveLikeTheirMainForm) {
  struct Pair {
    const char* zAlternative;
    const char* zMain;
  };
  const Pair kPairs[] = {
      {"VU data=x; MCMC chains=multiple;", "VU data=x; MCMC chain=multiple;"},
      {"VU data=x; CLASSES g;", "VU data=x; CLASS g;"},
      {"VU data=x; FCS reg(y / detail);", "VU data=x; FCS reg(y / details);"},
      {"VU data=x; FCS discrim(g / prior=jeffrey=0.5);",
       "VU data=x; FCS discrim(g / prior=jeffreys=0.5);"},
      {"VU data=x; MCMC prior=jeffrey;", "VU data=x; MCMC prior=jeffreys;"},
      {"VU data=x; FCS logistic(g / l=augment(weight=nparms(mult=0.5)));",
       "VU data=x; FCS logistic(g / l=augment(weight=nparm(mult=0.5)));"},
      {"VU data=x; MCMC plot=trace;", "VU data=x; MCMC plots=trace;"},
      {"VU data=x; FCS plot=trace;", "VU data=x; FCS plots=trace;"},
      {"VU data=x; FCS discrim(g / priors=equal);", "VU data=x; FCS discrim(g / prior=equal);"},
      {"VU data=x; MCMC priors=ridge=1;", "VU data=x; MCMC prior=ridge=1;"},
      {"VU data=x theta0=1 2;", "VU data=x mu0=1 2;"},
      {"VU data=x; TRAN log(a);", "VU data=x; TRANSFORM log(a);"},
      {"VU data=x; TRANS log(a);", "VU data=x; TRANSFORM log(a);"},
      {"VU data=x; VARIABLE a b;", "VU data=x; VAR a b;"},
      {"VU data=x; VARIABLES a b;", "VU data=x; VAR a b;"},
      {"VU data=x; VARS a b;", "VU data=x; VAR a b;"},
  };
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.zAlternative);
    // One host session at a time: the module keeps the anchor of the session made last.
    const ParseResult a = ParseFixture().parse(p.zAlternative);
    const ParseResult m = ParseFixture().parse(p.zMain);
    EXPECT_EQ(a.status, 0) << a.log;
    EXPECT_EQ(a.dump, m.dump);
  }
  ParseFixture f;
  // Node keywords keep the first 8 characters of the alias as written, while the flags (Reg,
  // RegPmm) follow the main form.
  EXPECT_EQ(f.parse("VU data=x; MONOTONE regression(y) regpredmeanmatch(a);").dump,
            "VU Monotone Data=USER.X | REGRESSI Reg Variables=[y] | REGPREDM RegPmm Variables=[a]");
}

// Each range check at its bounds passes and just beyond fails (the ranges of the statement
// syntax; values are written as the user would).
TEST(Parse, RangeChecksAtTheirBounds) {
  struct Range {
    const char* zBefore;  // statement text up to the value
    const char* zAfter;   // text after the value
    std::vector<const char*> aPass;
    std::vector<const char*> aFail;
  };
  // Values in aPass must leave status 0; values in aFail must give 2000 with "is out of range", so
  // the bound itself is checked on both sides.
  const std::vector<Range> kRanges = {
      {"VU data=x nimpute=", ";", {"0", "1000"}, {"-1"}},
      {"VU data=x nimpute=pctmissing(min=", ");", {"2", "100"}, {"1", "101"}},
      {"VU data=x nimpute=pctmissing(max=", ");", {"2", "100"}, {"1", "101"}},
      {"VU data=x singular=", ";", {"0", "1"}, {"-0.1", "1.5"}},
      {"VU data=x alpha=", ";", {"0", "1"}, {"-1", "2"}},
      {"VU data=x minmaxiter=", ";", {"1"}, {"0"}},
      {"VU data=x namelen=", ";", {"20", "200"}, {"19", "201", "10"}},
      {"VU data=x; EM maxiter=", ";", {"0"}, {"-1"}},
      {"VU data=x; EM converge=", ";", {"0", "1"}, {"1.01"}},
      {"VU data=x; EM initial=ac(r=", ");", {"-1", "1"}, {"-1.01", "2"}},
      {"VU data=x; MNAR model(a / modelobs=ccmv(k=", "));", {"1"}, {"0"}},
      {"VU data=x; MNAR model(a / modelobs=ncmv(k=", "));", {"1"}, {"0"}},
      {"VU data=x; MNAR adjust(y / sigma=", ");", {"0"}, {"-1"}},
      {"VU data=x; MNAR adjust(y / scale=", ");", {"0"}, {"-0.5"}},
      {"VU data=x; FCS nbiter=", ";", {"0"}, {"-1"}},
      {"VU data=x; FCS regpmm(y / k=", ");", {"1"}, {"0"}},
      {"VU data=x; FCS logistic(g / l=augment(weight=nparm(mult=", ")));", {"0", "1"}, {"2"}},
      {"VU data=x; FCS logistic(g / l=augment(weight=", "));", {"0"}, {"-1"}},
      {"VU data=x; FCS discrim(g / prior=jeffreys=", ");", {"0", "1"}, {"1.5"}},
      {"VU data=x; FCS discrim(g / prior=ridge=", ");", {"0"}, {"-1"}},
      {"VU data=x; MONOTONE method=propensity(ngroups=", ");", {"1", "50"}, {"0", "51"}},
      {"VU data=x; MONOTONE propensity(a / ngroups=", ");", {"1", "20"}, {"0", "21"}},
      {"VU data=x; MCMC nbiter=", ";", {"0"}, {"-1"}},
      {"VU data=x; MCMC niter=", ";", {"0"}, {"-1"}},
      {"VU data=x; MCMC initial=em(maxiter=", ");", {"1"}, {"0"}},
      {"VU data=x; MCMC initial=em(converge=", ");", {"0", "1"}, {"2"}},
      {"VU data=x; MCMC initial=em(bootstrap=", ");", {"0", "5"}, {"-1"}},
      {"VU data=x; MCMC prior=ridge=", ";", {"0"}, {"-1"}},
      {"VU data=x; MCMC timeplot(/ hsymbol=", ");", {"0"}, {"-1"}},
      {"VU data=x; MCMC timeplot(/ lconnect=", ");", {"0"}, {"-1"}},
      {"VU data=x; MCMC timeplot(/ wconnect=", ");", {"0"}, {"-1"}},
      {"VU data=x; MCMC acfplot(/ nlag=", ");", {"1"}, {"0"}},
      {"VU data=x; MCMC acfplot(/ hsymbol=", ");", {"0"}, {"-1"}},
      {"VU data=x; MCMC acfplot(/ lref=", ");", {"0"}, {"-1"}},
      {"VU data=x; MCMC acfplot(/ wref=", ");", {"0"}, {"-1"}},
      {"VU data=x; MCMC acfplot(/ lconf=", ");", {"0"}, {"-1"}},
      {"VU data=x; MCMC acfplot(/ wconf=", ");", {"0"}, {"-1"}},
      {"VU data=x; MCMC acfplot(/ wneedles=", ");", {"0"}, {"-1"}},
      {"VU data=x; MCMC plots=acf(nlag=", ");", {"1"}, {"0"}},
  };
  for (const Range& r : kRanges) {
    for (const char* zValue : r.aPass) {
      const std::string zText = std::string(r.zBefore) + zValue + r.zAfter;
      SCOPED_TRACE(zText);
      ParseFixture f;
      const ParseResult result = f.parse(zText);
      EXPECT_EQ(result.status, 0) << result.log;
    }
    for (const char* zValue : r.aFail) {
      const std::string zText = std::string(r.zBefore) + zValue + r.zAfter;
      SCOPED_TRACE(zText);
      ParseFixture f;
      const ParseResult result = f.parse(zText);
      EXPECT_EQ(result.status, 2000);
      EXPECT_NE(result.log.find("is out of range"), std::string::npos) << result.log;
    }
  }
}

}  // namespace

namespace {

// bcheck starts the effect parser of each MONOTONE or FCS statement with NAMELEN= (or 20): the
// state's first field is the effect-name length.
TEST(StatementChecks, EffectParserStartsWithNamelen) {
  struct NameCase {
    const char* zText;
    int nameLength;
  };
  const NameCase kCases[] = {{"VU data=x namelen=40; FCS;", 40},
                             {"VU data=x; MONOTONE;", 20},
                             {"VU data=x namelen=33; MONOTONE; FCS;", 33}};
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.zText);
    vutest::HostFixture host;
    rt::parse::MemoryDataSource source;
    source.add("USER.X", kX);
    rt::parse::DataSource* pPrevious = rt::parse::set_data_source(&source);
    int nameLength = -1;
    host.expect_step(
        [&] {
          frame::xinit();
          auto* pInstance =
              static_cast<host::ProcInstance*>(host.session().image().context()->pProcInstance);
          // A zero run state, as parse_statements requires of its first 32 bits.
          int64_t runState = 0;
          frame::parse_statements(&runState);
          ASSERT_NE(pInstance->effectParse, nullptr);
          // The first 4 bytes of the effect-parse state hold the name length bcheck passed on.
          std::memcpy(&nameLength, pInstance->effectParse, sizeof nameLength);
        },
        c.zText);
    // The global data source is restored after the step, before the comparison.
    rt::parse::set_data_source(pPrevious);
    EXPECT_EQ(nameLength, c.nameLength);
  }
}

TEST(ParserControl, HoldsTheTablesAndItsSizes) {
  vutest::HostFixture host;
  host.expect_step([&] {
    host::ParserControl* pControl = frame::vupg();
    ASSERT_NE(pControl, nullptr);
    const frame::grammar::GrammarTables& t = frame::grammar::grammar_tables();
    EXPECT_EQ(pControl->version, 1);
    // These are compared with fixed numbers, so a grammar change in terminal counts must update
    // them here.
    EXPECT_EQ(pControl->firstNonterminal, 200);
    EXPECT_EQ(pControl->nTerminal, 199);
    EXPECT_EQ(pControl->nParseList, static_cast<int>(t.prslst.size()));
    EXPECT_EQ(pControl->prslst, t.prslst.data());
    EXPECT_EQ(pControl->instbl, t.instbl.data());
    EXPECT_EQ(pControl->infiniteCost, 127);
    EXPECT_EQ(pControl->maxInsertCost, t.maxInsertCost);
    EXPECT_EQ(pControl->nInsertList, static_cast<int>(t.instbl.size()));
    EXPECT_EQ(pControl->nTokenClass, 19);
    // These stay null until the first xsparse installs its defaults.
    EXPECT_EQ(pControl->tokenizer, nullptr) << "installed by the first parse";
    EXPECT_EQ(pControl->tokenAnchor, nullptr);
  });
}

TEST(ParserControl, NoMemoryEndsTheRunWith1016) {
  vutest::HostFixture host;
  const auto exitCode = host.in_step([&] {
    // Arms the allocation failure inside the step; the run then ends with 1016 from vupg's
    // allocation.
    rt::fail_allocation_after(1);
    frame::vupg();
  });
  // Disarmed after the step, so later tests allocate normally.
  rt::fail_allocation_after(0);
  EXPECT_EQ(exitCode, 1016);
}

}  // namespace

namespace {

// Repair by the tables' costs: inserting a missing "=" (10) is cheaper than deleting the number
// after it (50); a stray "=" or ")" costs 10 to delete, while inserting before it is impossible.
TEST(Parse, RepairChoosesTheCheaperEdit) {
  struct RepairCase {
    const char* zText;
    const char* zTrace;
  };
  // Each case names the repair the SYN trace must report: an insertion for the missing "=", and a
  // one-token deletion for a stray "=" or ")".
  const RepairCase kCases[] = {
      {"VU data=x nimpute 5 seed=3;", "SYN: repair: insert"},
      {"VU data=x nimpute= = 5;", "SYN: repair: delete 1 token(s)"},
      {"VU data=x ) seed=3;", "SYN: repair: delete 1 token(s)"},
  };
  for (const RepairCase& c : kCases) {
    SCOPED_TRACE(c.zText);
    ParseFixture f;
    f.host().session().set_option("DEBUG", "SYN");
    const ParseResult r = f.parse(c.zText);
    EXPECT_EQ(r.status, 2000);
    EXPECT_NE(r.log.find(c.zTrace), std::string::npos) << r.log;
  }
}

}  // namespace

namespace {

int refusing_vir2g(void*, void**, void*, void*) {
  // Any non-zero return is taken by install_entry as a failed conversion.
  return 1;
}

// A tokenizer or semantic-action entry the host cannot convert: message 129/54, exit code 1012.
TEST(ParserControl, UnconvertibleEntryEndsTheRunWith1012) {
  vutest::HostFixture host;
  host::ServiceRoutine* aKernel = host.session().image().anchor()->aVector[0];
  // The routine is saved and put back after the step, so later sessions get the original one.
  const host::ServiceRoutine saved = aKernel[76];
  aKernel[76] = reinterpret_cast<host::ServiceRoutine>(&refusing_vir2g);
  const auto exitCode = host.in_step([&] {
    frame::xinit();
    host::ParserControl* pControl = frame::vupg();
    // The conversion fails, so message 129/54 is logged and the run ends with 1012.
    frame::xsctok(pControl, reinterpret_cast<void*>(&refusing_vir2g));
  });
  aKernel[76] = saved;
  EXPECT_EQ(exitCode, 1012);
  EXPECT_NE(host.log().find("The parser entry routines could not be registered"), std::string::npos)
      << host.log();
}

}  // namespace

namespace {

// The remaining choices and device-graphics options, each with the flag or slot it stores.
TEST(Parse, RemainingChoicesAndPlotOptions) {
  // ORDER=DATA stores 1, FORMATTED 2 and INTERNAL 4 (FREQ, earlier, 3); LINK=LOGIT sets only Link
  // while MLOGIT adds GeneralizedLink; CLASSEFFECTS=EXCLUDE sets only ClassEffects; PRIOR=PROP
  // sets PriorProportional.
  check_cases({
      {"orderChoices",
       "VU data=x; FCS logistic(g / order=data) logistic(s / order=formatted) "
       "discrim(g / order=internal);",
       "VU Fcs Data=USER.X | LOGISTIC Logistic Variables=[g] Order=1 | LOGISTIC Logistic "
       "Variables=[s] Order=2 | DISCRIM Discrim "
       "Variables=[g] Order=4"},
      {"linkChoices", "VU data=x; FCS logistic(g / link=logit) logistic(s / link=mlogit);",
       "VU Fcs Data=USER.X | LOGISTIC Logistic Link Variables=[g] | LOGISTIC Logistic Link "
       "GeneralizedLink Variables=[s]"},
      {"descendingAndExclude",
       "VU data=x; FCS logistic(g / descending) discrim(s / classeffects=exclude prior=prop);",
       "VU Fcs Data=USER.X | LOGISTIC Logistic Descending Variables=[g] | DISCRIM Discrim Prior "
       "PriorProportional ClassEffects Variables=[s]"},
      {"initialEmOptions",
       "VU data=x; MCMC initial=em(itprint xconv=0.01) initial=em(bootstrap bootstrap=0.9);",
       "VU Mcmc InitialEm Bootstrap BootstrapValue InitialEmItprint Data=USER.X Bootstrap=0.9 "
       "InitialEmConverge=0.01"},
      {"timeplotOptions",
       "VU data=x; MCMC timeplot(mean(a) / cframe=white cconnect=blue wconnect=2 "
       "name='a name');",
       "VU Mcmc Timeplot TimeplotMean Data=USER.X TimeplotMean=[a] TimeplotName='a name' "
       "TimeplotCframe='white' TimeplotCconnect='blue' TimeplotWconnect=2"},
      {"acfplotOptions",
       "VU data=x; MCMC acfplot(wlf mean(b) / log title='ACF' cframe=c1 symbol=dot "
       "csymbol=c2 hsymbol=0.5 cref=c3 lref=2 wref=3 cconf=c4 lconf=5 wconf=6 cneedles=c5 "
       "wneedles=7);",
       "VU Mcmc Acfplot AcfplotLog AcfplotWlf AcfplotMean Data=USER.X AcfplotMean=[b] "
       "AcfplotTitle='ACF' AcfplotSymbol=DOT AcfplotCsymbol='c2' AcfplotHsymbol=0.5 "
       "AcfplotCref='c3' "
       "AcfplotLref=2 AcfplotWref=3 AcfplotCconf='c4' AcfplotLconf=5 AcfplotWconf=6 "
       "AcfplotCframe='c1' AcfplotCneedles='c5' AcfplotWneedles=7"},
  });
}

}  // namespace
