// The default data-access readers over data sets of the data library (no callbacks installed):
// levelization per BY group and across BY groups, the values protocol of GetVals, the width
// warning, zlevseci; and the teardown zlevtrm with its flag bits.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/service.h"
#include "host/services.h"
#include "levelize/level_pass.h"
#include "levelize/levelize.h"
#include "levelize/readers.h"
#include "levelize/support.h"
#include "levelize/test_support.h"
#include "runtime/base/pool.h"
#include "runtime/data/library.h"
#include "tests/support/host_fixture.h"

namespace {

using levelize::LevDataSource;
using levelize::LevelizeInput;
using levtest::LevModel;
using levtest::LevVariable;
using levtest::ModelBuilder;

constexpr uint8_t kFullRank = effects::kLevNoParameterNames | effects::kLevFullRank;

rt::SessionSettings settings_for(const levtest::TempFolder& folder) {
  rt::SessionSettings settings;
  settings.zUserLibrary = folder.path();
  return settings;
}

int64_t live_blocks(host::MemoryPool* pPool) {
  return rt::Pool::from_object(pPool)->live_blocks();
}

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() : host_(settings_for(folder_)) {}
  host::Handle open(const std::string& zMember, const std::string& zBy = "") {
    const rt::data::OpenResult result = rt::data::open_input("", zMember);
    EXPECT_TRUE(result) << result.zError;
    if (!zBy.empty()) {
      const rt::data::ByVariable aBy[] = {{zBy, false}};
      EXPECT_EQ(rt::data::set_by(result.handle, aBy, false), "");
    }
    return result.handle;
  }
  levtest::TempFolder folder_;
  vutest::HostFixture host_;
};

// A model "Intercept c x" over data set `h`.
struct ByModel {
  ModelBuilder builder;
  LevModel* pModel = nullptr;
  LevDataSource source{};
  LevelizeInput input{};
  ByModel(host::Handle h, uint8_t flags) {
    builder.add_class(h, "c");
    builder.add_cont(h, "x");
    builder.add_effect("Intercept", {}, {}, {});
    builder.add_effect("c", {}, {0}, {});
    builder.add_effect("x", {0}, {}, {});
    pModel = &builder.build(flags);
    source.dataSet = h;
    source.pPool = host::xmpoolc(nullptr, 1024, 0x1002);
    input.pSource = &source;
    input.pModel = pModel;
  }
  // Reads every observation the input's readers give: level of c and standardised x of each.
  std::vector<std::pair<int32_t, double>> read_all() {
    std::vector<std::pair<int32_t, double>> a;
    input.init(&input);
    while (input.next(&input) != 0) {
      levelize::zlevrgd(&input, nullptr, nullptr, nullptr);
      a.emplace_back(input.aClassLevel[0], input.aContValue[0]);
    }
    return a;
  }
  std::vector<std::string> levels() const {
    std::vector<std::string> a;
    const levelize::LevelList* pList = pModel->classVars[0].levels;
    a.reserve(static_cast<size_t>(pList->nLevel));
    for (int i = 0; i < pList->nLevel; ++i) {
      a.push_back(levelize::prepared_text(pList->aText[i], pList->nWidth, false));
    }
    return a;
  }
};

const char* const kByCsv = "g,c,x\n1,b,1\n1,a,3\n2,c,5\n2,c,9\n2,d,7\n";

TEST_F(ReaderTest, LevelizesEachByGroupFromTheDataSet) {
  folder_.write("by.csv", kByCsv);
  EXPECT_EQ(host_.in_step([&] {
    const host::Handle h = open("by", "g");
    ByModel m(h, kFullRank);
    ASSERT_EQ(host::xbynext(h), 1);
    ASSERT_EQ(levelize::zlevrgi(&m.input), levelize::kLevReady);
    EXPECT_EQ(m.levels(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.read_all(), (std::vector<std::pair<int32_t, double>>{{1, -1}, {0, 1}}));
    const int64_t nBlocks = live_blocks(m.source.pPool);

    // The second group: levels and range of its own observations only, and the first group's
    // arrays released (the pool holds as many blocks as after the first group).
    ASSERT_EQ(host::xbynext(h), 1);
    m.pModel->classVars[0].levelCount = 0;
    m.pModel->contVars[0].levelCount = 0;
    ASSERT_EQ(levelize::zlevrgi(&m.input), levelize::kLevReady);
    EXPECT_EQ(m.levels(), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(m.pModel->contVars[0].centre, 7);
    EXPECT_EQ(m.read_all(), (std::vector<std::pair<int32_t, double>>{{0, -1}, {0, 1}, {1, 0}}));
    EXPECT_EQ(live_blocks(m.source.pPool), nBlocks);
    EXPECT_EQ(host::xbynext(h), 0);
  }),
            std::nullopt);
}

TEST_F(ReaderTest, LevelizesAcrossByGroupsWithFlag0x02) {
  folder_.write("by.csv", kByCsv);
  EXPECT_EQ(host_.in_step([&] {
    const host::Handle h = open("by", "g");
    ByModel m(h, kFullRank | effects::kLevAcrossByGroups);
    ASSERT_EQ(host::xbynext(h), 1);
    ASSERT_EQ(levelize::zlevrgi(&m.input), levelize::kLevReady);
    EXPECT_EQ(m.levels(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(m.pModel->contVars[0].centre, 5);
    EXPECT_EQ(m.pModel->contVars[0].halfRange, 4);
    EXPECT_EQ(m.read_all().size(), 5u);
  }),
            std::nullopt);
}

// GetVals: letters in request order; the mean of the weights (missing when one is); "f" only
// with a FREQ record; the formatted descriptor only when formatted values are wanted; the
// width warning (172/14) once per variable.
TEST_F(ReaderTest, ValuesProtocolOfTheDefaultReader) {
  folder_.write("v.csv", "c,n,x,y,w1,w2,f\nlongertext,1.5,2,10,1,3,4\nshort,2.5,4,20,2,.,5\n");
  folder_.write("v.meta.json", R"({"variables": [{"name": "c", "type": "character",
      "length": 10}, {"name": "n", "format": "5.1"}, {"name": "x"}, {"name": "y"},
      {"name": "w1"}, {"name": "w2"}, {"name": "f"}]})");
  EXPECT_EQ(host_.in_step([&] {
    const rt::data::OpenResult opened = rt::data::open_input("", "v");
    ASSERT_TRUE(opened) << opened.zError;
    const host::Handle h = opened.handle;
    ASSERT_EQ(host::xbynext(h), 1);
    ModelBuilder builder;
    const int c = builder.add_class(h, "c");
    const int n = builder.add_class(h, "n");
    builder.add_cont(h, "x");
    LevModel& model = builder.build(kFullRank);
    builder.class_var(c).width = 6;  // narrower than the values: 172/14, values cut
    builder.class_var(n).width = 5;
    std::vector<LevVariable> aWeight = {*builder.add_record(h, "w1"), *builder.add_record(h, "w2")};
    LevelizeInput input{};
    input.pModel = &model;
    input.nResponse = 1;
    input.aResponse = builder.add_record(h, "y");
    input.aWeight = aWeight.data();
    input.nWeight = 2;
    host::MemoryPool* pPool = host::xmpoolc(nullptr, 1024, 0x1002);
    ASSERT_EQ(levelize::zlevseci(&input, pPool), 0);
    input.pSource->dataSet = h;
    input.bFormattedWanted = 0;
    ASSERT_EQ(input.values, &levelize::GetVals);

    // A request without "c": the plain descriptor only.
    ASSERT_EQ(input.next(&input), 1);
    double aCont[1] = {0};
    double aNumber[1] = {0};
    char zText[10];
    levelize::LevRawText aText[1] = {{zText, 10}};
    void* const aZub[] = {aCont, aNumber, aText};
    EXPECT_EQ(input.values(&input, "zub", aZub), 1);
    EXPECT_EQ(input.pSource->formattedDescriptor, 0u);
    EXPECT_NE(input.pSource->plainDescriptor, 0u);
    EXPECT_EQ(aCont[0], 2);
    EXPECT_EQ(aNumber[0], 1.5);
    EXPECT_EQ(std::string(zText, 10), "longertext");

    double y = 0;
    double w = 0;
    double f = -7;
    void* const aAll[] = {input.azClassValue, &y, &w, &f};
    EXPECT_EQ(input.values(&input, "cywf", aAll), 1);
    EXPECT_EQ(std::string(input.azClassValue[c], 6), "longer");
    EXPECT_EQ(std::string(input.azClassValue[n], 5), "  1.5");
    EXPECT_EQ(y, 10);
    EXPECT_EQ(w, 2);   // (1 + 3) / 2
    EXPECT_EQ(f, -7);  // no FREQ record: left alone
    ASSERT_EQ(input.next(&input), 1);
    EXPECT_EQ(input.values(&input, "cywf", aAll), 1);
    EXPECT_TRUE(std::isnan(w));  // w2 missing
    EXPECT_EQ(input.next(&input), 0);
  }),
            std::nullopt);
  const std::string zLog = host_.log();
  const auto iFirst = zLog.find("variable c are longer than the 6 characters");
  EXPECT_NE(iFirst, std::string::npos) << zLog;
  EXPECT_EQ(zLog.find("variable c are longer", iFirst + 1), std::string::npos) << zLog;
  EXPECT_EQ(zLog.find("variable n are longer"), std::string::npos) << zLog;
}

TEST_F(ReaderTest, TeardownReleasesByFlagBit) {
  folder_.write("by.csv", kByCsv);
  EXPECT_EQ(levelize::zlevtrm(nullptr, 0x7F), 0);
  EXPECT_EQ(host_.in_step([&] {
    const host::Handle h = open("by", "g");
    host::MemoryPool* pGeneral = v_global_gcb_anchor->pGeneralPool;
    host::MemoryPool* pScratch = v_global_gcb_anchor->pScratchPool;
    const int64_t nGeneral = live_blocks(pGeneral);
    const int64_t nScratch = live_blocks(pScratch);
    ByModel m(h, kFullRank);
    ASSERT_EQ(host::xbynext(h), 1);
    ASSERT_EQ(levelize::zlevrgi(&m.input), levelize::kLevReady);
    const auto aFirst = m.read_all();
    EXPECT_GT(live_blocks(pGeneral), nGeneral);  // the readers' record buffers

    // Levels and work arrays go; the input can be levelized again and reads the same.
    levelize::zlevtrm(&m.input, levelize::kTrmLevels | levelize::kTrmWorkArrays);
    EXPECT_EQ(m.pModel->columnCount, 0);
    EXPECT_EQ(m.pModel->classVars[0].levelCount, 0);
    EXPECT_EQ(m.input.aClassLevel, nullptr);
    ASSERT_EQ(levelize::zlevrgi(&m.input), levelize::kLevReady);
    EXPECT_EQ(m.read_all(), aFirst);

    // Everything but the pool itself: only the level list records stay in it.
    levelize::zlevtrm(&m.input, 0x1F | levelize::kTrmThreads);
    EXPECT_EQ(live_blocks(m.source.pPool), 1);
    EXPECT_EQ(m.input.init, nullptr);
    EXPECT_EQ(m.source.plainDescriptor, 0u);
    EXPECT_EQ(live_blocks(pGeneral), nGeneral);

    // Every flag: the pool is deleted, nothing is left anywhere.
    ASSERT_EQ(levelize::zlevrgi(&m.input), levelize::kLevReady);
    m.read_all();
    const host::Handle descriptor = m.source.plainDescriptor;
    levelize::zlevtrm(&m.input, 0x7F);
    EXPECT_EQ(m.source.pPool, nullptr);
    EXPECT_EQ(m.pModel->classVars[0].levels, nullptr);
    EXPECT_EQ(live_blocks(pGeneral), nGeneral);
    EXPECT_EQ(live_blocks(pScratch), nScratch);
    char aRecord[64];
    EXPECT_NE(host::xyvget(descriptor, aRecord), 0);  // the descriptor was ended
  }),
            std::nullopt);
  EXPECT_EQ(host_.in_step([&] {
    // 0x21: levels reset and the pool deleted in one go.
    const host::Handle h = open("by", "g");
    ByModel m(h, kFullRank);
    ASSERT_EQ(host::xbynext(h), 1);
    ASSERT_EQ(levelize::zlevrgi(&m.input), levelize::kLevReady);
    levelize::zlevtrm(&m.input, levelize::kTrmLevels | levelize::kTrmPool);
    EXPECT_EQ(m.pModel->classVars[0].levelCount, 0);
    EXPECT_EQ(m.source.pPool, nullptr);
    EXPECT_EQ(m.input.aClassLevel, nullptr);
  }),
            std::nullopt);
}

}  // namespace
