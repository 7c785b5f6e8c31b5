#pragma once
// The REG and REGPMM draws into the records held in memory (held_records.h) and the donors of
// REGPMM among them: what vupmreg (regression.cpp) calls when vupregi fitted over the held
// records with direct design rows.
//
// impute_held draws the values into the held records in place, a block of 256 records at a time:
// the records to draw listed, then predicted, then (REG without ROUND=, MINIMUM=, MAXIMUM= or an
// MNAR adjustment, where every value takes one deviate) their deviates drawn in one batch
// (numeric::zrannorv, the same deviates as one call per record), then the values written in
// record order; a BY group abandoned in a block leaves the stream where the record-by-record
// draws would have. REGPMM's draws (impute_held_listed) predict a run of blocks of recipients
// and seek their donors before the picks; the picks of a block of recipients load the values of
// the donors listed a few recipients ahead (prefetch_listed). order_held_donors orders REGPMM's
// donors from the held records themselves, predicted from the fit's kept rows (HeldFitRows) when
// it kept them, and lays their values out in the search's order, so that a pick reads its
// donor's next to the others of its list rather than a held record at a random place.

#include <cstdint>
#include <vector>

#include "host/memory_account.h"
#include "record/run_state.h"
#include "sequential/donor_search.h"
#include "sequential/held_records.h"
#include "sequential/sequential.h"

namespace sequential {

struct ValueDraw;

// The fitting rows of a held REGPMM fit whose design has CLASS columns, kept from the pass of
// the crossproducts for the donors' predictions: row r (from r nPad in aX) holds the nColumn
// design columns, the value, then zeros up to nPad (a multiple of 4), and aAt[r] is its held
// record; the rows are in record order. Lives for one call of the model.
struct HeldFitRows {
  bool bKept = false;  // the fit built the rows (else the donors' rows are built again)
  // Their bytes from the step's memory account; refused, the rows are not kept.
  host::MemoryReservation memory;
  int32_t nColumn = 0;
  int32_t nPad = 0;
  int64_t nRows = 0;
  std::vector<double, SearchAllocator<double>> aX;
  std::vector<int64_t, SearchAllocator<int64_t>> aAt;
};

// Draws the values of the held records to be imputed into their records in place, the other
// models' kept crossproducts following each change. A block of records at a time: their
// predictions, then (when each value takes one deviate) their deviates in one batch, then their
// values in record order, consuming the stream as one record after another would (REGPMM's
// draws go to impute_held_listed). 1 when the BY group is abandoned; the kept crossproducts are
// then forgotten.
int impute_held(record::RunState& rs, HeldRecords& held, const DirectDesign& direct, bool bFcsFlags,
                ValueDraw& draw);

// order_donors (regression.h) for donors among the held records (vupregi's *pHeldDonors):
// position p's fit rows, in record order, each built by `design`, or read from fitRows when the
// fit kept them; each donor's value in the search is its place in the search's order
// (DonorSearch::assign_places). Returns the donors' values (HeldRecords::aOrderedDonorValues) in
// that order, held until the next call.
const DonorValues* order_held_donors(record::RunState& rs, int32_t p, int32_t K,
                                     const double* aDraw, const DirectDesign& design,
                                     const HeldFitRows& fitRows, DonorSearch* pDonors);

}  // namespace sequential
