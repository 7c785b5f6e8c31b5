#pragma once
// The run set-up `vupinit` and its stages. `vupinit` zero-fills the RunState, runs the statement
// parse and fills the run state from the parse result: options with their defaults and checks,
// the variable lists and the method, the data sets, the observation record layout, the utility
// files, the output-delivery object, the graphics mode and plot requests, and the seed. Every
// fatal condition ends the run inside it through the host's exit service; warnings raise
// `returnCode`. The stages are public for the set-up tests; only the driver calls `vupinit`.

#include <span>
#include <string>
#include <vector>

#include "host/parse.h"
#include "record/run_state.h"

namespace frame {

// The whole set-up, in its fixed order. Called once per run by the driver.
void vupinit(record::RunState& rs);

// One plot request of the set-up (frame/setup_plots.cpp), in the run pool: links it after
// *ppLast (or as the head of its list), updates *ppLast and returns it. `position` is an analysis
// position (-1 for WLF); `second` the other variable of a covariance element (-1 otherwise).
record::DiagnosticPlotItem* newgraf(record::RunState& rs, int listKind, int parmKind, int logScale,
                                    int position, int second, record::DiagnosticPlotItem** ppLast);

namespace setup {

// A read descriptor of data set dataSet (DATA= or a view of its BY group, host::xbyview) that
// puts each observation where the reading pass and OUT= take it: the continuous and numeric CLASS
// values in rs.rec.valueBuffer, the raw character and formatted CLASS values, the FREQ value. 0
// and the descriptor in *pGet (ended by host::xvgett); 1 when the host cannot start one.
int data_get(record::RunState& rs, host::Handle dataSet, host::Handle* pGet);

// Opens the run's utility members of WORK (VUPDATA, VUPSORT, ...) into rs.files; a member that
// cannot be opened ends the run (message 661/197, exit code 1012). A thread in a namespace of
// members of its own (record::MemberSpace) opens that namespace's.
void open_utility_files(record::RunState& rs);

// Everything of the set-up after the parse, over the parse result `first` (its VAR slot is
// completed in place). The pools must exist.
void setup_run(record::RunState& rs, host::StatementNode& first);

// What the set-up knows of one DATA= variable (from the host's descriptor).
struct VariableInfo {
  int32_t number = 0;  // DATA= variable number, from 1
  std::string zName;   // as written
  std::string zLabel;  // empty when none
  record::VarType type = record::VarType::kNumeric;
  int32_t length = 8;       // bytes
  int32_t formatWidth = 0;  // width of its format, 0 when it has none
};

// The variable lists of the statements, resolved against DATA=.
struct ListInput {
  std::vector<int32_t> aVar;    // the analysis list after completion (VAR or the host default)
  bool bVarStatement = false;   // a VAR statement was given
  std::vector<int32_t> aClass;  // CLASS list
  std::vector<int32_t> aBy;     // BY list
  std::vector<int32_t> aFreq;   // FREQ list (0 or 1 entries)
};

// Descriptor of DATA= variable `number` (host or test supplied).
using DescribeFn = VariableInfo (*)(void* pUser, int32_t number);

// The MNAR selection-only variables: their count and DATA= numbers (the MNAR set-up's
// `vupmvar` of the sequential methods; tests give a stand-in).
using SelectFn = int (*)(record::RunState& rs, const host::StatementNode& first, int32_t* pnVar,
                         int32_t** paVar);

// Variable lists and maps (the list stage): analysis list, method switches and their
// reconciliation, the MNAR selection variables (through `select`, null for `vupmvar`), CLASS
// checks, names, labels, types, CLASS and continuous maps, count maps, FREQ.
void build_variable_lists(record::RunState& rs, const host::StatementNode& first,
                          const ListInput& lists, DescribeFn describe, void* pUser,
                          SelectFn select = nullptr);

// Method arrays, NAMELEN, the MCMC and FCS OUTITER switches, FCS NBITER and plot flags, MONOTONE
// METHOD=, the method specifications, REGPMM K values, PROPENSITY groups, NIMPUTE, the CLASS usage
// per model and the MNAR storage.
void read_methods(record::RunState& rs, const host::StatementNode& first);

// The run-wide options, their checks and derived switches (everything up to, but not including,
// the INEST= conflicts, which wait for the INEST= checks).
void read_options(record::RunState& rs, const host::StatementNode& first);

// The INEST= conflicts: only when INEST= is still in effect after its checks.
void resolve_inest_conflicts(record::RunState& rs, const host::StatementNode& first);

// Seed: SEED= checked, the seed service, "SYSRANDOM", a note when a given seed was replaced.
void set_seed(record::RunState& rs, const host::StatementNode& first);

// STREAMS, IMPUTATIONS= and GROUPS=: opt.bStreams, opt.partImputations and opt.partGroups, with
// notes 661/837 and 661/838 naming the share. A share without STREAMS (661/830) or SEED= (661/831),
// an imputation outside 1 to NIMPUTE= (661/832) or under PCTMISSING (661/836), a single MCMC chain
// split (661/835), a group number below 1 (661/833) or a number given twice (661/834) ends the run
// with exit code 3000. Called by read_options after the seed and the chain options.
void read_streams(record::RunState& rs, const host::StatementNode& first);

// The run arrays, CLASS value offsets and widths, pattern words, ObservationRecord layout, the
// two record buffers, the plot-data record and (FCS) the flag record. `aClassInfo` holds the
// descriptor of each CLASS variable in CLASS order.
void layout_records(record::RunState& rs, std::span<const VariableInfo> aClassInfo);

// Table widths and fixed texts of the RowBuffer, the transformation list text.
void fill_table_texts(record::RunState& rs);

// Plot requests (after the graphics mode is known). Per COV list (TRACE, ACF, TIMEPLOT and
// ACFPLOT): the names of the list with "*" between the two names of a pair.
struct CovLists {
  std::vector<std::string> aTraceCov, aAcfCov, aTimeplotCov, aAcfplotCov;
};
void make_plot_requests(record::RunState& rs, const host::StatementNode& first,
                        const CovLists& cov);

// The parameter data sets: INEST=, INITIAL=INPUT=, PRIOR=INPUT= checked and bound for reading.
void check_parameter_sets(record::RunState& rs, const host::StatementNode& first);

// FCS plot flags (read with the FCS options).
void read_fcs_plot_flags(record::RunState& rs, const host::StatementNode& first);

}  // namespace setup
}  // namespace frame
