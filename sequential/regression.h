#pragma once
// The parts of the regression and predictive mean matching model that the FCS passes and the
// tests use besides the entry vupmreg (models.h).
//
// REG and REGPMM (vupmreg, vupregi, draw_regression, match_donor, check_bounds;
// regression_internal.h: the draw of one value, ValueDraw, and the prediction of a plain design
// from a record's values, PlainPredictor, which the fit and the streamed draws share with
// held_draws.cpp). The draw of an imputed value is y* = mu + sigma* / sqrt(w) z with w the
// record's analysis weight FREQ x WEIGHT. Over records that are not held, the fit and the draws
// read the records a block at a time (RecordStream, record_stream.h: 256 KiB a host call, the
// VUPFCS flags alongside, each block written out whole), a direct design's rows built from the
// records' values and summed in blocks (zscp_rows), the draws of REG a block of 256 records at a
// time as over held records: the same bytes as a record at a time. REGPMM searches its donors in
// memory when the step's memory account grants the search (kDonorBytesInMemory a donor:
// order_donors reads the donor file a block at a time into arrays sized once to the fit's donor
// count); else impute_streamed_donors (streamed_donors.*) orders the donors and the recipients
// by prediction through the host sort, finds each recipient's list by one walk over both with a
// window of the ordered donors in memory (DonorWindowWalk: DonorSearch::assign_ordered and
// nearest_reach, the window moved on as the searches reach its end and started again from an
// earlier place when a search reads before its start), puts the lists back in record order by a
// third sort and picks the values record by record: the lists of the search in memory, place by
// place, each with the donors' values as read. REGPMM's donor search in memory holds each
// donor's rank (the index of its held record, else its row's place in the donor file, whose rows
// carry the record's donor value after the value); the pick reads the donor's value and its
// donor value (the value as read, donor_value_of) by the rank and writes both into the
// recipient, so that OUT= writes the donor's value exactly as read.

#include <cstdint>
#include <span>
#include <vector>

#include "host/memory_account.h"
#include "host/types.h"
#include "record/run_state.h"
#include "sequential/donor_search.h"
#include "sequential/sequential.h"

namespace sequential {

class DonorSearch;

// The fitting rows a held REGPMM fit keeps for its donors (held_draws.h).
struct HeldFitRows;

// The donor rows of a REGPMM fit over held records read through the levelization (a MODELOBS=
// selection, a design that is not direct): the rows vupregi would write to the donor file (nColumn
// design values, the value, the donor value as read), kept in memory instead when the step's
// memory account grants a row for every held record. A worker has no donor file: there a refusal
// of its share fails the fit, and the driver runs the imputation again. Lives for one call of the
// model.
struct DonorRows {
  bool bKept = false;  // the rows are in aRow (else in the donor file)
  host::MemoryReservation memory;
  std::vector<double, SearchAllocator<double>> aRow;
};

// The weighted least-squares fit of position p's value on its design row over the records whose
// value is observed (and usable), by sweeping: vector 0 of the store holds (b, s2), the packed
// matrix the swept crossproducts, the store's df and drop flags are set. With bPmm every fit row
// (design values, then the value) is written to hScratch as a donor, or kept in *pDonorRows (when
// given) over held records, unless the fit reads the held records with direct design rows: then
// the donors are those records themselves and *pHeldDonors (when given) gets the design (else its
// bDirect stays false), and *pFitRows (when given) the fitting rows of a design with CLASS
// columns. Under MONOTONE after the first imputation only the donors are renewed. 1 after message
// 661/395 or 661/396.
int vupregi(record::RunState& rs, int32_t p, host::Handle hInput, host::Handle hScratch, bool bPmm,
            DirectDesign* pHeldDonors = nullptr, HeldFitRows* pFitRows = nullptr,
            DonorRows* pDonorRows = nullptr);

// The posterior draw from the fit: sigma* = sqrt(df s2 / (2 g)) with g ~ Gamma(df / 2), then
// b* = b + sigma* L e with L the lower Cholesky factor of the swept inverse block (dropped columns
// zeroed) and e standard normal deviates (none for dropped columns). aDraw gets (b*, sigma*);
// aFactor (K(K+1)/2 doubles) is work. Consumes the gamma variate, then the deviates in order.
int draw_regression(record::RunState& rs, int32_t p, int32_t K, const double* aFit,
                    const double* aMatrix, const int32_t* aDrop, double df, double* aDraw,
                    double* aFactor);

// The values of a search in memory's donors by rank (order_donors): from the store of large
// blocks, sized once to the donors of the call.
using RankedValues = std::vector<double, SearchAllocator<double>>;

// The nRow donors of hScratch (the fit rows vupregi wrote: design values, the value, the donor
// value as read), read a block at a time, with their predictions (design row x aDraw, nColumn
// columns) ordered for lists of K places; each donor's value in the search is its rank (its
// row's place in the file), the values of the rows in order into *pValue and their donor values
// into *pDonor, each sized once to the rows read. False when a read failed (the host reported
// it).
bool order_donors(int32_t K, const double* aDraw, int32_t nColumn, int64_t nRow,
                  host::Handle hScratch, DonorSearch* pDonors, RankedValues* pValue,
                  RankedValues* pDonor);
// The same for the nRow donor rows kept in memory (aRows, nColumn + 2 values each, in the order
// they would have in the file): the same predictions, order and values. False when aRows holds
// another count of rows.
bool order_donors(int32_t K, const double* aDraw, int32_t nColumn, int64_t nRow,
                  std::span<const double> aRows, DonorSearch* pDonors, RankedValues* pValue,
                  RankedValues* pDonor);

// Predictive mean matching: the K donors nearest to mu in prediction (ties to the donor read
// first, see DonorSearch); one uniform picks among them when K > 1, its value in the search (its
// rank) into *pValue. aY and aD are K places of work. 1 after message 661/400 when fewer than K
// donors with a finite distance exist.
int match_donor(record::RunState& rs, int32_t p, int32_t K, double mu, const DonorSearch& donors,
                double* aY, double* aD, double* pValue);
// The same from the list nearest gave (K places of values aY and distances aD).
int pick_donor(record::RunState& rs, int32_t p, int32_t K, const double* aY, const double* aD,
               double* pValue);

// The redraw check of ROUND=, MINIMUM=, MAXIMUM= and the transformation, on the data scale:
// false rejects; on acceptance *pValue holds the (rounded) standardised value.
bool check_bounds(record::RunState& rs, int32_t p, double* pValue);
// x rounded to a multiple of u, halves to the even multiple (within the rounding thresholds).
double round_half_even_unit(double x, double u);

}  // namespace sequential
