#pragma once
// Predictive mean matching over more donors than the memory budget holds (REGPMM over records
// that are not held): the donors ordered by prediction through the host sort, and the
// recipients too, so that one walk over both in that order finds every recipient's list with
// only a window of the ordered donors in memory; a third sort puts the lists back in record
// order, and the picks are made record by record as the search in memory makes them: the same
// donors, the same draws. The utility files are read and written in order, never at random
// places. Called by vupmreg (regression.cpp) when the donors' search in memory is refused.

#include <cstdint>
#include <vector>

#include "host/types.h"
#include "levelize/levelize.h"
#include "record/run_state.h"
#include "sequential/donor_search.h"

namespace sequential {

// The bytes a donor takes in the search in memory: DonorSearch's arrays (56, as over held
// records: donor_search_bytes) and order_donors's four arrays by rank (the predictions and ranks
// it orders, the values and donor values it keeps: 32), each sized once to the donors. What
// vupmreg reserves per donor, with kDonorGranuleBytes for the granules of the store of large
// blocks that the arrays round up to, before it orders its donors in memory.
inline constexpr int64_t kDonorBytesInMemory = 88;
inline constexpr int64_t kDonorGranuleBytes = int64_t{512} << 10;

// Where a window walk takes its donors from: in the search's order (prediction ascending and
// finite, equal ones by ascending file rank), all of a run of equal predictions.
class OrderedDonors {
 public:
  virtual ~OrderedDonors() = default;
  // Back to the first donor; false when the source cannot start again.
  virtual bool rewind() = 0;
  // The next donor's prediction, value, donor value (as read) and file rank; false after the
  // last or when a read failed (failed()).
  virtual bool next(double* pPredicted, double* pValue, double* pDonor, int64_t* pRank) = 0;
  virtual bool failed() const = 0;
};

// The lists of recipients asked for in ascending prediction, from a window of ordered donors:
// the first K of each run of equal predictions kept (as DonorSearch keeps them), the window
// moved on as the recipients' searches reach its end, and each list that of DonorSearch over
// all the donors, place by place. A search that reads past the window's start (donors within the
// rounding tolerance of one another further back than the window keeps) starts the donors
// again from an earlier place.
class DonorWindowWalk {
 public:
  // Lists of K places (K >= 1) over donors, the window holding nWindow donors to begin with.
  DonorWindowWalk(int32_t K, int64_t nWindow, OrderedDonors& donors);
  // mu's list into aY and aD (K places), as DonorSearch::nearest gives it (the donors' values,
  // missing at a place without a donor), and the donors' donor values into aDonor; mu finite.
  // Recipients asked in ascending order move the window forward only. False when the donors
  // could not be read.
  bool nearest(double mu, double* aY, double* aD, double* aDonor);
  // The donors held now (for tests: the window stays bounded).
  int64_t window_size() const { return static_cast<int64_t>(aX_.size()); }

 private:
  // Reads donors until the window holds nCapacity_ or they end; false on a failed read.
  bool fill();
  // The window again from the iFrom-th donor kept (donors read again from the first).
  bool reload(int64_t iFrom);
  // Whether the next donor read is one too many of its run (at most K are kept).
  bool cut(double x);

  int32_t K_;
  int64_t nCapacity_;
  OrderedDonors& donors_;
  std::vector<double> aX_, aValue_, aDonor_;
  std::vector<int64_t> aRank_;
  std::vector<double> aPlace_;  // the search's values: each donor's place among those kept
  int64_t iFirst_ = 0;          // the place of aX_[0] among the donors kept
  bool bEnd_ = false;           // every donor is read
  bool bAny_ = false;           // a donor was read since the start
  double last_ = 0;             // the prediction read last, and how many of its run were read
  int64_t nInRun_ = 0;
  DonorSearch search_;
  bool bStale_ = true;  // the window changed since search_ took it
};

// REGPMM's values of position p over records that are not held, from donors too many to hold:
// the donors are the fit rows vupregi wrote to hScratch (nColumn design values, the value, the
// donor value as read),
// aDraw (nColumn coefficients) predicts them and the recipients; each record of hIn whose value
// is to be drawn (its VUPFCS flag under the FCS cycles, else its value missing) with a usable
// design row gets the value of one of its nDonor nearest donors (one uniform per record, in
// record order) and its donor value, the MNAR adjustment of the prediction first with bAdjust;
// every record goes to hOut. 0; 1 when the BY group is abandoned (a prediction the completed data
// cannot hold, 661/385; a list short of nDonor donors, 661/400); the code of a failed file
// (file_failed) or sort. A record with a CLASS level the model has not seen ends the run at its
// place (vupclev).
int impute_streamed_donors(record::RunState& rs, int32_t p, int32_t nColumn, int32_t nDonor,
                           const double* aDraw, bool bAdjust, host::Handle hIn, host::Handle hOut,
                           host::Handle hScratch);

}  // namespace sequential
