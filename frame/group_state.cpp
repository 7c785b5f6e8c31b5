// A BY group's own run state (GroupState) and the check that it shares nothing the group writes.
#include "frame/group_state.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "frame/setup.h"
#include "frame/steps.h"
#include "host/codes.h"
#include "host/data.h"
#include "host/services.h"
#include "numeric/random.h"
#include "output/data_sets.h"
#include "output/rpx.h"
#include "record/run_support.h"
#include "sequential/mnar.h"

namespace frame {

namespace {

// The output-delivery objects of a run state that its tables are declared into and that its
// plots make (all but the manager and its context, which every run state shares).
template <typename F>
void each_table_object(record::RunState& rs, F f) {
  record::RunOutput& out = rs.out;
  record::RunPlots& plot = rs.plot;
  for (record::HostObject** pp :
       {&plot.rpxPlotGroup, &plot.rpxTsPhantom, &plot.rpxTsRPhantom, &plot.rpxAcfPhantom}) {
    f(*pp);
  }
  for (record::HostObject** pp :
       {&out.rpxTable, &out.rpxModelInfo, &out.rpxMethodModel, &out.rpxMissPattern,
        &out.rpxTransform, &out.rpxUnivariate, &out.rpxEmInit, &out.rpxEmEstimates, &out.rpxEmPost,
        &out.rpxEmIter, &out.rpxEmPostIter, &out.rpxEmWlf, &out.rpxMcmcInit, &out.rpxVarianceInfo,
        &out.rpxParameterEstimates, &out.rpxMnarModel, &out.rpxMnarAdjust}) {
    f(*pp);
  }
  for (record::HostObject*& p : out.rpxDetails.aValue) f(p);
  for (record::HostObject*& p : out.rpxDetailsSecond.aValue) f(p);
}

// The twins of the output data sets' put descriptors, bound to the copy (each output's
// definition run again with kPutTwin); false when one cannot be made.
bool define_twins(record::RunState& c) {
  using Define = int (*)(record::RunState&);
  record::RunDataSets& sets = c.sets;
  const struct {
    host::Handle hSet;
    host::Handle* pPut;
    Define define;
  } kOutputs[] = {{sets.outSet, &sets.outPut, &output::vupiout},
                  {sets.outestSet, &sets.outestPut, &output::vupioes},
                  {sets.outiterSet, &sets.outiterPut, &output::vupioit},
                  {sets.emOutemSet, &sets.emOutemPut, &output::vupioem},
                  {sets.emOutSet, &sets.emOutPut, &output::vupioeo},
                  {sets.emOutiterSet, &sets.emOutiterPut, &output::vupioei}};
  sets.putFlags = host::kPutTwin;
  for (const auto& output : kOutputs) {
    if (output.hSet == 0) continue;
    *output.pPut = 0;
    if (output.define(c) != 0) return false;
  }
  return true;
}

// Under VU_CHECK_GROUP_COPY_REFUSED=g in the environment the copy of BY group g cannot be made,
// as when memory for it is refused: a check for the tests of the run that then follows.
bool copy_refused_by_check(int32_t iByGroup) {
  const char* z = std::getenv("VU_CHECK_GROUP_COPY_REFUSED");
  return z != nullptr && std::to_string(iByGroup) == z;
}

}  // namespace

bool GroupState::start(host::Handle hView, int32_t iByGroup) {
  if (copy_refused_by_check(iByGroup)) return false;
  c_ = rs_;
  c_.iByGroup = iByGroup;
  c_.runPool = c_.scratchPool = c_.groupPool = nullptr;
  c_.sets.dataGet = 0;
  c_.sets.outPut = c_.sets.outestPut = c_.sets.outiterPut = 0;
  c_.sets.emOutiterPut = c_.sets.emOutemPut = c_.sets.emOutPut = 0;
  c_.files = record::UtilityFileSet{};
  each_table_object(c_, [](record::HostObject*& p) { p = nullptr; });
  // What the steps make once per run state and keep for the next group (the reading pass's work,
  // the pattern list, the held records, the streamed donors' members, the filled-in models) is
  // made anew in the copy.
  c_.stats.readingWork = nullptr;
  c_.stats.inestList = nullptr;
  c_.stats.patternGroups.reset();
  c_.methods.heldRecords.reset();
  c_.methods.streamedDonors.reset();
  // A device graph record is the run state's that drew it.
  c_.plot.graphRecord = nullptr;
  c_.plot.graphRecordLeft = -1;
  record::setup::clear_fit_views(c_.fit);
  if (c_.opt.bStreams) {
    numeric::set_counter_stream(&c_.opt.seedState, static_cast<uint64_t>(c_.opt.seedOption), 0,
                                static_cast<uint32_t>(c_.iByGroup), 0);
  }

  c_.runPool = host::xmpoolc("group run", 1024, 0x1002);
  c_.scratchPool = host::xmpoolc("group scratch", 1024, 0x1002);
  if (c_.runPool == nullptr || c_.scratchPool == nullptr) return false;
  if (!record::own_run_arrays(rs_, c_, c_.runPool)) return false;
  bArrays_ = true;
  if (!sequential::own_group_mnar(c_, c_.runPool)) return false;
  // INEST= sets read once for every group, which each group standardises with its own scale.
  if (rs_.sets.inestRead != 0) {
    c_.stats.inestList = normal::copy_inest_list(c_, rs_.stats.inestList);
  }

  if (hView == 0) {
    // The view gives its one group to xbynext, which makes it current for the group's reads.
    if (host::xbyview(rs_.sets.dataSet, &hView_) != 0) return false;
    bOwnView_ = true;
    if (host::xbynext(hView_) != 1) return false;
  } else {
    hView_ = hView;
  }
  c_.sets.dataSet = hView_;
  // The group's rows of the PARMS= data sets, read here, in group order, from their cursors.
  sequential::read_group_parms_rows(rs_, hView_, &mnarRows_);
  if (c_.methods.mnarRun != nullptr) c_.methods.mnarRun->pGroupRows = &mnarRows_;
  // The models' data sources name the view: what the level pass files with a data set's
  // variables (the formats of its threads) is then the group's.
  if (!sequential::own_group_levelization(rs_, c_, levelization_)) return false;
  if (setup::data_get(c_, hView_, &c_.sets.dataGet) != 0) return false;
  normal::read_group_parameter_rows(rs_, hView_, &parameterRows_);
  c_.sets.pGroupRows = &parameterRows_;
  return define_twins(c_);
}

void GroupState::enter(int memberSpace) {
  members_.emplace(memberSpace);
  setup::open_utility_files(c_);
  driver_steps().vupxrpx(c_);
}

namespace {

// The put descriptors of a copy's output data sets, with the data sets they write.
std::vector<std::pair<host::Handle, host::Handle>> twins_of(const record::RunState& c) {
  const record::RunDataSets& sets = c.sets;
  std::vector<std::pair<host::Handle, host::Handle>> a;
  for (const auto& [hSet, hPut] :
       {std::pair{sets.outSet, sets.outPut}, std::pair{sets.outestSet, sets.outestPut},
        std::pair{sets.outiterSet, sets.outiterPut},
        std::pair{sets.emOutiterSet, sets.emOutiterPut},
        std::pair{sets.emOutemSet, sets.emOutemPut}, std::pair{sets.emOutSet, sets.emOutPut}}) {
    if (hSet != 0 && hPut != 0) a.emplace_back(hSet, hPut);
  }
  return a;
}

}  // namespace

bool GroupState::hold_rows() {
  for (const auto& [hSet, hPut] : twins_of(c_)) {
    if (host::xyvphld(hPut, 1) != 0) return false;
  }
  return true;
}

bool GroupState::rows_refused() const {
  const auto aTwin = twins_of(c_);
  return std::any_of(aTwin.begin(), aTwin.end(), [](const auto& twin) {
    return host::xyvphld(twin.second, 4) == host::kBlockRefused;
  });
}

int GroupState::release_rows(host::Handle* phSet) {
  for (const auto& [hSet, hPut] : twins_of(c_)) {
    if (const int status = host::xyvphld(hPut, 0); status != 0) {
      *phSet = hSet;
      forget_rows();
      return status;
    }
  }
  return 0;
}

void GroupState::forget_rows() {
  for (const auto& twin : twins_of(c_)) host::xyvphld(twin.second, -1);
}

void GroupState::commit() {
  rs_.returnCode = std::max(rs_.returnCode, c_.returnCode);
  rs_.opt.seedState = c_.opt.seedState;
  OnceSwitches(c_).put_in(rs_);
  if (c_.plot.graphRecordLeft >= 0) rs_.plot.graphRecordLeft = c_.plot.graphRecordLeft;
  // Each group starts from NIMPUTE= (vupbini); the run's end reads the last group's number (under
  // INEST=, of its parameter sets).
  rs_.opt.nImpute = c_.opt.nImpute;
  if (c_.sets.inestRead != 0 && rs_.sets.inestRead == 0) take_inest_read();
}

void GroupState::take_inest_read() {
  rs_.sets.inestRead = 1;
  rs_.opt.nImputeGiven = c_.opt.nImputeGiven;
  rs_.stats.inestList = normal::copy_inest_list(rs_, c_.stats.inestList);
  // The arrays of the imputations' estimates as wide as the sets' number made them.
  record::RunStatistics& st = rs_.stats;
  if (c_.stats.impMeans.size() > st.impMeans.size()) {
    st.impMeans = record::setup::run_array<double>(rs_, std::ssize(c_.stats.impMeans));
    st.impVariances = record::setup::run_array<double>(rs_, std::ssize(c_.stats.impVariances));
    rs_.out.rowBuffer.impValues =
        record::setup::run_array<double>(rs_, std::ssize(c_.out.rowBuffer.impValues));
  }
}

GroupState::~GroupState() {
  // A table still open (the run ended within it) is the manager's.
  c_.out.rpxTable = nullptr;
  if (bArrays_) {
    each_table_object(c_, [](record::HostObject*& p) {
      if (p != nullptr) output::release(p);
      p = nullptr;
    });
  }
  // The end of the namespace closes the group's utility members and removes their files.
  members_.reset();
  record::RunDataSets& sets = c_.sets;
  if (bArrays_) {
    for (const host::Handle h : {sets.outPut, sets.outestPut, sets.outiterPut, sets.emOutiterPut,
                                 sets.emOutemPut, sets.emOutPut, sets.dataGet}) {
      if (h != 0) host::xvgett(h);
    }
  }
  if (bOwnView_) host::xbyvend(hView_);
  sequential::release_group_levelization(levelization_);
  c_.stats.patternGroups.reset();
  c_.methods.heldRecords.reset();
  c_.methods.streamedDonors.reset();
  for (host::MemoryPool* pPool : {c_.groupPool, c_.scratchPool, c_.runPool}) {
    if (pPool != nullptr) host::xmpoold(pPool);
  }
}

namespace {

// The switches of RunFit a group may set and that are not cleared as the group starts.
constexpr std::span<int32_t> record::RunFit::*kFitOnce[] = {
    &record::RunFit::warnNoFit, &record::RunFit::warnAdjusted, &record::RunFit::noteLevelOrder};

}  // namespace

OnceSwitches::OnceSwitches(const record::RunState& rs)
    : optionNotes_(rs.methods.optionNotesGiven), manyImputations_(rs.plot.manyImputationsNoted) {
  for (const auto pSwitches : kFitOnce) {
    const std::span<const int32_t> from = rs.fit.*pSwitches;
    aFit_.insert(aFit_.end(), from.begin(), from.end());
  }
}

void OnceSwitches::put_in(record::RunState& rs) const {
  rs.methods.optionNotesGiven = optionNotes_;
  rs.plot.manyImputationsNoted = manyImputations_;
  auto from = aFit_.cbegin();
  for (const auto pSwitches : kFitOnce) {
    const std::span<int32_t> to = rs.fit.*pSwitches;
    std::copy_n(from, to.size(), to.begin());
    from += static_cast<std::ptrdiff_t>(to.size());
  }
}

GroupTies::GroupTies(const record::RunState& rs)
    : bStopped_(rs.returnCode >= host::code_value(host::ReturnCode::kGroupAbandoned)),
      once_(rs),
      inestRead_(rs.sets.inestRead) {}

namespace {

// The values of the INEST= sets of rs's list, in list order.
std::vector<double> inest_values(const record::RunState& rs) {
  std::vector<double> a;
  for (const normal::ImputationParmNode* p = rs.stats.inestList; p != nullptr; p = p->next) {
    for (const std::span<const double> from : {p->rawMean, p->rawCov, p->parmMean, p->parmCov}) {
      a.insert(a.end(), from.begin(), from.end());
    }
  }
  return a;
}

}  // namespace

GroupStateCheck::GroupStateCheck(const record::RunState& rs) : rs_(rs) {
  const char* z = std::getenv("VU_CHECK_GROUP_STATE");
  if (z != nullptr && std::string(z) == "1") {
    snapshot_.emplace(rs);
    aInest_ = inest_values(rs);
    mnar_.emplace(rs);
    levelization_.emplace(rs);
  }
}

void GroupStateCheck::verify() const {
  if (!snapshot_) return;
  std::vector<std::string> aChanged = snapshot_->changed(rs_);
  // Compared bit for bit: a value written again as it was is no change.
  const std::vector<double> aInest = inest_values(rs_);
  if (!std::equal(aInest.begin(), aInest.end(), aInest_.begin(), aInest_.end(),
                  [](double x, double y) {
                    return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
                  })) {
    aChanged.emplace_back("stats.inestList");
  }
  for (std::string& z : mnar_->changed(rs_)) aChanged.push_back(std::move(z));
  for (std::string& z : levelization_->changed(rs_)) aChanged.push_back("methods." + z);
  if (aChanged.empty()) return;
  for (const std::string& z : aChanged) {
    std::fprintf(stderr, "vu: BY group %d wrote the driver's %s\n", rs_.iByGroup, z.c_str());
  }
  std::abort();
}

}  // namespace frame
