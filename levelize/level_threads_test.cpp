// The worker threads of the levelization: the threaded level pass gives the levels, raw values,
// first-appearance order, counts and ranges of the calling-thread pass on the same data (a table
// of cases), with small buffers so that many are handed over; worker faults are reported and the
// pass redone; the effect-tuple workers give the calling thread's level-combination tables; the
// format contexts; the buffer capacity rule; and nothing of the kernel is left behind.
// Runs under ThreadSanitizer too (scripts/test).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/anchor.h"
#include "host/kernel_handle.h"
#include "host/service.h"
#include "host/services.h"
#include "levelize/format_context.h"
#include "levelize/level_pass.h"
#include "levelize/level_threads.h"
#include "levelize/levelize.h"
#include "levelize/support.h"
#include "levelize/test_support.h"
#include "numeric/utilities.h"
#include "runtime/data/format.h"
#include "runtime/data/library.h"
#include "runtime/kernel/kernel.h"
#include "tests/support/host_fixture.h"

namespace {

using levelize::LevDataSource;
using levelize::LevelizeInput;
using levtest::LevModel;
using levtest::LevVariable;
using levtest::MemoryData;
using levtest::ModelBuilder;
using levtest::Row;

constexpr uint8_t kFullRank = effects::kLevNoParameterNames | effects::kLevFullRank;
const double kMissing = numeric::kHostMissing;

// A small deterministic generator (an LCG) for the observations of a case.
struct Lcg {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

// What a levelization left in a model, for comparing two passes: per class variable its level
// texts in level order, raw values, frequencies (kept only when the ORDER letter uses them) and
// reference index; per continuous variable its status, centre and half range.
struct Snapshot {
  std::vector<std::vector<std::string>> aText;
  std::vector<std::vector<std::string>> aRaw;
  std::vector<std::vector<int64_t>> aFrequency;
  std::vector<int32_t> aReference;
  std::vector<double> aRange;
  int32_t nColumn = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const LevModel& model) {
  Snapshot s;
  for (int k = 0; k < model.classVarCount; ++k) {
    const LevVariable& var = model.classVars[k];
    std::vector<std::string> aText;
    std::vector<std::string> aRaw;
    std::vector<int64_t> aFrequency;
    const levelize::LevelList* pList = var.levels;
    for (int i = 0; pList != nullptr && i < var.levelCount; ++i) {
      aText.emplace_back(pList->aText[i], static_cast<size_t>(pList->nWidth));
      if (levelize::is_numeric(var)) {
        const double value = pList->aRaw[i].value;
        aRaw.push_back(std::isnan(value) ? "missing" : std::to_string(value));
      } else {
        aRaw.emplace_back(pList->aRaw[i].pText, static_cast<size_t>(pList->aRaw[i].nLength));
      }
      if (std::strchr("FXYZ", var.order) != nullptr) aFrequency.push_back(pList->aFrequency[i]);
    }
    s.aText.push_back(aText);
    s.aRaw.push_back(aRaw);
    s.aFrequency.push_back(aFrequency);
    s.aReference.push_back(pList != nullptr ? pList->iReference : -9);
  }
  for (int j = 0; j < model.contVarCount; ++j) {
    s.aRange.push_back(model.contVars[j].levelCount);
    s.aRange.push_back(model.contVars[j].centre);
    s.aRange.push_back(model.contVars[j].halfRange);
  }
  s.nColumn = model.columnCount;
  return s;
}

// A numeric class variable's formatted text as the host formats it (the workers' formatter).
std::string number_text(double value, const host::HostVariableRecord& record, int width) {
  rt::data::Format format;
  if (record.formatNameLength > 0) {
    format = *rt::data::format_from_parts(std::string_view(record.zFormatName), record.formatWidth,
                                          record.formatDecimals);
  }
  return rt::data::format_number(value, format, width);
}

// An in-memory input whose worker threads are ended before its pool goes.
struct Input : levtest::MemoryInput {
  using MemoryInput::MemoryInput;
  ~Input() { levelize::zlevtrm(&input, levelize::kTrmThreads); }
};

// One case of the differential table: a model of a numeric class variable n (optionally with a
// format), a character class variable c and a continuous x, and its observations.
struct Case {
  const char* zName;
  int nRow;
  int nNumberLevels;  // distinct raw numbers (rows draw from 0.5 .. nNumberLevels - 0.5 step 1)
  int nTextLevels;
  int32_t order;  // ORDER letter of both class variables
  int descending;
  bool bFormat;   // n has format F4.0 (raw values i + 0.3 and i - 0.3 share a text)
  bool bMissing;  // some n missing, some c blank, some x missing
  int missingLevel;
  uint8_t flags2;
  bool bFreq;
  const char* zCpuCount;
};

// The model and observations of a case, levelized once on the calling thread and once by the
// workers (threaded flag 1), each pass in a fresh model.
class Differential {
 public:
  explicit Differential(const Case& c) : c_(c) {}
  // n gets a format the kernel does not know (after its rows are formatted with BEST): the
  // format contexts cannot be made, after the workers started.
  void unknown_format() { bUnknownFormat_ = true; }
  Snapshot run(bool bThreaded, LevelizeInput** ppInput = nullptr) {
    builder_ = std::make_unique<ModelBuilder>();
    ModelBuilder& builder = *builder_;
    const int n = builder.add_class("n", true);
    const int ch = builder.add_class("c", false, 5);
    const int x = builder.add_cont("x");
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("n", {}, {n}, {});
    builder.add_effect("c*x", {x}, {ch}, {});
    LevModel& model = builder.build(kFullRank, c_.flags2);
    for (int k : {n, ch}) {
      LevVariable& var = builder.class_var(k);
      var.order = c_.order;
      var.descending = c_.descending;
      var.missingLevel = c_.missingLevel;
    }
    host::HostVariableRecord& nRecord = *builder.class_var(n).descriptor;
    if (c_.bFormat) {
      nRecord.zFormatName = "F";
      nRecord.formatNameLength = 1;
      nRecord.formatWidth = 4;
    }
    std::vector<Row> aRow;
    Lcg lcg{42};
    for (int i = 0; i < c_.nRow; ++i) {
      Row row;
      double value = lcg.below(c_.nNumberLevels) + (c_.bFormat ? (lcg.below(2) ? 0.3 : -0.3) : 0.5);
      std::string zText = "t" + std::to_string(lcg.below(c_.nTextLevels));
      double xValue = lcg.below(1000) / 10.0;
      if (c_.bMissing && lcg.below(7) == 0) value = kMissing;
      if (c_.bMissing && lcg.below(9) == 0) zText = "";
      if (c_.bMissing && lcg.below(11) == 0) xValue = kMissing;
      row.aNumber = {value, 0};
      row.aText = {"", zText};
      row.aFormatted = {number_text(value, nRecord, 16), zText};
      row.aCont = {xValue};
      row.f = c_.bFreq ? lcg.below(4) + 0.5 : 1;
      aRow.push_back(row);
    }
    if (c_.bFreq) model.freq = &freq_;
    if (bUnknownFormat_) {
      nRecord.zFormatName = "NOSUCH";
      nRecord.formatNameLength = 6;
      nRecord.formatWidth = 8;
    }
    pInput_ = std::make_unique<Input>(model, aRow);
    pInput_->input.threaded = bThreaded ? 1 : 0;
    const int64_t nLive = rt::kernel::live_objects();
    EXPECT_EQ(levelize::zlevrgi(&pInput_->input), levelize::kLevReady);
    // A model of full rank has no effect-tuple pass: nothing of the workers outlives the level
    // pass (the first worker's caches, the kernel pool and the extensions used to stay until the
    // next levelization made new ones).
    EXPECT_EQ(rt::kernel::live_objects(), nLive);

    if (ppInput != nullptr) *ppInput = &pInput_->input;
    return snapshot(model);
  }

 private:
  const Case& c_;
  bool bUnknownFormat_ = false;
  LevVariable freq_{};
  std::unique_ptr<ModelBuilder> builder_;
  std::unique_ptr<Input> pInput_;
};

class LevelThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.session().set_option("THREADS", "1");
    host_.session().set_option("CPUCOUNT", "2");
    // A small allowance: 20 observations per buffer, so that many buffers are handed over.
    host_.session().set_option("MEMSIZE", "4000");
    nLiveBefore_ = rt::kernel::live_objects();
  }
  void TearDown() override {
    rt::kernel::inject_worker_fault(0, 0);
    rt::kernel::inject_worker_no_memory(0);
    EXPECT_EQ(rt::kernel::live_objects(), nLiveBefore_) << "kernel objects left behind";
  }
  vutest::HostFixture host_;

 private:
  int64_t nLiveBefore_ = 0;
};

TEST_F(LevelThreads, ThreadedPassGivesTheCallingThreadsLevels) {
  const Case kCases[] = {
      {"formatted order", 500, 12, 5, 'M', 0, false, false, 0, 0, false, "2"},
      {"frequency order with FREQ", 500, 12, 5, 'F', 0, false, false, 0, 0, true, "2"},
      {"data order", 500, 30, 8, 'D', 0, false, false, 0, 0, false, "3"},
      {"internal order descending", 400, 9, 4, 'I', 1, false, false, 0, 0, false, "2"},
      {"frequency then formatted", 400, 9, 4, 'X', 0, false, false, 0, 0, true, "2"},
      {"frequency then data", 400, 9, 4, 'Y', 0, false, false, 0, 0, true, "2"},
      {"frequency then internal", 400, 9, 4, 'Z', 1, false, false, 0, 0, true, "2"},
      {"a format joins raw values", 500, 10, 3, 'I', 0, true, false, 0, 0, false, "2"},
      {"missing values dropped", 500, 10, 4, 'M', 0, false, true, 0, 0, false, "2"},
      {"missing is a level", 500, 10, 4, 'I', 0, false, true, 1, 0, false, "2"},
      {"own available values", 500, 10, 4, 'D', 0, false, true, 0, effects::kLevOwnAvailableValues,
       false, "2"},
      {"many levels", 2000, 700, 300, 'M', 0, false, false, 0, 0, false, "4"},
      {"more threads than rows", 3, 5, 5, 'D', 0, false, false, 0, 0, false, "8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    host_.session().set_option("CPUCOUNT", c.zCpuCount);
    EXPECT_EQ(host_.in_step([&] {
      Differential calling(c);
      const Snapshot want = calling.run(false);
      Differential threaded(c);
      LevelizeInput* pInput = nullptr;
      const Snapshot got = threaded.run(true, &pInput);
      EXPECT_EQ(got.aText, want.aText);
      EXPECT_EQ(got.aRaw, want.aRaw);
      EXPECT_EQ(got.aFrequency, want.aFrequency);
      EXPECT_EQ(got.aReference, want.aReference);
      EXPECT_EQ(got.aRange, want.aRange);
      EXPECT_EQ(got.nColumn, want.nColumn);
      // The workers ran: 2 x CPUCOUNT of them, and the input stays threaded.
      ASSERT_NE(pInput->pThreadCtl, nullptr);
      EXPECT_EQ(pInput->pThreadCtl->nWorker, 2 * std::stoi(c.zCpuCount));
      EXPECT_EQ(pInput->threaded, 1);
      EXPECT_EQ(levelize::levelization_return_code(*pInput), host::ReturnCode::kOk);
    }),
              std::nullopt);
  }
  EXPECT_EQ(host_.log().find("174"), std::string::npos) << host_.log();
}

// THREADS off (or CPUCOUNT 0): the pass stays on the calling thread, the thread control has no
// workers and status 1, and the input is no longer threaded.
TEST_F(LevelThreads, ThreadsOffKeepsThePassOnTheCallingThread) {
  const Case c = {"off", 50, 4, 3, 'M', 0, false, false, 0, 0, false, "2"};
  for (const char* zThreads : {"0", "1"}) {
    SCOPED_TRACE(zThreads);
    host_.session().set_option("THREADS", zThreads);
    host_.session().set_option("CPUCOUNT", zThreads[0] == '0' ? "2" : "0");
    EXPECT_EQ(host_.in_step([&] {
      Differential calling(c);
      const Snapshot want = calling.run(false);
      Differential threaded(c);
      LevelizeInput* pInput = nullptr;
      EXPECT_EQ(threaded.run(true, &pInput), want);
      ASSERT_NE(pInput->pThreadCtl, nullptr);
      EXPECT_EQ(pInput->pThreadCtl->nWorker, 0);
      EXPECT_EQ(pInput->pThreadCtl->status, 1);
      EXPECT_EQ(pInput->threaded, 0);
    }),
              std::nullopt);
  }
}

// The format contexts fail after the workers started: every worker is ended before anything of
// theirs is released (their events and records used to be freed while they waited), and the
// pass runs on the calling thread.
TEST_F(LevelThreads, SetUpFailureAfterTheWorkersStartedEndsThemFirst) {
  const Case c = {"set-up failure", 100, 6, 3, 'M', 0, false, false, 0, 0, false, "2"};
  EXPECT_EQ(host_.in_step([&] {
    Differential calling(c);
    const Snapshot want = calling.run(false);
    Differential threaded(c);
    threaded.unknown_format();
    LevelizeInput* pInput = nullptr;
    EXPECT_EQ(threaded.run(true, &pInput), want);
    EXPECT_EQ(pInput->pThreadCtl->nWorker, 0);
    EXPECT_EQ(pInput->pThreadCtl->status, 1);
    EXPECT_EQ(pInput->threaded, 0);
  }),
            std::nullopt);
}

// The first worker (the first thread made; it always gets the first buffer) fails: a fault with
// code 3 (status code 4, message 174/46), or no memory for its next node block (status 56, message
// 174/56: with 250 records per buffer the first buffer alone holds more raw values than the
// first block's 25 cache nodes). The calling thread sees the status event, every worker is ended,
// message 174/66 and the worker's message are written, the model's return code is 1012, the
// caller is asked to raise the run's to 4, and the levels are found again on the calling thread,
// the same as without threads.
TEST_F(LevelThreads, WorkerFailureIsReportedAndThePassRedone) {
  struct FailureCase {
    const char* zName;
    void (*inject)();
    const char* zMessage;
  };
  const FailureCase kCases[] = {
      {"fault", [] { rt::kernel::inject_worker_fault(1, 3); },
       "The levelization worker stopped on fault 3."},
      {"no memory", [] { rt::kernel::inject_worker_no_memory(1); },
       "The levelization worker ran out of memory."},
  };
  const Case c = {"failure", 2000, 700, 300, 'M', 0, false, false, 0, 0, false, "2"};
  for (const FailureCase& f : kCases) {
    SCOPED_TRACE(f.zName);
    vutest::HostFixture host;
    host.session().set_option("THREADS", "1");
    host.session().set_option("CPUCOUNT", "2");
    host.session().set_option("MEMSIZE", "100000000");
    EXPECT_EQ(host.in_step([&] {
      Differential calling(c);
      const Snapshot want = calling.run(false);
      f.inject();
      Differential threaded(c);
      LevelizeInput* pInput = nullptr;
      EXPECT_EQ(threaded.run(true, &pInput), want);
      EXPECT_EQ(pInput->pModel->returnCode, 1012);
      EXPECT_EQ(levelize::levelization_return_code(*pInput), host::ReturnCode::kWarning);
      EXPECT_EQ(pInput->pThreadCtl->nWorker, 0);
      EXPECT_EQ(pInput->threaded, 0);
    }),
              std::nullopt);
    rt::kernel::inject_worker_fault(0, 0);
    rt::kernel::inject_worker_no_memory(0);
    const std::string zLog = host.log();
    EXPECT_NE(zLog.find("A worker thread of the levelization failed"), std::string::npos) << zLog;
    EXPECT_NE(zLog.find(f.zMessage), std::string::npos) << zLog;
  }
}

// The threaded pass over a data set of the data library, per BY group, through the default
// readers: the workers format the raw values with the host's formatter, so their levels are the
// formatted reads' levels.
TEST_F(LevelThreads, ThreadedPassOverADataSetPerByGroup) {
  levtest::TempFolder folder;
  std::string zCsv = "g,n,c,x\n";
  Lcg lcg{7};
  for (int i = 0; i < 600; ++i) {
    zCsv += std::to_string(i < 250 ? 1 : 2) + "," + std::to_string(lcg.below(40) / 4.0) + ",v" +
            std::to_string(lcg.below(6)) + "," + std::to_string(lcg.below(100)) + "\n";
  }
  folder.write("big.csv", zCsv);
  rt::SessionSettings settings;
  settings.zUserLibrary = folder.path();
  vutest::HostFixture host(settings);
  host.session().set_option("CPUCOUNT", "3");
  host.session().set_option("MEMSIZE", "6000");
  EXPECT_EQ(host.in_step([&] {
    std::vector<Snapshot> aSnapshot[2];
    for (int threaded : {0, 1}) {
      const rt::data::OpenResult opened = rt::data::open_input("", "big");
      ASSERT_TRUE(opened) << opened.zError;
      const rt::data::ByVariable aBy[] = {{"g", false}};
      ASSERT_EQ(rt::data::set_by(opened.handle, aBy, false), "");
      ModelBuilder builder;
      builder.add_class(opened.handle, "n");
      builder.add_class(opened.handle, "c");
      builder.add_cont(opened.handle, "x");
      builder.add_effect("Intercept", {}, {}, {});
      builder.add_effect("n*c", {}, {0, 1}, {});
      LevModel& model = builder.build(kFullRank);
      model.classVars[0].order = 'D';
      if (threaded == 1) {
        // The format contexts of a data set prepare the data set's own records of the class
        // variables (not the model's copies) and leave them as they were.
        int status = -1;
        const int64_t nFiles = rt::kernel::threaded_format_files();
        levelize::FormatCtx* pCtx =
            levelize::zhbnfmt(opened.handle, model.classVars, 2, 1, &status);
        ASSERT_NE(pCtx, nullptr);
        for (int k = 0; k < 2; ++k) {
          host::HostVariableRecord* pHost = nullptr;
          ASSERT_EQ(host::xvname(opened.handle, model.classVars[k].descriptor->varNumber, &pHost),
                    0);
          EXPECT_EQ(pCtx->apRecord[k], pHost);
          EXPECT_NE(pHost, model.classVars[k].descriptor);
          EXPECT_EQ(pHost->pThreadedFormat, pCtx->aArea[0].aFormat[k]);
        }
        levelize::zhbnftrm(&pCtx);
        EXPECT_EQ(rt::kernel::threaded_format_files(), nFiles);
        for (int k = 0; k < 2; ++k) {
          host::HostVariableRecord* pHost = nullptr;
          host::xvname(opened.handle, model.classVars[k].descriptor->varNumber, &pHost);
          EXPECT_EQ(pHost->pThreadedFormatFile, nullptr);
          EXPECT_EQ(pHost->pThreadedFormat, nullptr);
        }
      }
      LevDataSource source{};
      source.dataSet = opened.handle;
      source.pPool = host::xmpoolc(nullptr, 1024, 0x1002);
      LevelizeInput input{};
      input.pSource = &source;
      input.pModel = &model;
      while (host::xbynext(opened.handle) == 1) {
        input.threaded = threaded;
        model.classVars[0].levelCount = 0;
        model.classVars[1].levelCount = 0;
        model.contVars[0].levelCount = 0;
        ASSERT_EQ(levelize::zlevrgi(&input), levelize::kLevReady);
        if (threaded == 1) {
          EXPECT_EQ(input.threaded, 1);
        }
        aSnapshot[threaded].push_back(snapshot(model));
      }
      levelize::zlevtrm(&input, levelize::kTrmReaders | levelize::kTrmThreads);
      host::xmpoold(source.pPool);
    }
    ASSERT_EQ(aSnapshot[0].size(), 2u);
    EXPECT_EQ(aSnapshot[1], aSnapshot[0]);
  }),
            std::nullopt);
}

// A model that is not of full rank: the effect-tuple workers give the calling thread's
// level-combination tables. A (3 levels) crossed with B (2 levels) on data holding 4 of the 6
// combinations: 4 combinations, sorted by A's level then B's (hand-worked), and each row's design
// is the indicator of its combination.
TEST_F(LevelThreads, EffectTupleWorkersGiveTheCallingThreadsTables) {
  EXPECT_EQ(host_.in_step([&] {
    struct Result {
      std::vector<int32_t> aTuple;
      int32_t nCombo = 0;
      std::vector<std::vector<double>> aDesign;
    };
    Result aResult[2];
    for (int threaded : {0, 1}) {
      ModelBuilder builder;
      const int a = builder.add_class("A", false, 1);
      const int b = builder.add_class("B", false, 1);
      builder.add_effect("A*B", {}, {a, b}, {});
      LevModel& model = builder.build(effects::kLevNoParameterNames | effects::kLevTupleNoResponse);
      // (A, B) pairs: (p,u) (q,v) (r,u) (p,v), each repeated, over many buffers.
      const char* kPairs[][2] = {{"p", "u"}, {"q", "v"}, {"r", "u"}, {"p", "v"}};
      std::vector<Row> aRow;
      for (int i = 0; i < 200; ++i) {
        Row row;
        row.aText = {kPairs[i % 4][0], kPairs[i % 4][1]};
        row.aFormatted = row.aText;
        row.aNumber = {0, 0};
        aRow.push_back(row);
      }
      Input in(model, aRow);
      in.input.threaded = threaded;
      ASSERT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
      const effects::GlmEffect& effect = model.glmEffects[0];
      Result& r = aResult[threaded];
      r.nCombo = effect.levelComboCount;
      r.aTuple.assign(effect.levelTuples,
                      effect.levelTuples + 2 * static_cast<size_t>(effect.levelComboCount));
      for (int i = 0; i < 4; ++i) {
        in.data.iNext = i + 1;
        levelize::zlevrgd(&in.input, nullptr, nullptr, nullptr);
        std::vector<double> aDesign(static_cast<size_t>(model.columnCount), 0.0);
        levelize::zlevrgx(&in.input, nullptr, nullptr, aDesign.data());
        r.aDesign.push_back(aDesign);
      }
      if (threaded == 1) {
        EXPECT_EQ(in.input.threaded, 1);
      }
    }
    // Levels in formatted order: A p q r (0 1 2), B u v (0 1); rows (A, B) by A then B.
    EXPECT_EQ(aResult[0].nCombo, 4);
    EXPECT_EQ(aResult[0].aTuple, (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 2, 0}));
    const std::vector<std::vector<double>> kDesign = {
        {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 1, 0, 0}};
    EXPECT_EQ(aResult[0].aDesign, kDesign);
    EXPECT_EQ(aResult[1].nCombo, aResult[0].nCombo);
    EXPECT_EQ(aResult[1].aTuple, aResult[0].aTuple);
    EXPECT_EQ(aResult[1].aDesign, aResult[0].aDesign);
  }),
            std::nullopt);
}

// A worker of the effect-tuple pass fails (a fault with code 8, or no memory for its first
// tuple-node block): 174/66 and the worker's message, and the levelization fails (661/680)
// instead of leaving the effect without combinations; the caller is asked to raise the run's
// return code to 4 (it abandons the group for the failure). The next levelization of the same
// input, without a failure, asks for nothing.
TEST_F(LevelThreads, FailedEffectTupleWorkerFailsTheLevelization) {
  struct FailureCase {
    const char* zName;
    void (*inject)();
    const char* zMessage;
  };
  // The level pass starts 4 threads; the effect-tuple pass's first thread is the 5th.
  const FailureCase kCases[] = {
      {"fault", [] { rt::kernel::inject_worker_fault(5, 8); },
       "The levelization worker stopped on fault 8."},
      {"no memory", [] { rt::kernel::inject_worker_no_memory(5); },
       "The levelization worker ran out of memory."},
  };
  for (const FailureCase& f : kCases) {
    SCOPED_TRACE(f.zName);
    vutest::HostFixture host;
    host.session().set_option("THREADS", "1");
    host.session().set_option("CPUCOUNT", "2");
    host.session().set_option("MEMSIZE", "4000");
    EXPECT_EQ(host.in_step([&] {
      ModelBuilder builder;
      const int a = builder.add_class("A", false, 1);
      builder.add_effect("A", {}, {a}, {});
      LevModel& model = builder.build(effects::kLevNoParameterNames | effects::kLevTupleNoResponse);
      std::vector<Row> aRow;
      for (int i = 0; i < 100; ++i) {
        Row row;
        row.aText = {std::string(1, static_cast<char>('a' + i % 3))};
        row.aFormatted = row.aText;
        row.aNumber = {0};
        aRow.push_back(row);
      }
      Input in(model, aRow);
      in.input.threaded = 1;
      f.inject();
      EXPECT_EQ(levelize::zlevrgi(&in.input), levelize::kLevTuplesFailed);
      EXPECT_EQ(model.returnCode, 1012);
      EXPECT_EQ(levelize::levelization_return_code(in.input), host::ReturnCode::kWarning);
      rt::kernel::inject_worker_fault(0, 0);
      rt::kernel::inject_worker_no_memory(0);
      EXPECT_EQ(levelize::zlevrgi(&in.input), levelize::kLevReady);
      EXPECT_EQ(levelize::levelization_return_code(in.input), host::ReturnCode::kOk);
    }),
              std::nullopt);
    rt::kernel::inject_worker_fault(0, 0);
    rt::kernel::inject_worker_no_memory(0);
    const std::string zLog = host.log();
    EXPECT_NE(zLog.find("A worker thread of the levelization failed"), std::string::npos) << zLog;
    EXPECT_NE(zLog.find(f.zMessage), std::string::npos) << zLog;
    EXPECT_NE(zLog.find("level combinations of a model's effects could not be found"),
              std::string::npos)
        << zLog;
  }
}

// Records per buffer (hand-worked from the rule): 1000 without an observation count;
// N / (2 workers) below 200000 and N / (4 workers) from there; the allowance caps it; never
// below 20.
TEST(BufferCapacity, FollowsTheObservationCountAndTheAllowance) {
  struct CapacityCase {
    const char* zName;
    int64_t nObs;
    int nWorker;
    int64_t nAll;
    double allowance;
    int64_t want;
  };
  const double kLarge = 1e15;
  const CapacityCase kCases[] = {
      {"count unknown", -1, 8, 256, kLarge, 1000},
      {"100000 observations, 8 workers", 100000, 8, 256, kLarge, 6250},
      {"400000 observations, 8 workers", 400000, 8, 256, kLarge, 12500},
      {"capped by the allowance", 100000, 8, 256, 5.0 * 256 * 300, 300},
      {"tiny allowance", 100000, 8, 256, 10, 20},
      {"few observations", 30, 8, 256, kLarge, 20},
  };
  for (const CapacityCase& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(levelize::buffer_capacity(c.nObs, c.nWorker, c.nAll, c.allowance), c.want);
  }
}

// The format contexts: texts of the host's formatter in the levelization's widths (an
// unformatted number with width -1 takes 16, as the level pass does); an index outside the
// variables answers 2 and leaves the output alone; bad arguments make nothing.
TEST_F(LevelThreads, FormatContextsGiveTheHostsTexts) {
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    builder.add_class("n", true);
    builder.add_class("f", true);
    builder.add_class("c", false, 4);
    LevModel& model = builder.build(kFullRank);
    model.classVars[0].width = -1;
    host::HostVariableRecord& fRecord = *model.classVars[1].descriptor;
    fRecord.zFormatName = "F";
    fRecord.formatNameLength = 1;
    fRecord.formatWidth = 8;
    fRecord.formatDecimals = 2;
    model.classVars[1].width = -1;
    model.classVars[2].width = 6;
    int status = -1;
    EXPECT_EQ(levelize::zhbnfmt(0, model.classVars, 0, 2, &status), nullptr);
    EXPECT_EQ(status, levelize::kFormatBadArgument);
    const int64_t nFiles = rt::kernel::threaded_format_files();
    levelize::FormatCtx* pCtx = levelize::zhbnfmt(0, model.classVars, 3, 2, &status);
    ASSERT_NE(pCtx, nullptr);
    EXPECT_EQ(status, levelize::kFormatMade);
    // Without a data set the model's own records are prepared (one file each); each worker's
    // format objects are those xfrfilet left in the record, the last worker's still there.
    EXPECT_EQ(rt::kernel::threaded_format_files(), nFiles + 3);
    for (int i = 0; i < 3; ++i) {
      const host::HostVariableRecord& record = *model.classVars[i].descriptor;
      EXPECT_EQ(pCtx->apRecord[i], &record);
      EXPECT_NE(record.pThreadedFormatFile, nullptr);
      EXPECT_EQ(record.pThreadedFormat, pCtx->aArea[1].aFormat[i]);
      EXPECT_NE(pCtx->aArea[0].aFormat[i], pCtx->aArea[1].aFormat[i]);
    }
    EXPECT_EQ(std::vector<int32_t>(pCtx->aWidth, pCtx->aWidth + 3),
              (std::vector<int32_t>{16, 8, 6}));
    levelize::FormatArea& area = pCtx->aArea[1];
    const auto text = [&] {
      return std::string(area.pOutText, static_cast<size_t>(area.nOutText));
    };
    area.rawNumeric = 2.5;
    ASSERT_EQ(levelize::HJFormatToHBN(&area, 0), 0);
    EXPECT_EQ(text(), std::string(13, ' ') + "2.5");
    area.rawNumeric = 3.14159;
    ASSERT_EQ(levelize::HJFormatToHBN(&area, 1), 0);
    EXPECT_EQ(text(), "    3.14");
    std::memcpy(area.pRawText, "ab  ", 4);
    area.nRawText = 4;
    ASSERT_EQ(levelize::HJFormatToHBN(&area, 2), 0);
    EXPECT_EQ(text(), "ab    ");
    EXPECT_EQ(levelize::HJFormatToHBN(&area, 3), 2);
    EXPECT_EQ(text(), "ab    ");
    levelize::zhbnftrm(&pCtx);
    EXPECT_EQ(pCtx, nullptr);
    EXPECT_EQ(rt::kernel::threaded_format_files(), nFiles);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(model.classVars[i].descriptor->pThreadedFormatFile, nullptr);
      EXPECT_EQ(model.classVars[i].descriptor->pThreadedFormat, nullptr);
    }
  }),
            std::nullopt);
}

// A kernel like the runtime's whose formatting extension turns every number into the 4-byte text
// gFakeText, to be converted to the session encoding (UTF-8).
std::u32string gFakeText;
host::KernelFormatExtension gFakeFormat{};
host::Kernel gFakeKernel{};

int64_t fake_format(host::KernelFormat*, int32_t, int32_t, const void*, int64_t, void* pOut,
                    int64_t nCapacity) {
  const auto n = static_cast<int64_t>(gFakeText.size());
  if (4 * n > nCapacity) return 0;
  std::memcpy(pOut, gFakeText.data(), static_cast<size_t>(4 * n));
  return n;
}

const void* fake_load(const char32_t* zName, int32_t nName) {
  const void* pExtension = rt::kernel::record()->loadExtension(zName, nName);
  if (std::u32string_view(zName, static_cast<size_t>(nName)) != U"hjefmt") return pExtension;
  gFakeFormat = *static_cast<const host::KernelFormatExtension*>(pExtension);
  gFakeFormat.format = &fake_format;
  return &gFakeFormat;
}

// Numbers are right-aligned in their formatted width (8 here): the blanks first, then the
// converted text, which takes no more than the room the blanks leave. A character of several
// bytes would otherwise run past the width (and past the area for the widest variable): the text
// is cut to the whole characters that fit. The second variable (width 12) makes the area wider,
// so a text running past 8 bytes shows in the bytes after them.
TEST_F(LevelThreads, ConvertedTextStaysInItsWidth) {
  struct ConvertCase {
    const char* zName;
    std::u32string zFormatted;  // what the format produces
    std::string zWant;          // the 8 bytes of output text
  };
  const ConvertCase kCases[] = {
      {"three characters", U"abc", "     abc"},
      {"as wide as the width", U"12345678", "12345678"},
      {"a two-byte character and one that no longer fits", U"\u00e91", "      \xc3\xa9"},
      {"three-byte characters: one fits", U"\u20ac\u20ac\u20ac", "     \xe2\x82\xac"},
      {"a four-byte character does not fit at all", U"\U0001F600x", std::string(8, ' ')},
  };
  gFakeKernel = *rt::kernel::record();
  gFakeKernel.loadExtension = &fake_load;
  EXPECT_EQ(host_.in_step([&] {
    ModelBuilder builder;
    builder.add_class("n", true);
    builder.add_class("m", true);
    LevModel& model = builder.build(kFullRank);
    for (int k = 0; k < 2; ++k) {
      host::HostVariableRecord& record = *model.classVars[k].descriptor;
      record.zFormatName = "F";
      record.formatNameLength = 1;
      record.formatWidth = static_cast<int16_t>(k == 0 ? 8 : 12);
      model.classVars[k].width = -1;
    }
    void* pKernel = v_global_gcb_anchor->pKernel;
    v_global_gcb_anchor->pKernel = &gFakeKernel;
    int status = -1;
    levelize::FormatCtx* pCtx = levelize::zhbnfmt(0, model.classVars, 2, 1, &status);
    ASSERT_NE(pCtx, nullptr);
    ASSERT_EQ(pCtx->maxWidth, 12);
    levelize::FormatArea& area = pCtx->aArea[0];
    for (const ConvertCase& c : kCases) {
      SCOPED_TRACE(c.zName);
      gFakeText = c.zFormatted;
      std::memset(area.pOutText, 'Z', 12);
      area.rawNumeric = 1;
      ASSERT_EQ(levelize::HJFormatToHBN(&area, 0), 0);
      EXPECT_EQ(area.nOutText, 8);
      EXPECT_EQ(std::string(area.pOutText, 8), c.zWant);
      EXPECT_EQ(std::string(area.pOutText + 8, 4), "ZZZZ");
    }
    levelize::zhbnftrm(&pCtx);
    v_global_gcb_anchor->pKernel = pKernel;
  }),
            std::nullopt);
}

// The procedure's MONOTONE and FCS runs levelize through their own callbacks. With the test
// switch "_testthreadzlev" the level passes run on worker threads, and the listing and OUT= are
// byte-identical to the calling-thread run's; with a worker fault injected the log shows 174/66
// and the output is still identical (the pass is redone on the calling thread), and the step ends
// with return code 4, which the method raises on the levelization's word. The FCS case has
// CLASS variables on both sides: LOGISTIC and DISCRIM impute them, REG uses them as covariates.
TEST(LevelThreadsProcedure, OutputIsTheSameWithWorkerThreads) {
  struct ProcedureCase {
    const char* zName;
    bool bMonotone;  // only y has missing values (a monotone pattern)
    const char* zStatements;
  };
  const ProcedureCase kCases[] = {
      {"monotone", true, "class g h; var x g h y; monotone reg(y = x g h);"},
      {"fcs", false,
       "class g h; var x g h y; fcs nbiter=2 logistic(h = x g y) "
       "discrim(g = x y / classeffects=include) reg(y = x g h);"},
  };
  struct Run {
    int status = -1;
    std::string zListing;
    std::string zOut;
    std::string zLog;
  };
  for (const ProcedureCase& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::string zCsv = "x,g,h,y\n";
    Lcg lcg{3};
    for (int i = 0; i < 90; ++i) {
      const int g = 1 + lcg.below(4);
      const std::string h = std::string("c") + static_cast<char>('a' + lcg.below(3));
      const double x = lcg.below(100) / 10.0;
      const double y = x * 0.5 + g - (h == "cb" ? 1.5 : 0) + lcg.below(10) / 10.0;
      zCsv += std::to_string(x) + ",";
      if (c.bMonotone || i % 7 != 3) zCsv += std::to_string(g);
      zCsv += ",";
      if (c.bMonotone || i % 5 != 2) zCsv += h;
      zCsv += ",";
      if (i % 6 != 5) zCsv += std::to_string(y);
      zCsv += "\n";
    }
    const auto run = [&](const std::string& zSwitch, int injectThread) {
      levtest::TempFolder folder;
      folder.write("d.csv", zCsv);
      rt::SessionSettings settings;
      settings.zUserLibrary = folder.path();
      vutest::HostFixture host(settings);
      host.session().set_option("CPUCOUNT", "2");
      host.session().set_option("MEMSIZE", "4000");
      if (injectThread > 0) rt::kernel::inject_worker_fault(injectThread, 3);
      Run r;
      r.status = host.program(zSwitch + "proc vu data=d nimpute=2 seed=5 out=outd; " +
                              c.zStatements + " run;")
                     .status;
      rt::kernel::inject_worker_fault(0, 0);
      r.zListing = host.listing();
      r.zLog = host.log();
      std::ifstream in(folder.path() + "/outd.csv", std::ios::binary);
      r.zOut.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return r;
    };
    const Run plain = run("", 0);
    ASSERT_EQ(plain.status, 0) << plain.zLog;
    ASSERT_FALSE(plain.zOut.empty());
    const Run threaded = run("%let _testthreadzlev=1;\n", 0);
    EXPECT_EQ(threaded.status, 0) << threaded.zLog;
    EXPECT_EQ(threaded.zListing, plain.zListing);
    EXPECT_EQ(threaded.zOut, plain.zOut);
    EXPECT_EQ(threaded.zLog.find("174"), std::string::npos) << threaded.zLog;
    EXPECT_NE(threaded.zLog.find("ended with return code 0."), std::string::npos) << threaded.zLog;
    const Run faulted = run("%let _testthreadzlev=1;\n", 1);
    EXPECT_EQ(faulted.status, 0) << faulted.zLog;
    EXPECT_EQ(faulted.zListing, plain.zListing);
    EXPECT_EQ(faulted.zOut, plain.zOut);
    EXPECT_NE(faulted.zLog.find("A worker thread of the levelization failed"), std::string::npos)
        << faulted.zLog;
    EXPECT_NE(faulted.zLog.find("ended with return code 4."), std::string::npos) << faulted.zLog;
  }
}

}  // namespace
