// The data-access callbacks on the records of a real BY group: the MONOTONE set-up is wrapped so
// that, once it has levelized the models, the test reads VUPSORT through vupxini and vupxnxt and
// asks vupxval, vupcval and vupeval for every letter, and maps variable numbers with vuplist. The
// expected values are the data set's own (the texts as written, the numbers standardised with the
// run's location and scale).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "frame/steps.h"
#include "frame/test_support_setup.h"
#include "levelize/levelize.h"
#include "record/observation_record.h"
#include "record/run_state.h"
#include "sequential/callbacks.h"
#include "sequential/methods.h"
#include "tests/support/host_fixture.h"

namespace {

// x, the CLASS variables c and d (character) and n and k (numeric), y and FREQ f (without a
// WEIGHT statement the analysis weight "w" is the FREQ value).
struct Row {
  double x;
  const char* c;
  const char* d;
  double n;
  double k;
  double f;
  double y;  // NaN: missing
};
const double kNa = std::nan("");
const Row kRows[] = {{1.5, "lo", "red", 1, 10, 1, 2.0},
                     {2.5, "hi", "blue", 2, 20, 2, 3.1},
                     {3.5, "lo", "green", 3, 10, 1, kNa},
                     {-0.5, "hi", "red", 1, 20, 3, 0.7}};
const char* kData =
    "x,c,d,n,k,f,y\n1.5,lo,red,1,10,1,2.0\n2.5,hi,blue,2,20,2,3.1\n"
    "3.5,lo,green,3,10,1,\n-0.5,hi,red,1,20,3,0.7\n";
const char* kProgram =
    "proc vu data=d nimpute=1 seed=3 noprint; class c d n k; freq f; "
    "var x c d n k y; monotone reg(y = x); run;";

std::function<void(record::RunState&)>* pProbe = nullptr;

int probe_moni(record::RunState& rs) {
  const int result = sequential::vupmoni(rs);
  if (result == 0 && pProbe != nullptr) (*pProbe)(rs);
  return result;
}

// Runs kProgram with `probe` called on the run state after the MONOTONE set-up.
void run_with_probe(std::function<void(record::RunState&)> probe) {
  setuptest::DataFolder folder;
  folder.write("d.csv", kData);
  vutest::HostFixture host(setuptest::library_at(folder));
  frame::DriverSteps steps = frame::default_driver_steps();
  steps.vupmoni = probe_moni;
  frame::ScopedDriverSteps scoped(steps);
  pProbe = &probe;
  const rt::ProgramOutcome outcome = host.program(kProgram);
  pProbe = nullptr;
  ASSERT_EQ(outcome.status, 0) << host.log();
}

int32_t position_of(const record::RunState& rs, const char* zName) {
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(p)];
    if (std::string(ref.zName, static_cast<size_t>(ref.nLen)) == zName) return p;
  }
  return -1;
}

// The text of n bytes up to the first '#' (the untouched part), without blanks around it.
std::string trimmed(const char* p, size_t n) {
  std::string z(p, n);
  z = z.substr(0, z.find('#'));
  const size_t first = z.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return z.substr(first, z.find_last_not_of(' ') - first + 1);
}

std::string number_text(double v) {
  char z[32];
  std::snprintf(z, sizeof z, "%g", v);
  return z;
}

// Out-areas of every letter, the texts pre-filled with '#' so that what a routine leaves alone
// shows.
struct Areas {
  static constexpr int kText = 300;
  double y = -1, w = -1, f = -1;
  double z[2] = {-1, -1}, u[2] = {-1, -1};
  char aRaw[2][kText];
  levelize::LevRawText b[2];
  char aText[4][kText];
  char* c[4];
  explicit Areas(int32_t nRawLength = kText) {
    std::memset(aRaw, '#', sizeof aRaw);
    std::memset(aText, '#', sizeof aText);
    for (int i = 0; i < 2; ++i) b[i] = {aRaw[i], nRawLength};
    for (int i = 0; i < 4; ++i) c[i] = aText[i];
  }
  int call(levelize::LevValuesFn fn, levelize::LevelizeInput& input) {
    void* aOut[] = {&y, &w, &f, z, u, b, c};
    return fn(&input, "ywfzubc", aOut);
  }
};

// The kept observation's row of kRows for the record in the buffer.
const Row& row_of(record::RunState& rs) {
  const auto* pHead =
      reinterpret_cast<const record::ObservationRecordHead*>(rs.rec.recordBuffer.data());
  return kRows[static_cast<size_t>(pHead->observationNumber)];
}

// The texts and numbers every record must show, per class index (c d n k) and per kind.
struct Expected {
  std::vector<std::string> aClassText;  // class order
  std::vector<std::string> aRaw;        // character order
  std::vector<double> aNum;             // numeric-class order
};
Expected expected_of(const Row& r) {
  return {{r.c, r.d, number_text(r.n), number_text(r.k)}, {r.c, r.d}, {r.n, r.k}};
}

// Every position may use every variable: nk = 2, nc = 4, nch = 2, nn = 2. The run's own maps and
// current position come back at the end of the probe.
struct FullCounts {
  record::RunState& rs;
  std::span<int32_t> savedCont, savedClass, savedChar, savedNum;
  int32_t savedPosition;
  std::vector<int32_t> aCont, aClass, aChar, aNum;
  explicit FullCounts(record::RunState& r)
      : rs(r),
        savedCont(r.methods.curContCount),
        savedClass(r.methods.curClassCount),
        savedChar(r.methods.curCharClassCount),
        savedNum(r.methods.curNumClassCount),
        savedPosition(r.fit.currentPosition) {
    const auto n = static_cast<size_t>(rs.vars.nVarAll);
    aCont.assign(n, 2);
    aClass.assign(n, 4);
    aChar.assign(n, 2);
    aNum.assign(n, 2);
    rs.methods.curContCount = aCont;
    rs.methods.curClassCount = aClass;
    rs.methods.curCharClassCount = aChar;
    rs.methods.curNumClassCount = aNum;
  }
  FullCounts(const FullCounts&) = delete;
  FullCounts& operator=(const FullCounts&) = delete;
  ~FullCounts() {
    rs.methods.curContCount = savedCont;
    rs.methods.curClassCount = savedClass;
    rs.methods.curCharClassCount = savedChar;
    rs.methods.curNumClassCount = savedNum;
    rs.fit.currentPosition = savedPosition;
  }
};

// The run's analysis layout that the expectations below rely on.
TEST(SequentialCallbacks, IndexesOfTheVariablesByKind) {
  run_with_probe([](record::RunState& rs) {
    struct Case {
      const char* zName;
      int32_t cont, cls, chr, num;
    };
    const Case kCases[] = {{"x", 0, -1, -1, -1}, {"c", -1, 0, 0, -1}, {"d", -1, 1, 1, -1},
                           {"n", -1, 2, -1, 0},  {"k", -1, 3, -1, 1}, {"y", 1, -1, -1, -1}};
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      const int32_t p = position_of(rs, c.zName);
      ASSERT_GE(p, 0);
      // vuplist maps the host variable number to each kind's index (-1 when not of that kind).
      int32_t aSlot[4] = {rs.vars.varNumbers[p], rs.vars.varNumbers[p], rs.vars.varNumbers[p],
                          rs.vars.varNumbers[p]};
      EXPECT_EQ(sequential::vuplist(rs, &aSlot[0], &aSlot[1], &aSlot[2], &aSlot[3]), 0);
      EXPECT_EQ(aSlot[0], c.cont);
      EXPECT_EQ(aSlot[1], c.num);
      EXPECT_EQ(aSlot[2], c.chr);
      EXPECT_EQ(aSlot[3], c.cls);
    }
    // A number no analysis position holds stays; an absent slot is passed over.
    int32_t unknown = 9999;
    EXPECT_EQ(sequential::vuplist(rs, nullptr, &unknown, nullptr, nullptr), 0);
    EXPECT_EQ(unknown, 9999);
  });
}

// vupxval: every letter of every record, the text areas blank-filled to the variable's width
// (raw length or formatted width) and left alone beyond it; "y" is the position's own value.
TEST(SequentialCallbacks, ValuesOfEveryRecord) {
  run_with_probe([](record::RunState& rs) {
    FullCounts counts(rs);
    const int32_t py = position_of(rs, "y");
    const int32_t px = position_of(rs, "x");
    levelize::LevelizeInput input{};
    sequential::install_callbacks(rs, input);
    rs.fit.currentPosition = py;
    EXPECT_EQ(sequential::vupxini(&input), 0);
    int nRecord = 0;
    while (sequential::vupxnxt(&input) == 1) {
      ++nRecord;
      const Row& r = row_of(rs);
      SCOPED_TRACE(r.x);
      const Expected e = expected_of(r);
      Areas a;
      EXPECT_EQ(a.call(sequential::vupxval, input), 1);
      auto standard = [&](int32_t p, double v) {
        const int32_t c = rs.vars.contIndex[p];
        return (v - rs.stats.stdLocation[c]) / rs.stats.stdScale[c];
      };
      if (std::isnan(r.y)) {
        EXPECT_TRUE(std::isnan(a.y));
      } else {
        EXPECT_NEAR(a.y, standard(py, r.y), 1e-12);
      }
      EXPECT_EQ(a.f, r.f);
      EXPECT_EQ(a.w, r.f);
      EXPECT_NEAR(a.z[0], standard(px, r.x), 1e-12);
      EXPECT_EQ(std::isnan(a.z[1]), std::isnan(r.y));
      EXPECT_EQ(a.u[0], r.n);
      EXPECT_EQ(a.u[1], r.k);
      for (int i = 0; i < 2; ++i) {
        const auto nRaw = static_cast<size_t>(rs.rec.charClassLengths[i]);
        EXPECT_EQ(trimmed(a.aRaw[i], nRaw), e.aRaw[i]);
        EXPECT_EQ(std::string(a.aRaw[i], nRaw).find('#'), std::string::npos);
        EXPECT_EQ(a.aRaw[i][nRaw], '#') << "past the raw length";
      }
      for (int k = 0; k < 4; ++k) {
        const auto nWidth = static_cast<size_t>(rs.rec.classFmtWidths[k]);
        EXPECT_EQ(trimmed(a.aText[k], nWidth), e.aClassText[k]) << k;
        EXPECT_EQ(a.aText[k][nWidth], '#') << k;
      }
    }
    EXPECT_EQ(nRecord, 4);
    // Past the last record next keeps answering 0.
    EXPECT_EQ(sequential::vupxnxt(&input), 0);
  });
}

// The request's letters: the out-areas follow the letters' order, a letter not in the table
// takes none, and a null out-area is not filled.
TEST(SequentialCallbacks, RequestLettersAndOutAreas) {
  run_with_probe([](record::RunState& rs) {
    FullCounts counts(rs);
    levelize::LevelizeInput input{};
    sequential::install_callbacks(rs, input);
    rs.fit.currentPosition = position_of(rs, "y");
    sequential::vupxini(&input);
    ASSERT_EQ(sequential::vupxnxt(&input), 1);
    const Row& r = row_of(rs);
    for (auto fn : {sequential::vupxval, sequential::vupcval, sequential::vupeval}) {
      double f = -1, w = -1, y = -1;  // y: the area of f when w's is absent
      void* aOut[] = {&f, &w};
      EXPECT_EQ(fn(&input, "fqw", aOut), 1);
      EXPECT_EQ(f, r.f);
      EXPECT_EQ(w, r.f);
      void* aNull[] = {nullptr, &y};
      EXPECT_EQ(fn(&input, "wf", aNull), 1);
      EXPECT_EQ(y, r.f) << "the second area is f's";
    }
  });
}

// vupcval moves the current position's own entry last in "u", "b" and "c" when it is of that
// kind; vupeval copies element by element without blank-filling (a pair's length field decides
// how many raw bytes, the record's formatted width how many text bytes).
TEST(SequentialCallbacks, OwnEntryLastAndCopiesWithoutBlanks) {
  run_with_probe([](record::RunState& rs) {
    FullCounts counts(rs);
    levelize::LevelizeInput input{};
    sequential::install_callbacks(rs, input);
    sequential::vupxini(&input);
    ASSERT_EQ(sequential::vupxnxt(&input), 1);
    const Expected e = expected_of(row_of(rs));
    struct Case {
      const char* zPosition;
      std::vector<int> aClass;  // class index shown in each "c" entry
      std::vector<int> aRaw;    // character index in each "b" entry
      std::vector<int> aNum;    // numeric-class index in each "u" entry
    };
    const Case kCases[] = {{"c", {1, 2, 3, 0}, {1, 0}, {0, 1}},
                           {"d", {0, 2, 3, 1}, {0, 1}, {0, 1}},
                           {"n", {0, 1, 3, 2}, {0, 1}, {1, 0}},
                           {"k", {0, 1, 2, 3}, {0, 1}, {0, 1}},
                           {"y", {0, 1, 2, 3}, {0, 1}, {0, 1}}};
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zPosition);
      rs.fit.currentPosition = position_of(rs, c.zPosition);
      Areas a;
      EXPECT_EQ(a.call(sequential::vupcval, input), 1);
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(trimmed(a.aText[i], Areas::kText), e.aClassText[c.aClass[i]]);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(trimmed(a.aRaw[i], Areas::kText), e.aRaw[c.aRaw[i]]) << "blank-filled";
        EXPECT_EQ(a.u[i], e.aNum[c.aNum[i]]);
      }
    }

    rs.fit.currentPosition = position_of(rs, "c");
    Areas a(1);
    EXPECT_EQ(a.call(sequential::vupeval, input), 1);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(a.aRaw[i][0], e.aRaw[i][0]);
      EXPECT_EQ(a.aRaw[i][1], '#') << "one byte copied, nothing blanked";
      EXPECT_EQ(a.u[i], e.aNum[i]) << "in record order";
    }
    for (int k = 0; k < 4; ++k) {
      const auto nWidth = static_cast<size_t>(rs.rec.classFmtWidths[k]);
      EXPECT_EQ(trimmed(a.aText[k], nWidth), e.aClassText[k]) << "in record order";
      EXPECT_EQ(a.aText[k][nWidth], '#') << k;
    }
  });
}

}  // namespace
