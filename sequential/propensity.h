#pragma once
// The PROPENSITY model's work on its scratch rows (propensity.cpp): the fit of the missingness,
// the scores, the groups and the approximate Bayesian bootstrap. `vuppabb` (models.h) writes the
// rows from the records and merges the result back; its tests reach the steps here.
//
// `vuppabb` (MONOTONE only) writes rows of K + 7 doubles on the output file (the last the record's
// donor value, handed from a donor to its recipients with the value), fits the logistic model of
// the missingness, forms the scores, makes three host sorts (score, donor key, observation number)
// over the output and scratch files, forms groups of nearly equal size, draws per group n_d
// uniforms for the donor pool and one per recipient, and merges the values back into the records.
// Over the group's held records it keeps the rows in memory when the step's memory account grants
// them (and a place in the sorts' order per row): the same fit over the rows in memory, the sorts
// as stable orders of the rows by the host sort's order of keys (missing values first, -0 equal
// to +0), so that the values drawn are those of the sorts through the files; refused, the rows
// take the files and the values are merged into the held records in place.

#include <cstdint>
#include <vector>

#include "host/types.h"
#include "record/run_state.h"

namespace sequential {

// Offsets (in doubles) of the fields of a PropensityRow of K + 7 doubles after the K design
// values.
inline constexpr int32_t kPropValue = 0;      // the variable's value, missing when missing
inline constexpr int32_t kPropIndicator = 1;  // 1 donor, 0 recipient, -2 value but no design
inline constexpr int32_t kPropWeight = 2;
inline constexpr int32_t kPropObsNumber = 3;  // 0, 1, 2 ... in input order
inline constexpr int32_t kPropScore = 4;
inline constexpr int32_t kPropDonorKey = 5;
// The value as read (the record's donor value), carried from a donor to its recipients with the
// value; missing without a donor slot.
inline constexpr int32_t kPropAsRead = 6;
inline constexpr int32_t kPropExtra = 7;

// The sizes of G groups over C sorted rows: the first C mod G groups take C / G + 1 rows, the
// others C / G.
std::vector<int64_t> propensity_group_sizes(int64_t C, int32_t G);

// Steps 2 to 10 of the method on the n PropensityRows of hRows (K design columns): the logistic
// fit of the indicator (estimates into the position's parameter store, slot 0 at imputation 1
// and the current imputation's slot), the scores, three sorts through the host sort, the groups of
// nGroups[p] rows, the donor pools and picks (uniforms from the run's stream). On return 0 hScratch
// holds the rows again in observation order, every recipient with its donor's value. Returns 1
// after the fitter's failure, a failed sort (its status in the log, return code 112), fewer than 2
// scored rows per group (661/337) or a group without a donor (661/338), return code 112.
int propensity_from_rows(record::RunState& rs, int32_t p, int32_t K, int64_t n, host::Handle hRows,
                         host::Handle hScratch);

}  // namespace sequential
