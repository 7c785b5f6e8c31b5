#pragma once
// Data input of one BY group: the per-group reset, the reading pass, the pattern sort into
// pattern groups, the parameter data sets and the transformations. Called by the procedure
// driver (frame/driver.cpp) in its order; EM, the MCMC steps, the tables and the writers read
// what these leave: the BY-group summary in `RunState::stats`, the sorted records of VUPSORT and
// the pattern-group list. Walking the groups and their records: `for_each_sorted_record`.
//
// The per-group reset (by_group_reset.cpp): `vupbini` resets the sizes, counters, sums, extremes,
// bound copies, utility files and plot series; `vupbin2` applies NIMPUTE=PCTMISSING (a refused
// allocation ends the run with exit code 1016).
//
// The reading pass (reading_pass.cpp, `vupin`). Pass 1 streams DATA= into VUPDATA and VUPMISS, a
// block of up to 1,024 rows a host call (`xyvgetn`, each row copied into the storage the read
// descriptor is bound to; `xybyget` and `xyvget` row by row where the host gives no blocks); each
// record's donor values (`RecordLayout::donor_values`) take the values read before any
// transformation. It sums the complete-case, available-case and pairwise statistics (the pairs of
// an incomplete observation without a branch per pair). Between the passes come the summary,
// variable status, standardisation and kept list. Pass 2 streams VUPDATA into VUPDAT1
// (standardised) and VUPMIS1, each member written and read 32 KiB a host call (member_blocks.h).
// Where the members are held in memory, pass 2 rewrites the kept records over VUPDATA's where they
// lie (`MemberRecords`, through `xcview`; until a record is dropped, each is standardised where it
// lies, without a copy) and VUPDATA's bytes become VUPDAT1's (`xcswap`), so that VUPDAT1 takes no
// fresh memory; the skip flags are rewritten in VUPMISS the same way and become VUPMIS1's. Records
// dropped in pass 2 (every kept variable missing) leave `usedFreq` / `usedWeight`, and the kept
// records are numbered again from 0, so that the OUT= writers, which place the records by number
// among `keptCount`, find no gap; such observations get note 661/792.
//
// The pattern sort (pattern_sort.cpp, `vupsort`): the order is by the pattern words, then by
// observation number. When the step's memory account (SORTSIZE, host/memory_account.h) grants the
// index of VUPDAT1's records (and their copies when the member is in its file), the records are
// sorted in memory by their pattern words (copied side by side), then by place, as they come in
// observation order: from 2,048 records a stable radix sort of the words' bytes (word_order.h),
// below it a comparison sort, the same order either way. The records are read where they lie in
// VUPDAT1's memory (their places found once, by the load), put in order there cycle by cycle and
// handed to VUPSORT whole (`xcswap`); from a member in its file they are copied into one block on
// huge pages (numeric/bulk_memory.h). Otherwise, or when that memory is refused, the host sort
// orders them. Then one pass in order (into VUPSORT, written a block at a time, unless the records
// were ordered in place) builds the pattern-group list (pattern_groups.h), sized at once when the
// in-memory sort counted the patterns.
//
// The parameter data sets (parameter_sets.cpp): `vupines` (INEST=), `vupinpr` (PRIOR=INPUT=;
// TYPE=CORR or TYPE=COV is one input prior), `vupest1` (INITIAL=INPUT=). Values are kept as read
// and standardised with each BY group's location and scale. An INEST= set with a negative variance
// gets warning 661/769 per variable; one without, whose covariance matrix is indefinite (smallest
// eigenvalue of its correlation form below -`kSweepTolerance` times the largest,
// `numeric::zeigval`), warning 661/793. The transformations (transform.cpp): `vuptran`, `vuptrn1`,
// `vuprtrn`, `vuprtr1` (EXP, LOG, LOGIT, POWER, BOXCOX).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "normal/pattern_groups.h"
#include "record/run_state.h"

namespace normal {

// One INEST= parameter set (one `_Imputation_` value), in order of first appearance.
struct ImputationParmNode {
  int32_t imputationNumber;    // `_Imputation_` of its rows
  int64_t seed;                // 0: no seed; else a checked seed that restarts the stream
  std::span<double> rawMean;   // per analysis variable, data scale as read (missing until read)
  std::span<double> rawCov;    // packed, data scale as read
  std::span<double> parmMean;  // standardised with the current BY group's location and scale
  std::span<double> parmCov;   // packed, standardised
  ImputationParmNode* next;
};

// xbylist's result for a parameter data set without DATA='s BY variables: it is read whole, once,
// for every BY group.
inline constexpr int32_t kReadOnceForAllGroups = 2;

// The rows of one parameter data set that a BY group reads, as its read descriptor moves them into
// the read targets (`sets.inestImputation` for INEST=, `sets.inTypeText`, `sets.inNameText` at its
// full width, `rec.valueBuffer`'s nVarAll values), read for a group that runs in a run state of its
// own (frame/group_state.h), so that the group reads neither the data set's cursor nor the
// driver's read targets.
struct ParameterRows {
  bool bFound = false;              // the data set has the group (a data set read whole has)
  std::vector<double> aImputation;  // per row (INEST= only)
  std::vector<char> aText;          // per row 8 bytes of `_TYPE_`, then `_NAME_`
  std::vector<double> aValue;       // per row nVarAll values
};

// The rows of the parameter data sets an MCMC run reads (INEST=, PRIOR=INPUT=, INITIAL=INPUT=), of
// one BY group.
struct GroupParameterRows {
  ParameterRows inest, prior, initial;
};

// On the step's thread: reads into *pRows the rows that the BY group current in hData (DATA= or
// a view of its group) takes from each parameter data set rs reads, through rs's read descriptors:
// the parameter set's group of the same BY values, or the whole data set when it has none of
// DATA='s BY variables. rs's read targets are left as they were. The readers (`vupines`,
// `vupinpr`, `vupest1`) of a run state whose `sets.pGroupRows` points at them take these rows, and
// give the messages of a group the data set lacks, as they would reading the data set itself.
void read_group_parameter_rows(record::RunState& rs, host::Handle hData, GroupParameterRows* pRows);

// A copy in rs's run pool of the INEST= parameter sets from pFrom on (a list read once for every
// BY group), for a run state that standardises them apart from pFrom's; null for null. A refused
// allocation ends the run (message 39/2, exit code 1016).
ImputationParmNode* copy_inest_list(record::RunState& rs, const ImputationParmNode* pFrom);

// Per-group reset: the group pool made anew (the previous group's storage in it freed, the
// fields that pointed into it cleared; a refusal writes 39/1 and ends the run with exit code
// 1016), sizes, counters, sums, extremes, working copies of the bound values, the identity
// processing order; truncates the utility files of the group. Returns 0.
int vupbini(record::RunState& rs);
// NIMPUTE=PCTMISSING after the reading pass: NIMPUTE from the FREQ-weighted share of incomplete
// observations within MIN= and MAX=, and the arrays sized by it (group pool). An allocation the
// pool refuses
// writes message 39/1 and ends the run with exit code 1016. Returns 0.
int vupbin2(record::RunState& rs);
// The NIMPUTE that PCTMISSING gives for the counts (MIN= and MAX= applied).
int32_t pct_missing_imputations(double completeFreq, double usedFreq, int32_t min, int32_t max);

// The reading pass of the current BY group (host positioned at its start): VUPDATA and VUPMISS,
// the summary, then VUPDAT1 and VUPMIS1 of the kept, standardised records. 0 to go on; 1 after an
// error message (return code 112; 661/318 when pass 2 keeps no record); -1, with no message and
// the return code as it was, when no observation read has a missing value in an analysis variable
// (the driver then writes the group's observations to OUT= as they were read).
int vupin(record::RunState& rs);

// The pattern sort of VUPDAT1 into VUPSORT and the pattern groups: in memory when VUPDAT1's
// records fit the memory budget, else through the host sort. 0, or 1 after a message (return code
// at least 112).
int vupsort(record::RunState& rs);

// The memory budget of the passes that hold a BY group's records in memory, in bytes: the
// SORTSIZE system option (bytes, or with K, M or G), 256M when it is not set or not a memory size.
int64_t memory_budget();

// Whether analysis position p is missing in a record of the utility files (a missing number or
// an all-blank character CLASS value).
bool record_missing(const record::RunState& rs, const char* pRecord, int32_t p);
// Reads the records of VUPSORT from its start, group by group in the order of the pattern-group
// list: `visit` gets the group and each of its records (`recordLength` bytes, fields through
// `rs.rec.layout`); a non-zero result of `visit` stops the walk and is returned. A file failure
// returns the negative status.
int for_each_sorted_record(
    record::RunState& rs,
    const std::function<int(const MissPatternGroup& group, const char* pRecord)>& visit);
// The group means of the patterns table, group by group in list order: `visit` gets the group's
// index and its means (per value of the record's value area up to the count the pattern sort
// keeps, FREQ-weighted, standardised, missing where the group observes no value). Held means
// are handed as they are; otherwise each group's are summed from its records in VUPSORT as the
// pattern sort sums them (the same values in the same order, so the same bits). A non-zero
// result of `visit` stops the walk and is returned; a file failure returns the negative status.
int for_each_group_means(
    record::RunState& rs,
    const std::function<int(int32_t iGroup, std::span<const double> aMean)>& visit);

// INEST= per BY group (errors end the run, exit code 1008).
int vupines(record::RunState& rs);
// PRIOR=INPUT= per BY group (errors end the run, exit code 1008).
int vupinpr(record::RunState& rs, record::InputPrior* pPrior);
// INITIAL=INPUT= chain start into chainStartMean and chainStartCov; always 0.
int vupest1(record::RunState& rs);

// Transformations (kind 0 none, 1 EXP, 2 LOG, 3 LOGIT, 4 POWER, 5 BOXCOX), each 0 on success and
// 1 when a value lies outside the transformation's domain or the result would overflow.
// Row forms: value i belongs to continuous variable i (`contVar`); missing values pass; the row
// stops at the first failing value.

// Transforms a row of values onto the analysis scale.
int vuptran(const record::RunState& rs, int32_t n, double* aValue);
// Transforms a row of values back onto the data's scale.
int vuprtrn(const record::RunState& rs, int32_t n, double* aValue);
// Transforms one present value of analysis position p onto the analysis scale.
int vuptrn1(const record::RunState& rs, int32_t p, double* pValue);
// Transforms one present value of analysis position p back onto the data's scale.
int vuprtr1(const record::RunState& rs, int32_t p, double* pValue);
// The forward and inverse of one value with explicit constants (cGiven: C= given).
int transform_forward(int kind, bool cGiven, double c, double lambda, double* pValue);
int transform_inverse(int kind, bool cGiven, double c, double lambda, double* pValue);

}  // namespace normal
