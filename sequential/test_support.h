#pragma once
// Test support of the sequential models: a run state with one analysis position and a fit-row
// file, built inside a host step (vutest::HostFixture::in_step), for the logistic fitter's tests.

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/services.h"
#include "host/utility.h"
#include "record/run_state.h"
#include "runtime/utility/test_support_open_request.h"
#include "sequential/logistic_fit.h"

namespace seqtest {

inline constexpr double kNa = std::numeric_limits<double>::quiet_NaN();

// Occurrences of zText in zLog.
inline int count_of(const std::string& zLog, const std::string& zText) {
  int n = 0;
  for (size_t i = zLog.find(zText); i != std::string::npos; i = zLog.find(zText, i + 1)) ++n;
  return n;
}

// A pool that passes its first n allocations to the host's pool and then refuses.
struct RefusingPool {
  host::MemoryPool base;
  host::MemoryPool* pReal;
  int nLeft;
  static void* allocate(host::MemoryPool* p, int64_t nBytes, uint64_t flags) {
    auto* self = reinterpret_cast<RefusingPool*>(p);
    if (self->nLeft <= 0) return nullptr;
    --self->nLeft;
    return self->pReal->allocate(self->pReal, nBytes, flags);
  }
  static void release(host::MemoryPool* p, void* pBlock, int64_t nSize, uint64_t flags) {
    auto* self = reinterpret_cast<RefusingPool*>(p);
    self->pReal->release(self->pReal, pBlock, nSize, flags);
  }
};

// Position 0 ("Y") imputed by LOGISTIC (or another method) with K design columns and k levels;
// fit rows of K + 2 doubles (LogisticFitRow) in a scratch utility member. Without bCovariance
// the fit gets no covariance to fill (as the propensity model's fits), and none is allocated.
class FitHarness {
 public:
  FitHarness(int32_t K, int32_t k, bool bGlogit, bool bLogistic, bool bCovariance = true)
      : K_(K), P_(static_cast<int32_t>(sequential::logistic_parm_count(K, k, bGlogit))) {
    rs_.runPool = host::xmpoolc(nullptr, 1024, 0x1002);
    rs_.scratchPool = host::xmpoolc(nullptr, 1024, 0x1002);
    aLevels_[0] = k;
    aGlogit_[0] = bGlogit ? 1 : 0;
    aMethod_[0] = bLogistic ? 14 : 11;
    aMult_[0] = 1.0;
    aStoreFlags_.assign(static_cast<size_t>(P_) + K_, 0);
    aStorePtr_[0] = aStoreFlags_.data();
    record::RunMethods& m = rs_.methods;
    m.nLevels = aLevels_;
    m.glogitCopy = aGlogit_;
    m.methodInEffect = aMethod_;
    m.augmentCode = aAugment_;
    m.augmentMult = aMult_;
    m.augmentWeight = aWeight_;
    m.dropFlags = aStorePtr_;
    m.fillDropFlags = aStorePtr_;
    m.useMonotone = 1;
    std::memset(zName_, ' ', sizeof zName_);
    zName_[0] = 'Y';
    aName_[0] = {1, zName_};
    rs_.vars.varNameRefs = aName_;
    rs_.fit.warnDropped = aWarnDropped_;
    rs_.fit.warnNoFit = aWarnNoFit_;
    rs_.fit.warnAdjusted = aWarnAdjusted_;
    aRow_.assign(static_cast<size_t>(K_) + 2, 0.0);
    rs_.fit.pRowBuffer = reinterpret_cast<char*>(aRow_.data());
    rs_.fit.rowLength = 8 * (int64_t{K_} + 2);
    rs_.fit.pDesign = aRow_.data();
    rs_.fit.pResponse = aRow_.data() + K_;
    rs_.fit.pWeight = aRow_.data() + K_ + 1;
    aEstimate_.assign(static_cast<size_t>(P_) + 1, 0.0);
    if (bCovariance) aCov_.assign(static_cast<size_t>(P_ + 1) * (P_ + 2) / 2, 0.0);
    rs_.fit.aEstimate = aEstimate_.data();
    rs_.fit.aCovariance = bCovariance ? aCov_.data() : nullptr;
    const host::UtilityOpenRequest r = vutest::utility_open_request("");
    host::xcopen(&file_, &r);
    host::xcpoint(file_, host::kUtilityTruncate);
  }
  FitHarness(const FitHarness&) = delete;
  FitHarness& operator=(const FitHarness&) = delete;
  ~FitHarness() {
    host::xcclose(file_, host::kUtilityDelete);
    host::xmpoold(refusing_.pReal != nullptr ? refusing_.pReal : rs_.scratchPool);
    host::xmpoold(rs_.runPool);
  }

  record::RunState& rs() { return rs_; }
  host::Handle file() const { return file_; }

  // Appends one fit row.
  void write(const std::vector<double>& aDesign, double y, double w) {
    std::vector<double> a(aDesign);
    a.resize(static_cast<size_t>(K_));
    a.push_back(y);
    a.push_back(w);
    host::xcwrite(file_, a.data(), static_cast<int>(8 * a.size()));
    ++nRow_;
  }
  void truncate() {
    host::xcpoint(file_, host::kUtilityTruncate);
    nRow_ = 0;
  }
  // vuplreg over the rows written; the estimates and covariance are zero-filled first, as the
  // callers do.
  int fit() {
    std::fill(aEstimate_.begin(), aEstimate_.end(), 0.0);
    std::fill(aCov_.begin(), aCov_.end(), 0.0);
    return sequential::vuplreg(rs_, K_, 0, nRow_, file_);
  }
  // The same fit over the rows handed over in memory (as LOGISTIC does) instead of the file.
  int fit_in_memory() {
    std::fill(aEstimate_.begin(), aEstimate_.end(), 0.0);
    std::fill(aCov_.begin(), aCov_.end(), 0.0);
    sequential::FitRowVector aRows;
    for (const std::vector<double>& row : read_all())
      aRows.insert(aRows.end(), row.begin(), row.end());
    aRows.resize(static_cast<size_t>(nRow_ * (K_ + 2)));
    return sequential::vuplreg(rs_, K_, 0, nRow_, aRows);
  }
  // Every row of the file, pseudo-rows included (K + 2 values each).
  std::vector<std::vector<double>> read_all() {
    std::vector<std::vector<double>> a;
    host::xcpoint(file_, host::kUtilityRewind);
    std::vector<double> row(static_cast<size_t>(K_ + 2));
    while (host::xcread(file_, row.data(), static_cast<int>(8 * row.size())) == 0) a.push_back(row);
    return a;
  }
  std::vector<double> estimates() const { return aEstimate_; }
  std::vector<double> covariance() const { return aCov_; }
  std::vector<int32_t> store_flags() const {
    return {aStoreFlags_.begin(), aStoreFlags_.begin() + K_};
  }
  // The scratch pool refuses every allocation after the next n.
  void refuse_allocations_after(int n) {
    refusing_.base = {&RefusingPool::allocate, &RefusingPool::release};
    refusing_.pReal = rs_.scratchPool;
    refusing_.nLeft = n;
    rs_.scratchPool = &refusing_.base;
  }

 private:
  int32_t K_, P_;
  int64_t nRow_ = 0;
  record::RunState rs_{};
  host::Handle file_ = 0;
  RefusingPool refusing_{};
  int32_t aLevels_[1]{}, aGlogit_[1]{}, aMethod_[1]{}, aAugment_[1]{};
  double aMult_[1]{}, aWeight_[1]{};
  std::vector<int32_t> aStoreFlags_;
  int32_t* aStorePtr_[1]{};
  int32_t aWarnDropped_[1]{}, aWarnNoFit_[1]{}, aWarnAdjusted_[1]{};
  char zName_[32];
  record::VarNameRef aName_[1]{};
  std::vector<double> aRow_, aEstimate_, aCov_;
};

}  // namespace seqtest
