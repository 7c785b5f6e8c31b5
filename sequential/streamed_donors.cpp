// REGPMM over donors too many to hold in memory (streamed_donors.h): three host sorts and a walk
// over the ordered donors and recipients with a window of the donors in memory.

#include "sequential/streamed_donors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "host/message_names.h"
#include "host/services.h"
#include "host/utility.h"
#include "host/values.h"
#include "normal/mcmc.h"
#include "normal/member_blocks.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "sequential/mnar_hooks.h"
#include "sequential/record_stream.h"
#include "sequential/regression.h"
#include "sequential/sequential.h"

namespace sequential {

// The scratch members of the search, opened at its first need in a step; the step closes them
// when it ends.
struct StreamedDonorFiles {
  host::Handle hFirst = 0;
  host::Handle hSecond = 0;
};

namespace {

using record::RunState;

// The donors a search may read beyond the window's start that the last search read, kept when
// the window moves on: the next recipient (further on) reads no further back unless donors lie
// within the rounding tolerance of one another.
constexpr int64_t kWindowMargin = 16;
// The donors a window holds to begin with.
constexpr int64_t kWindowDonors = 8192;

// The rows of the files: a donor (prediction, value, donor value, file rank), a recipient
// (prediction, record index), a list (record index, the K values, missing where the list has no
// donor, then the K donor values).
constexpr int64_t kDonorWidth = 4;
constexpr int64_t kRecipientWidth = 2;

// Opens a scratch member; a member that cannot be opened ends the run as one of the procedure's
// own utility files does (661/197, exit code 1012).
host::Handle open_scratch() {
  host::UtilityOpenRequest request{};
  std::memset(request.aLibrary, ' ', sizeof request.aLibrary);
  std::memset(request.aMemberName, ' ', sizeof request.aMemberName);
  std::memset(request.aMemberType, ' ', sizeof request.aMemberType);
  request.options = 0x84000008u;
  host::Handle handle = 0;
  if (host::xcopen(&handle, &request) < 0) {
    record::log_message(msg::impute::kSet, msg::impute::kUtilityFileProcedureCannot);
    record::exit_run(host::ExitCode::kHostResource);
  }
  return handle;
}

StreamedDonorFiles& files_of(RunState& rs) {
  if (!rs.methods.streamedDonors) {
    rs.methods.streamedDonors = std::make_shared<StreamedDonorFiles>();
  }
  StreamedDonorFiles& files = *rs.methods.streamedDonors;
  if (files.hFirst == 0) files.hFirst = open_scratch();
  if (files.hSecond == 0) files.hSecond = open_scratch();
  return files;
}

// Sorts the n rows of nWidth doubles of hIn into hOut by their first double, ascending, rows of
// equal keys in their order. False after a failure (the status's text in the log, return code
// 112).
bool sort_rows(RunState& rs, host::Handle hIn, host::Handle hOut, int64_t n, int64_t nWidth) {
  host::xcpoint(hIn, host::kUtilityRewind);
  host::xcpoint(hOut, host::kUtilityTruncate);
  std::vector<double> aRow(static_cast<size_t>(nWidth));
  const host::SortKey aKey[1] = {{0, 8, host::kSortKeyDouble, host::kSortAscending, 0}};
  const int status = record::sort_utility_member(hIn, hOut, 8 * nWidth, aRow.data(), n, aKey);
  if (status == 0) return true;
  host::xprrlog(0, status);
  record::raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
  return false;
}

// Rows of nWidth doubles read from a member's start, a block at a time.
class RowReader {
 public:
  RowReader(host::Handle member, int64_t nWidth, int64_t nRow)
      : reader_((host::xcpoint(member, host::kUtilityRewind), member), 8 * nWidth, nRow) {}
  // The next row, or null after the last or when a read failed (failed()).
  const double* next() {
    const char* p = reader_.next();
    if (p == nullptr) {
      bFailed_ = reader_.status() != host::kUtilityEnd;
      return nullptr;
    }
    return reinterpret_cast<const double*>(p);
  }
  bool failed() const { return bFailed_; }

 private:
  normal::MemberReader reader_;
  bool bFailed_ = false;
};

// The sorted donor file as the walk's donors.
class FileDonors final : public OrderedDonors {
 public:
  FileDonors(host::Handle member, int64_t nRow) : member_(member), nRow_(nRow) { rewind(); }
  bool rewind() override {
    pReader_ = std::make_unique<RowReader>(member_, kDonorWidth, nRow_);
    return true;
  }
  bool next(double* pPredicted, double* pValue, double* pDonor, int64_t* pRank) override {
    const double* aRow = pReader_->next();
    if (aRow == nullptr) return false;
    *pPredicted = aRow[0];
    *pValue = aRow[1];
    *pDonor = aRow[2];
    *pRank = static_cast<int64_t>(aRow[3]);
    return true;
  }
  bool failed() const override { return pReader_->failed(); }

 private:
  host::Handle member_;
  int64_t nRow_;
  std::unique_ptr<RowReader> pReader_;
};

bool finite_completed(double x) {
  return std::fabs(x) <= normal::kLargestCompleted;
}

// Where the recipients' pass stopped before the end: the record at which the BY group is
// abandoned (a prediction the completed data cannot hold) or the run ends (a CLASS level the
// model has not seen); the records after it are never imputed.
struct Stop {
  enum class Kind { kNone, kNotFinite, kUnknownLevel };
  Kind kind = Kind::kNone;
  int64_t iRecord = -1;
};

// The donors of hScratch's fit rows (nColumn design values, the value, the donor value) with finite
// predictions, in file order, to hDonors; their count into *pn. False when a read or write
// failed.
bool write_donors(const double* aDraw, int32_t nColumn, int64_t nFitRow, host::Handle hScratch,
                  host::Handle hDonors, int64_t* pn) {
  host::xcpoint(hDonors, host::kUtilityTruncate);
  RowReader rows(hScratch, nColumn + 2, nFitRow);
  normal::MemberWriter out(hDonors);
  int64_t n = 0;
  int64_t iRank = 0;
  for (const double* aRow = rows.next(); aRow != nullptr; aRow = rows.next(), ++iRank) {
    // The prediction summed in column order, as order_donors sums it.
    double predicted = 0;
    for (int32_t i = 0; i < nColumn; ++i) predicted += aRow[i] * aDraw[i];
    if (!std::isfinite(predicted)) continue;  // a donor no list takes
    const std::array<double, kDonorWidth> aDonor = {predicted, aRow[nColumn], aRow[nColumn + 1],
                                                    static_cast<double>(iRank)};
    if (!out.add(aDonor.data(), sizeof aDonor)) return false;
    ++n;
  }
  *pn = n;
  return !rows.failed() && out.flush();
}

// The recipients of hIn (records to draw with a usable design row) with their predictions, in
// record order, to hRecipients, up to the record where the pass stops (*pStop); their count into
// *pn. False when a read or write failed.
bool write_recipients(RunState& rs, int32_t p, int32_t nColumn, const double* aDraw, bool bAdjust,
                      host::Handle hIn, host::Handle hRecipients, int64_t* pn, Stop* pStop) {
  host::xcpoint(hRecipients, host::kUtilityTruncate);
  const bool bFcsFlags = rs.methods.readingFcsFlags != 0;
  const bool bCheckLevels = first_use(rs) && !rs.fit.fillPass;
  const bool bEvery = reads_every_record(rs, p);
  std::vector<double> aRow(static_cast<size_t>(std::max(nColumn, 1)));
  normal::MemberWriter out(hRecipients);
  rs.fit.currentPosition = p;
  RecordStream records(rs, hIn, 0, bFcsFlags);
  int64_t n = 0;
  while (records.next()) {
    const bool bDraw = bFcsFlags ? records.flag(p) : std::isnan(record_value(rs, p));
    if (!bDraw && !bEvery) continue;
    const DesignRead r = read_design(rs, p, aRow.data(), true);
    if (bDraw && !r.bUsable && r.bUnknownClass && bCheckLevels) {
      *pStop = {Stop::Kind::kUnknownLevel, records.index()};
      break;
    }
    if (!bDraw || !r.bUsable) continue;
    double mu = 0;
    for (int32_t i = 0; i < nColumn; ++i) mu += aRow[static_cast<size_t>(i)] * aDraw[i];
    if (bAdjust) mnar_adjust(rs, p, &mu);
    if (!finite_completed(mu)) {
      *pStop = {Stop::Kind::kNotFinite, records.index()};
      break;
    }
    const std::array<double, kRecipientWidth> aRecipient = {mu,
                                                            static_cast<double>(records.index())};
    if (!out.add(aRecipient.data(), sizeof aRecipient)) return false;
    ++n;
  }
  *pn = n;
  return !records.failed() && out.flush();
}

// The list of every recipient of hSorted (ascending prediction) from the ordered donors of
// hDonors, to hLists: the record index, the K values (missing where the list has no donor), then
// the K donor values. False when a read or write failed.
bool write_lists(int32_t K, host::Handle hDonors, int64_t nDonor, host::Handle hSorted,
                 int64_t nRecipient, host::Handle hLists) {
  host::xcpoint(hLists, host::kUtilityTruncate);
  FileDonors donors(hDonors, nDonor);
  DonorWindowWalk walk(K, kWindowDonors, donors);
  RowReader recipients(hSorted, kRecipientWidth, nRecipient);
  normal::MemberWriter out(hLists);
  std::vector<double> aList(2 * static_cast<size_t>(K) + 1);
  std::vector<double> aD(static_cast<size_t>(K));
  for (const double* aRecipient = recipients.next(); aRecipient != nullptr;
       aRecipient = recipients.next()) {
    double* aY = aList.data() + 1;
    if (!walk.nearest(aRecipient[0], aY, aD.data(), aY + K)) return false;
    aList[0] = aRecipient[1];
    if (!out.add(aList.data(), 8 * aList.size())) return false;
  }
  return !recipients.failed() && out.flush();
}

// The imputing pass: every record of hIn to hOut, each recipient's value picked from its list
// (hLists, in record order) with its donor value, until the stop. 0, 1 when the group is
// abandoned, or file_failed.
int pick_values(RunState& rs, int32_t p, int32_t nColumn, int32_t K, host::Handle hIn,
                host::Handle hOut, host::Handle hLists, int64_t nList, const Stop& stop) {
  RowReader lists(hLists, 2 * int64_t{K} + 1, nList);
  const double* aList = lists.next();
  // pick_donor draws a place of the list (its value, missing where the list has none).
  std::vector<double> aPlace(static_cast<size_t>(K));
  std::vector<double> aD(static_cast<size_t>(K));
  std::vector<double> aRow(static_cast<size_t>(std::max(nColumn, 1)));
  rs.fit.currentPosition = p;
  RecordStream records(rs, hIn, hOut, false);
  while (records.next()) {
    const int64_t iRecord = records.index();
    if (iRecord == stop.iRecord) {
      if (stop.kind == Stop::Kind::kNotFinite)
        return record::abandon_group(rs, msg::impute::kImputedValueTooLarge,
                                     {host::MsgArg::text(record::group_scope(rs))});
      read_design(rs, p, aRow.data(), true);
      vupclev(rs, current_input(rs, p), p);
    }
    if (aList == nullptr || static_cast<int64_t>(aList[0]) != iRecord) continue;
    for (int32_t i = 0; i < K; ++i) {
      const bool bEmpty = std::isnan(aList[1 + i]);
      aD[static_cast<size_t>(i)] = bEmpty ? kDonorEmpty : 0.0;
      aPlace[static_cast<size_t>(i)] = bEmpty ? host::kMissing : static_cast<double>(i);
    }
    double place = 0;
    if (pick_donor(rs, p, K, aPlace.data(), aD.data(), &place) != 0) return 1;
    const auto j = static_cast<int64_t>(place);
    record_value(rs, p) = aList[1 + j];
    if (double* pDonor = record_donor_value(rs, p); pDonor != nullptr) *pDonor = aList[1 + K + j];
    aList = lists.next();
  }
  if (records.failed() || lists.failed() || !records.finish()) return file_failed(rs);
  return 0;
}

}  // namespace

DonorWindowWalk::DonorWindowWalk(int32_t K, int64_t nWindow, OrderedDonors& donors)
    : K_(std::max(K, 1)),
      nCapacity_(std::max<int64_t>(nWindow, 2 * (K_ + kWindowMargin))),
      donors_(donors) {}

bool DonorWindowWalk::cut(double x) {
  nInRun_ = bAny_ && x == last_ ? nInRun_ + 1 : 1;
  bAny_ = true;
  last_ = x;
  return nInRun_ > K_;
}

bool DonorWindowWalk::fill() {
  while (!bEnd_ && static_cast<int64_t>(aX_.size()) < nCapacity_) {
    double x = 0, value = 0, donor = 0;
    int64_t iRank = 0;
    if (!donors_.next(&x, &value, &donor, &iRank)) {
      if (donors_.failed()) return false;
      bEnd_ = true;
      break;
    }
    if (cut(x)) continue;
    aPlace_.push_back(static_cast<double>(iFirst_) + static_cast<double>(aX_.size()));
    aX_.push_back(x);
    aValue_.push_back(value);
    aDonor_.push_back(donor);
    aRank_.push_back(iRank);
  }
  bStale_ = true;
  return true;
}

bool DonorWindowWalk::reload(int64_t iFrom) {
  if (!donors_.rewind()) return false;
  aX_.clear();
  aValue_.clear();
  aDonor_.clear();
  aRank_.clear();
  aPlace_.clear();
  bEnd_ = false;
  bAny_ = false;
  iFirst_ = 0;
  for (; iFirst_ < iFrom; ++iFirst_) {
    double x = 0, value = 0, donor = 0;
    int64_t iRank = 0;
    do {
      if (!donors_.next(&x, &value, &donor, &iRank)) return false;
    } while (cut(x));
  }
  return fill();
}

bool DonorWindowWalk::nearest(double mu, double* aY, double* aD, double* aDonor) {
  if (!bAny_ && !fill()) return false;
  for (;;) {
    if (bStale_) {
      search_.assign_ordered(K_, aX_, aPlace_, aRank_);
      bStale_ = false;
    }
    int64_t iLow = 0, iHigh = 0;
    search_.nearest_reach(mu, aY, aD, &iLow, &iHigh);
    const auto n = static_cast<int64_t>(aX_.size());
    const bool bRight = iHigh >= n && !bEnd_;
    const bool bLeft = iLow < 0 && iFirst_ > 0;
    if (!bRight && !bLeft) {
      // The places the search gives name the window's donors: their values and donor values.
      for (int32_t i = 0; i < K_; ++i) {
        if (!(aD[i] < kDonorEmpty)) {
          aY[i] = host::kMissing;
          aDonor[i] = host::kMissing;
          continue;
        }
        const auto j = static_cast<size_t>(static_cast<int64_t>(aY[i]) - iFirst_);
        aY[i] = aValue_[j];
        aDonor[i] = aDonor_[j];
      }
      return true;
    }
    if (bLeft) {
      // Donors within the rounding tolerance of one another further back than the window
      // reaches: the window again from a window's length further back.
      if (!reload(std::max<int64_t>(0, iFirst_ - nCapacity_))) return false;
      continue;
    }
    // The search reached the window's end: the donors before those it read (less a margin) go,
    // and the window fills up again; a window the search needs mostly whole grows.
    const int64_t nDrop = std::clamp<int64_t>(iLow - kWindowMargin, 0, n);
    aX_.erase(aX_.begin(), aX_.begin() + nDrop);
    aValue_.erase(aValue_.begin(), aValue_.begin() + nDrop);
    aDonor_.erase(aDonor_.begin(), aDonor_.begin() + nDrop);
    aRank_.erase(aRank_.begin(), aRank_.begin() + nDrop);
    aPlace_.erase(aPlace_.begin(), aPlace_.begin() + nDrop);
    iFirst_ += nDrop;
    if (2 * static_cast<int64_t>(aX_.size()) > nCapacity_) nCapacity_ *= 2;
    if (!fill()) return false;
  }
}

int impute_streamed_donors(RunState& rs, int32_t p, int32_t nColumn, int32_t nDonor,
                           const double* aDraw, bool bAdjust, host::Handle hIn, host::Handle hOut,
                           host::Handle hScratch) {
  const int32_t K = std::max(nDonor, 1);
  const StreamedDonorFiles& files = files_of(rs);
  // The donors ordered: to the first member, sorted into the second.
  int64_t nDonorRow = 0;
  if (!write_donors(aDraw, nColumn, rs.methods.donorCount[p], hScratch, files.hFirst, &nDonorRow)) {
    return file_failed(rs);
  }
  if (!sort_rows(rs, files.hFirst, files.hSecond, nDonorRow, kDonorWidth)) return 1;
  // The recipients: to the first member, sorted into the scratch file (its fit rows are read).
  int64_t nRecipient = 0;
  Stop stop;
  if (!write_recipients(rs, p, nColumn, aDraw, bAdjust, hIn, files.hFirst, &nRecipient, &stop)) {
    return file_failed(rs);
  }
  if (!sort_rows(rs, files.hFirst, hScratch, nRecipient, kRecipientWidth)) return 1;
  // The lists by prediction to the first member, then in record order into the second.
  if (!write_lists(K, files.hSecond, nDonorRow, hScratch, nRecipient, files.hFirst)) {
    return file_failed(rs);
  }
  if (!sort_rows(rs, files.hFirst, files.hSecond, nRecipient, 2 * int64_t{K} + 1)) return 1;
  return pick_values(rs, p, nColumn, K, hIn, hOut, files.hSecond, nRecipient, stop);
}

}  // namespace sequential
