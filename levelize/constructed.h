#pragma once
// Private to the levelization: constructed effects (multiple membership, collection, spline,
// polynomial, lag). Their set-up once per levelization (zlevefti: member levels, knots, centres
// and scales, lag tables), the knot placement of splines, the lag groups and tables, and the
// columns of one constructed effect for the current observation.

#include <cstdint>

#include "effects/lev_model.h"
#include "host/anchor.h"
#include "host/types.h"
#include "levelize/levelize.h"

namespace levelize {

using effects::ConstructedEffect;

// Results of zlevefti.
inline constexpr int kEftDone = 0;
inline constexpr int kEftNoObservation = 3;  // no usable observation, or spline knots rejected
inline constexpr int kEftMomentsUnusable = 4;
inline constexpr int kEftLagRejected = 5;

// Prepares every constructed effect of the input's model for the current BY group (after the
// level pass, before the column layout). Reads the observations as often as the kinds present
// need: once for percentile knots, once for polynomial moments, once for the lag groups and once
// per lag table. Returns kEft*. A scratch utility member that cannot be opened, written or sorted
// ends the run (exit 1012) after the host status is logged.
int zlevefti(LevelizeInput* pInput);

// Fills the value buffer of constructed effect iConstructed (of its head record for a
// continuation record) with its columns for the current observation (zlevrgd has read it).
void zlevGetEftVarCols(LevelizeInput* pInput, int iConstructed);

// Drops what the set-up made for the constructed effects (value buffers, labels, member maps,
// knots, centres and scales, lag tables): every link into the input's constructed-effect pool is
// cleared and the pool deleted. The next levelization makes them anew.
void release_constructed(LevelizeInput* pInput);

// The lag levels of the current observation (zlevrgd, once the lag tables exist): each lag
// effect's current lag level; returns the status bits (0x02 for an unusable lag).
int32_t read_lag_levels(LevelizeInput* pInput);

// ---------------------------------------------------------------------------------------------
// Spline knots.

// The percentile pass of one zlevefti call: per continuous variable its slot (-1 none), per slot
// the variable and its unsorted and sorted scratch members (16-byte records of value and
// frequency with a FREQ variable, else 8-byte values), the count and frequency total.
struct PercentilePass {
  int32_t nSlot;
  int32_t* aSlotOf;  // per continuous variable
  int32_t* aVariable;
  host::Handle* aUnsorted;
  host::Handle* aSorted;
  double count;
  double frequencyTotal;
  bool bFrequencies;
};

// Places the knots and column counts of a truncated-power spline record (basis 2); 0 done, 1
// rejected (message written, model return code raised to at least 112).
int zlevTruncatedPowerKnots(ConstructedEffect* pEffect, LevModel* pModel, host::MemoryPool* pPool,
                            const PercentilePass* pPass);
// The same for a B-spline record (basis 1).
int zlevBSplineKnots(ConstructedEffect* pEffect, LevModel* pModel, host::MemoryPool* pPool,
                     const PercentilePass* pPass);
// The knot at percentile p (0..100) of the values in the sorted member of slot iSlot (the
// percentile rule); for a run of percentiles read with frequencies, the caller keeps *pScan
// between calls (zero-filled before the first).
struct PercentileScan {
  double cumulative;
  double current;
  double previous;
  double lastFrequency;
  bool bRead;
  bool bEnd;
};
double percentile_knot(const PercentilePass& pass, int iSlot, double p, PercentileScan* pScan);

// ---------------------------------------------------------------------------------------------
// Lag groups and tables.

// Groups the observations of every lag specification by grouping tuple; group numbers follow the
// ascending order of the tuples.
void zlevLevelizeLagWithin(LevelizeInput* pInput, int nSpec, effects::LagSpec** aSpec);
// Fills the table of one lag effect: 0 done, 5 rejected (message of set 174). dataSetA and
// dataSetB, when given, name the sources in the messages.
int zlevLagDesignCreate(LevelizeInput* pInput, effects::LagSpec* pSpec, ConstructedEffect* pEffect,
                        host::Handle dataSetA, host::Handle dataSetB);
// The lag level of the current observation: -1 when its group or period is unknown (or its
// indicator is missing), -2 when its period is below the lag distance, else the lagged variable's
// level in the period lag-distance periods back (-1 when that period was not observed).
// *pUnusable (when given) is set when the lag cannot be read for the observation at all (the lag
// is marked unusable, its indicator is missing, its group or period is unknown).
int32_t lag_level(const LevelizeInput& input, const effects::LagSpec& spec, bool* pUnusable);
// Forgets a lag's key buffer, its own table and the cells and trees of all its tables (their
// pool is being deleted).
void forget_lag(effects::LagSpec* pSpec);

// ---------------------------------------------------------------------------------------------
// Shared by the parts above.

// The data-scale value of continuous variable j of the current observation: the value the
// reader left, turned back from its standardised form unless the model reads raw values.
double data_value(const LevelizeInput& input, int j);

}  // namespace levelize
