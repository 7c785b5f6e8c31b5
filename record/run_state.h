#pragma once
// The one record of a run: zero-filled and filled by set-up (`vupinit`), passed first to nearly
// every routine of the procedure, never freed before the host reclaims the step's pools. Fields
// are grouped into named sub-records by the stage that fills them; the field names are the
// system's own. Arrays are spans into `runPool` (index base 0; "per position" means one entry
// per analysis position, `nVarAll` entries). Records that later subsystems own are only
// forward-declared here.
//
// Contracts. Each sub-record says who writes it, who reads it and when it is valid; a field's
// comment names only what differs from its sub-record. The words used:
//   set-up     written by `vupinit` (frame/setup*.cpp and the set-up entries it calls), fixed
//              from then to the end of the run;
//   per group  rewritten for each BY group by the step named; valid from that step until the
//              next group's reset (`vupbini`, normal/by_group_reset.cpp) or step of that name;
//   data scale values as DATA= holds them; standardised: centred and scaled with the BY group's
//              stdLocation and stdScale (normal/reading_pass.cpp).
// A field marked "unused" is allocated (or stored) as set-up describes and read by no step.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>

#include "host/anchor.h"
#include "host/codes.h"
#include "host/types.h"
#include "numeric/random.h"
#include "record/grammar_names.h"
#include "record/observation_record.h"

namespace host {
struct HostObject;
struct StatementNode;
}  // namespace host
namespace levelize {
struct LevelizeInput;
}  // namespace levelize
namespace effects {
struct LevModel;
}  // namespace effects
namespace sequential {
struct HeldRecords;
struct MnarParmsSource;
struct MnarRun;
struct MnarVariableSpec;
struct StreamedDonorFiles;
}  // namespace sequential
namespace plots {
struct GraphRecord;
}
namespace normal {
class PatternGroups;
struct ImputationParmNode;
struct ReadingWork;
struct GroupParameterRows;
}  // namespace normal

namespace record {

struct DiagnosticPlotItem;
using host::HostObject;

// The place of an imputation method in the grammar's method list (the place of its row in the
// table of models), and a value per method indexed by the method.
inline constexpr size_t kMethodCount = std::size(frame::grammar::kMethodNames);
constexpr size_t method_index(frame::grammar::Method m) {
  size_t i = 0;
  while (i < kMethodCount && frame::grammar::kMethodNames[i].value != static_cast<int>(m)) ++i;
  return i;
}
template <typename T>
struct PerMethod {
  std::array<T, kMethodCount> aValue{};
  constexpr T& operator[](frame::grammar::Method m) { return aValue[method_index(m)]; }
  constexpr const T& operator[](frame::grammar::Method m) const { return aValue[method_index(m)]; }
};

// The kind of an analysis variable as the data set describes it (`varType`, per position).
enum class VarType : int32_t { kNumeric = 1, kCharacter = 2 };

// The prior of EM and the P-step (`priorKind`). PRIOR=INPUT= is kInputCorr from the statement
// until set-up reads the data set's TYPE (frame/setup_parameter_sets.cpp), which either keeps it,
// makes it kInputCov or drops the prior to kJeffreys.
enum class PriorOption : int32_t { kJeffreys = 0, kRidge = 1, kInputCorr = 2, kInputCov = 3 };

// A prior read from the PRIOR=INPUT= data set.
constexpr bool is_input_prior(PriorOption kind) {
  return kind == PriorOption::kInputCorr || kind == PriorOption::kInputCov;
}

// INITIAL=INPUT= (`useInitInput`): kGiven from the statement until set-up reads the data set's
// TYPE, then kCorr or kCov, or kDropped when the data set cannot serve.
enum class InitInput : int32_t { kDropped = 0, kGiven = 1, kCorr = 2, kCov = 3 };

// How plots are delivered, as the output manager answers the host's setting (`graphicsMode`):
// output-delivery graphs, device graphics or none. The numbers are the host's answer.
enum class GraphicsMode : int32_t { kNone = -1, kDevice = 0, kDelivery = 1 };

// A name as the tables and messages use it: length and a 32-character blank-padded text. Set-up
// (frame/setup_lists.cpp) fills one per position; the tables, messages and data sets read it.
struct VarNameRef {
  int16_t nLen;
  char* zName;  // 32 characters, blank-padded, in runPool
};

// A variable label: length (0 when none) and 256 blank-padded characters. Set-up fills one per
// position; the plot requests and the name-width rules of set-up read it.
struct VarLabel {
  int16_t nLen;
  char aText[256];
};
static_assert(sizeof(VarLabel) == 258);

// A name and label text as the host gives it for data set information code 167. Written by set-up
// (frame/setup.cpp); read by the model-information table and the value width of set-up.
struct DataSetNameText {
  int16_t nLen;
  char aText[256];
};

// The PRIOR=INPUT= data set: handle, read descriptor, BY comparison and the prior it holds. The
// handles and byResult are set-up's (frame/setup_parameter_sets.cpp); the prior itself is read and
// standardised per group by `vupinpr` (normal/parameter_sets.cpp) and read by EM and the P-step
// (normal/steps.cpp). Only with PRIOR=INPUT= (priorKind kInputCorr or kInputCov); zero otherwise.
struct InputPrior {
  host::Handle hDataSet;
  host::Handle hGet;
  int32_t byResult;            // xbylist(DATA=, PRIOR=INPUT=): 1 differ, 2 read once for all groups
  std::span<double> aMean;     // n doubles, standardised with the current BY group's scale
  std::span<double> aCov;      // packed, standardised with the current BY group's scale
  std::span<double> aRawMean;  // n doubles as read (data scale), kept for the later BY groups
  std::span<double> aRawCov;   // packed, as read (data scale)
  int32_t readDone;            // read once for all BY groups, and done
  double meanWeight;           // N0, the weight of the prior mean (per group)
  double covDf;                // d0 = N - 1, the degrees of freedom of the prior covariance
};

// GOUT= of device graphics: library and catalog of the graphics segments. Defaults from
// set_run_state_defaults, GOUT= from set-up (frame/setup_plots.cpp); read by the device plot
// writer (plots/device_plots.cpp) for the whole run.
struct GoutSpec {
  char aLibrary[8];   // blank-padded; 8 blanks by default
  char* zCatalog;     // the catalog name text (not NUL-terminated), "GSEG" by default
  int32_t nCapacity;  // bytes available at zCatalog
  int32_t nLen;       // length of the catalog name, at most 32
  char aCatalogBuffer[32];
};

// The current row of every displayed table; the output subsystem owns its meaning. Set-up fills
// the widths and allocates the arrays (frame/setup_records.cpp); the table writers of output/,
// normal/steps.cpp and plots/ write the slots, and a row is valid only until the writer emits it.
// Columns are bound to these slots when a table's data object is declared (output/rpx.h); a writer
// blank-fills the text slots it uses, stores the row's values and emits the row. Every text field
// is sized for the longest text any table puts into it, and a column's width is clamped to its
// field, so nothing is read or written past a field.
struct RowBuffer {
  int32_t typeWidth;       // 4
  int32_t nameWidth;       // longest analysis name, at least 8
  int32_t labelWidth;      // longest of messages 661/84..98, at most 32
  int32_t valueWidth;      // longest of 12, messages 661/104..122 and data set names, at most 32
  int32_t methodWidth;     // longest method-name message in use, at most 32
  int32_t impVarsWidth;    // longest line of the method table's variable lists, at most 512
  int32_t transformWidth;  // longest transformation text
  int32_t effectWidth;     // Effect column of the model tables: nameWidth, then per model table
  int32_t groupWidth;      // response-level text of the discriminant model table (per table)
  int32_t transformFlag;   // integer Transform column: 1 when the row's variable is transformed
  char labelText[32];      // ModelInfo Description, _Type_, Method of FcsModel/MonoModel
  char nameText[32];       // Variable, _Name_, ImpVar and the other variable-name columns
  char effectText[256];    // Effect of the model tables (effect names run to 200 characters)
  char groupText[256];     // response level (GroupVar) of the discriminant model table
  char eventText[256];     // EVENT text of the MNAR adjustment table
  char valueText[512];     // ModelInfo Value, ImpVars of FcsModel/MonoModel
  char transformText[40];  // transformation description of the Transform table
  double numbers[12];      // numeric slots; element 11 holds NImpute wherever that column exists
  std::span<double> varValues;   // n doubles: estimate columns, group means, numeric levels
  std::span<int32_t> intValues;  // n ints: the model tables' marks
  std::span<char> patternChars;  // n characters: one pattern character per position
  // NIMPUTE + 1 doubles: set-up when NIMPUTE is a number, else made per group by `vupbin2`.
  std::span<double> impValues;
  std::span<char*> classTexts;  // n pointers to 256-byte texts
};

// Data set handles, read descriptors and the read targets of parameter data sets. Handles and get
// descriptors are set-up's (frame/setup.cpp, frame/setup_parameter_sets.cpp); the put descriptors
// are made at the end of set-up by the data set definitions (output/data_set_definitions.cpp).
// All stay open for the run; the steps of normal/, sequential/ and output/ read through them. The
// read targets hold the observation the last host read delivered.
struct RunDataSets {
  host::Handle dataSet;       // DATA= (the default data set when DATA= is absent)
  host::Handle inestSet;      // INEST=
  host::Handle initInputSet;  // INITIAL=INPUT=; 0 when dropped
  host::Handle outSet;        // OUT=
  host::Handle outestSet;     // OUTEST=; 0 when dropped under INEST=
  host::Handle outiterSet;    // OUTITER=; 0 when dropped under INEST= or FCS
  host::Handle emOutiterSet;  // EM OUTITER=
  host::Handle emOutemSet;    // EM OUTEM=
  host::Handle emOutSet;      // EM OUT=
  host::Handle dataGet;       // get descriptor of DATA=
  host::Handle inestGet;      // get descriptor of INEST=
  host::Handle initInputGet;  // get descriptor of INITIAL=INPUT=
  host::Handle outPut, outestPut, outiterPut, emOutiterPut, emOutemPut, emOutPut;
  // The xvputi flags of the output definitions (output/data_set_definitions.cpp): 0, or kPutTwin
  // in a BY group's copy of the run state, whose put descriptors are twins bound to the copy.
  int32_t putFlags;
  DataSetNameText dataSetName;
  DataSetNameText inestSetName;
  double inestImputation;      // _Imputation_ of the current INEST= observation
  char inTypeText[8];          // _TYPE_ of the current parameter-set observation
  std::span<char> inNameText;  // _NAME_ of the current parameter-set observation (its full width)
  InputPrior inputPrior;
  // A BY group run in a run state of its own: the rows its parameter data sets give it, read for
  // it on the step's thread (normal::read_group_parameter_rows), which its readers take in place
  // of the data sets. Null otherwise (the readers read the data sets).
  const normal::GroupParameterRows* pGroupRows;
  int32_t nInputVars;                  // DATA= variables carried to OUT=
  std::span<int32_t> inputVarNumbers;  // DATA= numbers from 1, nInputVars entries
  int32_t useInest;                    // INEST= given and usable
  InitInput useInitInput;              // INITIAL=INPUT=, kDropped when absent or dropped
  // INEST= and INITIAL=INPUT= without BY variables were read once for all groups (written by
  // normal/parameter_sets.cpp at the first group that reads them).
  int32_t inestRead;
  int32_t initInputRead;
  int32_t inestByResult;      // xbylist(DATA=, INEST=) of set-up
  int32_t initInputByResult;  // xbylist(DATA=, INITIAL=INPUT=) of set-up
};

// Variable lists and per-position maps. Set-up (frame/setup_lists.cpp, with the MNAR
// selection-only variables of `vupmvar`, sequential/mnar_spec.cpp) writes them once; every
// subsystem reads them. Only nVar, nExcluded, firstMissingGroup and groupObserved change per group.
struct RunVariables {
  int32_t nByVars;
  std::span<int32_t> byVarNumbers;  // DATA= numbers of the BY variables
  int32_t nVarAll;  // analysis variables of the run, MNAR selection-only ones included
  int32_t nVar;  // analysis variables in effect: nVarAll at `vupbini`, lowered by the reading pass
  int32_t nExcluded;              // nVarAll - nVar of the BY group (reading pass; 0 with INEST=)
  std::span<int32_t> varNumbers;  // DATA= number per position: selection-only first, then VAR
  std::span<VarType> varType;
  std::span<int32_t> classIndex, classIndexCopy, charClassIndex, numClassIndex, contIndex;
  std::span<int32_t> mnarLeadIndex;  // the position itself for a selection-only variable, else -1
  std::span<VarNameRef> varNameRefs;
  std::span<VarLabel> varLabels;
  int32_t maxLabelLength;       // longest label (frame/setup_records.cpp)
  std::span<char> matrixNames;  // 32 bytes per position: scratch of the correlation table (vupcora)
  int32_t nContinuous;
  std::span<int32_t> contVarNumbers;
  int32_t nClass;
  std::span<int32_t> classVarNumbers, charClassVarNumbers, numClassVarNumbers;
  int32_t nCharClass;
  int32_t nNumClass;
  int32_t nMnarLead;
  std::span<int32_t> classVar;  // per CLASS index: its position
  std::span<int32_t> contVar;   // per continuous index: its position
  // Inclusive running counts over positions 0..i; the full maps hold the run totals (FCS).
  std::span<int32_t> precContCount, precClassCount, precCharClassCount, precNumClassCount;
  std::span<int32_t> fullContCount, fullClassCount, fullCharClassCount, fullNumClassCount;
  // Unused: four per-position int arrays set aside, zero, for the FCS model set-up.
  std::array<std::span<int32_t>, 4> fcsSetupWork;
  // Unused: two per-position int arrays set aside, zero, for the regression models' count maps.
  std::array<std::span<int32_t>, 2> regCountMaps;
  // MONOTONE pattern bookkeeping of the BY group, written by the pattern sort (vupsort), zeroed by
  // `vupbini`, read by the MNAR windows (vupmst1): per position the first pattern group (from 1)
  // in which it is missing, 0 for none; per pattern group (from 0) its observed-variable count.
  std::span<int32_t> firstMissingGroup, groupObserved;
  int32_t freqGiven;  // FREQ variables given (0 or 1)
  std::span<int32_t> freqVarNumbers;
  int32_t weightCount;  // always 0: there is no weight statement
  std::span<int32_t> weightVarNumbers;
  int32_t bVarStatement;  // a VAR statement was given
};

// Methods and the storage of the sequential methods and MNAR. Set-up allocates the arrays
// (frame/setup_lists.cpp) and the method statements fill the per-variable methods and the full
// models once per run (`vupmost`, sequential/methods.cpp; MNAR: `vupmnar`,
// sequential/mnar_spec.cpp). The sequential steps of each BY group (sequential/monotone.cpp,
// fcs_setup.cpp, fcs.cpp) write the model storage, the current sets and the pass state; the model
// tables (output/model_tables.cpp) and the combination (output/combine.cpp) read them after the
// group's imputations.
struct RunMethods {
  int32_t useMcmc, useFcs, useMonotone, useMnar;
  int32_t firstPassMode;              // 0 under FCS; unused
  std::span<int32_t> fcsVarOrder;     // analysis order: fcsVarOrder[p] = p
  std::span<int32_t> byGroupVarFlag;  // unused: zero per position
  int32_t methodDefaultMode;          // 2 defaults pending, 1 MONOTONE METHOD= assigned, 0 none
  // Per position: the levelization model of the position was built (written and read inside
  // `vupzlev` only).
  std::span<int32_t> modelBuilt;
  // Per position, ImputationMethodCode: as the statements specified (negative while provisional
  // during `vupmost`), and in effect for the BY group (copied by `vupbini`, cleared for the
  // variables the reading pass and the pattern sort drop).
  std::span<int32_t> methodSpecified, methodInEffect;
  int32_t nMethods;                // the models with variables
  PerMethod<int32_t> nMethodVars;  // the variables each model imputes
  std::span<int32_t> kValues;      // K= per position (REGPMM)
  int32_t maxK, nDistinctK;
  std::span<int32_t> distinctK;  // the distinct K= values, ascending
  std::span<int32_t> nGroups;    // NGROUPS= per position (PROPENSITY)
  int32_t maxNGroups, minNGroups;
  std::span<int32_t> nGroupsCount;  // PROPENSITY variables per NGROUPS value g, at entry g - 1
  std::span<int32_t> priorCode, pcovCode, classEffectsInclude;
  // Per position: its method statement gave "=" and an effect list (written by `vupzlev`).
  std::span<int32_t> explicitEffects;
  std::span<int32_t> messageCodes;  // two arrays of nVarAll condition codes, one after the other
  // Per position: the default DISCRIM model left its CLASS covariates out (sequential/methods.cpp,
  // fcs_setup.cpp).
  std::span<int32_t> discrimFlag;
  std::span<int32_t> logisticFlag;  // unused: zero per position
  std::span<int32_t> detailsRequested, orderCode, descending;
  // LINK=GLOGIT per position (`vupmost`), and the copy of it that the logistic models read,
  // restored from glogit by `vupbini` for each BY group.
  std::span<int32_t> glogit, glogitCopy;
  // Per position, written per group by the sequential model set-up: response levels, parameter
  // counts (main and filled-in models); covariateImputed and augmentCode are `vupmost`'s.
  std::span<int32_t> nLevels, nParms, covariateImputed, augmentCode, fillNParms;
  std::span<double> priorValue;
  std::span<double> seqStatValue;  // unused: zero per position
  // Per position, per group (MONOTONE pass): the complete-data divisor; read by the combination.
  std::span<double> varDivisorPerVar;
  std::span<double> parmDf, augmentWeight;
  std::span<double> augmentMult, fillParmDf;
  // MONOTONE and FCS: per analysis variable, the sorted records in which it is observed (the
  // pattern sort counts them; the copy keeps the count of the BY group's sort).
  std::span<int64_t> observedCount, observedCountSaved;
  // ModelParameterStore of the main and the filled-in models: per position, storage from the
  // group pool made per group by the sequential model set-up; the main models' is released after
  // the group's imputations (`vupmone`), and every pointer is cleared by the next group's reset.
  std::span<double*> parmVectors, parmMatrix, groupWeights;
  std::span<int32_t*> dropFlags;
  std::span<double*> fillParmVectors, fillParmMatrix, fillGroupWeights;
  std::span<int32_t*> fillDropFlags;
  // Unused: two per-position int arrays set aside, zero, for the sequential model set-up.
  std::array<std::span<int32_t>, 2> spareFlags;
  levelize::LevelizeInput* levInputFill;  // one per position, each linked to its model
  levelize::LevelizeInput* levInputFull;
  effects::LevModel* levModelFill;
  effects::LevModel* levModelFull;
  // The set the levelization callbacks and the models read (the full or the filled-in set).
  levelize::LevelizeInput* levInputCurrent;
  effects::LevModel* levModelCurrent;
  // The count maps the values callback reads: the preceding or the full maps (per position).
  std::span<int32_t> curContCount, curClassCount, curCharClassCount, curNumClassCount;
  // The pass over the current input file: records delivered so far, the MNAR MODELOBS=
  // selection in use and whether it delivered a record; the VUPFCS-reading flag of the FCS
  // iterations and the current FCS iteration (from 1).
  int64_t seqRecordCounter;
  int32_t mnarSelectActive, mnarRecordTaken;
  int32_t readingFcsFlags;
  int32_t fcsIteration;
  // Note 661/228 given, one bit per misplaced option (once per run).
  int32_t optionNotesGiven;
  // Per position: the donor records of the last REGPMM fit.
  std::span<int64_t> donorCount;
  // Per position, nClass flags: the CLASS variables the position's model uses (set-up); read by
  // the levelization callbacks.
  std::span<int32_t*> classUsedByModel;
  std::span<int32_t> imputeMask;  // dormant: allocated zero, never set
  int32_t imputeMaskSwitch;       // dormant: always 0
  // MNAR tables to show for the BY group (written by `vupmset`, read by the driver).
  int32_t mnarModelTables, mnarAdjustTables;
  // Per position: 1 when it has an MNAR MODEL specification, ADJUST items (`vupmnar`).
  std::span<int32_t> mnarModelVar, mnarAdjustVar;
  int32_t mnarParmsCapacity;  // entries available at mnarParmsSources
  sequential::MnarParmsSource* mnarParmsSources;
  sequential::MnarVariableSpec* mnarSpecs;
  sequential::MnarRun* mnarRun;  // run-long MNAR switches and per-group widths (with MNAR)
  // FCS: the group's records held in memory during an imputation's passes (null until the first
  // FCS group; sequential/held_records.h).
  std::shared_ptr<sequential::HeldRecords> heldRecords;
  // REGPMM over more donors than memory holds: its scratch members, opened at the first need of
  // the step (sequential/streamed_donors.cpp).
  std::shared_ptr<sequential::StreamedDonorFiles> streamedDonors;
};

// Options with their defaults and derived switches. The defaults come from
// set_run_state_defaults (record/option_defaults.h); the statements' values and the derived
// switches from set-up (frame/setup_options.cpp, setup_lists.cpp); read by every step. Fields that
// change later say so.
struct RunOptions {
  int32_t nameLen;
  int32_t imputeMonotone;
  int32_t nImputeGiven;  // the number, 25 by default, -1 for PCTMISSING
  int32_t nImpute;       // in effect; -1 while PCTMISSING is pending (set per group by `vupbin2`)
  int32_t bNImputeDefaulted;  // NIMPUTE= was not given (note 661/226 unless INEST= is used)
  int32_t pctMissingMin, pctMissingMax;  // PCTMISSING MIN= and MAX= (5 and 50)
  int32_t emMode;                        // 1 printed, -1 silent, 0 none
  int32_t nbIter, nIter;
  int32_t multipleChains;  // CHAIN=MULTIPLE
  int32_t useBootstrap;    // INITIAL=EM(BOOTSTRAP)
  int32_t outiterMean, outiterStd, outiterCov, outiterLr, outiterLrPost, outiterWlf;
  std::span<int32_t> iterMeanVars, iterStdVars;  // FCS OUTITER marks per position
  int32_t emOutiterMean, emOutiterCov;
  int32_t emItprint, wlf;
  PriorOption priorKind;
  double priorRidge;
  int32_t initEmItprint, displayInit, initTableEveryChain;
  int32_t startDist;
  int32_t nMu0;
  int32_t simple, displayPattern, noPrint;
  int32_t nBoundOptions;  // positions covered by ROUND=, MINIMUM=, MAXIMUM=
  int64_t seedOption;     // SEED= truncated (0 when absent), then the seed in use
  // The random stream, advanced by every draw of normal/ and sequential/: the congruential stream
  // of the seed, or under STREAMS the counter stream of the running imputation (frame/driver.cpp).
  numeric::RandomStream seedState;
  int32_t bStreams;  // STREAMS: one counter stream per imputation and BY group
  // IMPUTATIONS=: a flag per imputation number 0..NIMPUTE, non-zero for those this process runs;
  // empty when it runs all. GROUPS=: the BY groups' numbers it runs (from 1, ascending); empty
  // when it runs all. Both from set-up (frame/setup_options.cpp), run pool.
  std::span<int32_t> partImputations, partGroups;
  int32_t firstImputation;  // the least imputation IMPUTATIONS= names; 0 without it
  int32_t minMaxIter;
  double singular, alpha, bootstrapFraction;
  // Per position, data scale (MU0= transformed when a transformation applies); missing = none.
  std::span<double> mu0, roundUnit, minimumBound, maximumBound;
  // Per group: copies made by `vupbini`, re-indexed by the kept variables (normal/steps.cpp).
  std::span<double> mu0Work, roundWork, minWork, maxWork;
  int32_t emInitialCc, emMaxIter, initEmMaxIter;
  double emInitialR, emConverge, initEmConverge;
  char divisorKey[8], divisorKeyCopy[8];  // the VARDEF text given to zvardiv: "DF"
  int32_t divisorFlags[2];                // unused: always 0
  int32_t transformCount, anyTransformC, anyTransformLambda;
  std::span<int32_t> transformKind, transformCGiven;  // kind 0 none, 1 EXP ... 5 BOXCOX
  std::span<double> transformC, transformLambda;      // lambda missing when none
  std::span<char> transformTexts;                     // 40 characters per position
  char transformNamesText[256];
  int32_t transformNamesLength;
  // Message 661/31 and the transformed names: the tables' footnote (frame/setup_records.cpp).
  char transformListText[256];
  int32_t transformListLength;
};

// Sizes, the ObservationRecord layout, read targets and the other utility-file records. Set-up
// (frame/setup_records.cpp, frame/setup.cpp for the get descriptors' targets) lays them out once;
// the reading pass fills the read targets per observation, and the steps that stream the utility
// files read and write the record buffers one record at a time.
struct RunRecords {
  int32_t intSize;         // 4: one int flag of VUPMIS1
  int32_t doubleSize;      // 8
  int32_t doubleSizeCopy;  // 8; unused
  int32_t numericLength;   // 8: the record alignment
  // Sizes: set-up's for nVarAll; `vupbini` sets packedCount, covBytes, meanBytes and
  // intArrayBytes again per group (packedCount then covers the continuous variables).
  int64_t packedCount, covBytes, contBytes, meanBytes, meanBytes2, intArrayBytes;
  std::span<double> valueBuffer;  // get target: continuous, then numeric CLASS (DATA=)
  std::span<char> classFmtIn;
  std::span<int32_t> classFmtOffsets;  // nClass + 1; the last is the total width
  std::span<int32_t> classFmtWidths, classUnformatted;
  std::span<char> charClassIn, charClassOut;
  std::span<int32_t> charClassOffsets;  // nCharClass + 1
  std::span<int32_t> charClassLengths;
  double freqValue;
  double weightValue;
  int32_t nPatternWords;  // MissPatternWords per record: ceil(n / 51), at least 1
  std::span<int32_t> patternWordWidths;
  std::span<double> patternWordBuffer;
  int64_t patternWordBytes;
  std::span<double> patternBitValues;  // entry u holds 2^(W-1-u)
  int64_t recordLength,
      recordPadding;    // ObservationRecord bytes (multiple of 8), blanks at its end
  RecordLayout layout;  // the ObservationRecord's field offsets (record/observation_record.h)
  // Per continuous position, its slot among the record's donor values (RecordLayout::
  // donor_values) when its method imputes a donor's observed value (REGPMM, PROPENSITY), else
  // -1. Set-up's, for the run.
  std::span<int32_t> donorSlot;
  std::span<char> recordBuffer, recordBuffer2;
  double* recPatternWords;
  double* recFreq;
  double* recFreqWeight;
  double* recValues;
  double* rec2Values;
  double* recNumClass;
  char* recClassFmt;
  char* rec2ClassFmt;
  char* recClassFmtCopy;
  char* rec2ClassFmtCopy;
  char* recCharClass;
  char* rec2CharClass;
  // FCS: one VUPFCS record (fcsFlagLength bytes), written by the pattern sort and read back by
  // the sequential models.
  std::span<char> fcsFlagRecord;
  int64_t fcsFlagLength;
  // FCS plots: one VUPPLOTS record (imputation, iteration, the means, the standard deviations),
  // written by the series collector (plots/series.cpp).
  std::span<char> plotIterBuffer;
  double* plotIterImputation;
  double* plotIterIteration;
  double* plotIterMeans;
  double* plotIterStds;
  int64_t plotIterLength;
};

// The utility files of the run (members of WORK, type UTILITY), opened once by set-up
// (frame/setup.cpp) and kept open; `vupbini` truncates and rewinds them per group. The FCS passes
// swap fileMon1 and fileMon2; seqCurrentFile is the file the sequential passes read (per pass).
struct UtilityFileSet {
  host::Handle fileData, fileData1, fileDataS, fileMiss, fileMiss1, fileSort;
  host::Handle fileEfcs, fileFcs;
  host::Handle fileMon1Orig, fileMon2Orig, fileMon3Orig;
  host::Handle fileMon1, fileMon2, fileMon3;
  host::Handle fileSortOut, fileTemp, fileOut;
  host::Handle filePlots;
  host::Handle seqCurrentFile;
};

// Statistics, parameters and work arrays of the BY-group steps (n = nVarAll, P packed). Set-up
// allocates the arrays (frame/setup_records.cpp); `vupbini` resets the group's sums; the reading
// pass (normal/reading_pass.cpp) writes the summary of the group, standardised unless a field
// says data scale; the EM and MCMC steps (normal/steps.cpp, frame/chain.cpp) and the combination
// (output/combine.cpp) write the parameters and pooled results. Valid for the current BY group.
struct RunStatistics {
  int32_t singularReported;  // message 386 given in this BY group
  int32_t monotoneSpan;      // largest end of the imputed positions over the pattern groups
  double ccDivisor;
  int32_t anyIncomplete;
  double completeFreq, completeWeight, allMissingFreq, allMissingWeight, usedFreq, usedWeight;
  // Complete-case and available-case summaries per position (data scale).
  std::span<double> ccMin, ccMax, ccSum, ccSscp, ccMean, ccStd;
  std::span<double> stdLocation, stdScale;  // the standardisation of the BY group (data scale)
  std::span<double> acFreq, acWeight, acMean, acSs, acStd, acMin, acMax;
  std::span<double> rowValues;  // the analysis values of the output data set row (DataSetRow)
  std::span<double> centre;     // per position, the reading pass's centre (data scale)
  // Completed-data means and variances of the last sequential pass, per continuous position.
  std::span<double> impEstMean, impEstVar;
  std::span<int32_t> centreSet, varStatus, keptVars;  // varStatus < 0: excluded in the group
  std::span<double> ccCorr, corrTable, ccMeanStd, acMeanStd, bootstrapMean, initInputMean;
  std::span<double> ccCov, pairwiseCorr, bootstrapCov, initInputCov;
  // INITIAL=INPUT= read once: the values as read (data scale, per kept variable), standardised
  // into initInputMean and initInputCov with each BY group's scale.
  std::span<double> initInputRawMean, initInputRawCov;
  std::span<double> emModeMean, wlfMeanWeights, emModeCov, wlfCovWeights;
  double emLogL, emLogPost;
  double varDivisor;
  int32_t pStepSingular;
  std::span<double> chainStartMean, chainStartCov;
  // Unused: REG and REGPMM work (n + 1, n + 1 and n + 2 doubles, a packed order n + 1 matrix and
  // n + 1 flags), made only when a variable uses REG or REGPMM.
  std::array<std::span<double>, 3> regWork;
  std::span<double> regWorkPacked;
  std::span<char> regSweepFlags;
  // The parameters of the current chain or sequential pass (frame/chain.cpp, sequential/fcs.cpp);
  // read by OUTITER= and the plot series.
  std::span<double> currentMean, currentCov;
  std::span<char> sweepFlags;
  // One block of six arrays of n + 1 doubles: the start-covariance check's eigen work, the
  // combination's relative increase in variance and fraction of missing information
  // (output/combine.cpp), and three arrays set aside, unused, for the P-step.
  std::span<double> eigenWork, pooledRiv, pooledFracMiss;
  std::array<std::span<double>, 3> pStepWork;
  std::span<double> pooledWithin, pooledBetween, stepWork;
  std::span<double> eigenMatrix;     // the first of eight packed arrays of one block
  std::span<double> eigenBlockRest;  // the seven packed arrays after eigenMatrix
  std::span<double> eigenValues;
  std::span<double> impMeans, impVariances;  // NIMPUTE x n doubles when NIMPUTE is a number
  // The next element of impMeans and impVariances for the current BY group's imputations
  // (0 at each group; each imputation appends its estimates).
  int64_t iImpMeanCursor, iImpVarCursor;
  std::span<double> pooledMean, pooledTotal, pooledDf, pooledMin, pooledMax;
  double iterLogLik, iterLogPost, wlfValue;  // of the OUTITER= row being written
  int64_t keptCount, obsRead;                // reading pass: records kept, observations read
  double totalFreq, excludedFreq;
  int32_t nPatternGroups;  // pattern sort (vupsort)
  // The group's distinct missing-data patterns in sort order (vupsort; normal/pattern_groups.h):
  // null until the first pattern sort, emptied by each BY group's.
  std::shared_ptr<normal::PatternGroups> patternGroups;
  // Work areas of the reading pass (pairwise sums, centred means), made at the first BY group.
  normal::ReadingWork* readingWork;
  // trackFirstMissing: the pattern sort keeps firstMissingGroup (set by `vupmnar` when an MNAR
  // K= is in effect); nonMonotoneStep: the group's patterns are not monotone (pattern sort).
  int32_t trackFirstMissing, nonMonotoneStep;
  // INEST= parameter sets of the group (`vupines`): run pool when read once for every group,
  // else the group pool.
  normal::ImputationParmNode* inestList;
  int32_t nLeadNotImputed;  // pattern sort: leading variables that are never imputed
  int32_t emIterations;     // EM iterations of the last EM run (normal/steps.cpp)
};

// Output delivery, table texts and the output data set row. The output-delivery objects are made
// by output/rpx.cpp and output/declare.cpp (run-long ones before the first BY group, the others per
// group or per table, as output/tables.h and output/model_tables.h say); the texts and widths
// are set-up's (frame/setup_records.cpp); the DataSetRow fields (impNumber, iterNumber, typeText,
// nameText, stats.rowValues) are written by the data set writers just before each row.
struct RunOutput {
  HostObject* rpxContext;
  HostObject* rpxOutput;
  HostObject* rpxTable;
  HostObject *rpxModelInfo, *rpxMethodModel, *rpxMissPattern, *rpxTransform, *rpxUnivariate;
  // Each model's DETAILS object, and that of the second form of its table (PROPENSITY's).
  PerMethod<HostObject*> rpxDetails, rpxDetailsSecond;
  HostObject *rpxEmInit, *rpxEmEstimates, *rpxEmPost, *rpxEmIter, *rpxEmPostIter, *rpxEmWlf;
  HostObject *rpxMcmcInit, *rpxVarianceInfo, *rpxParameterEstimates;
  HostObject *rpxMnarModel, *rpxMnarAdjust;  // MNAR tables, declared anew per BY group
  // Table header texts, 32 characters each: blanks (unused); message 661/5 after headerShift + 1
  // blanks; blanks (no weight variable); the FREQ label "Frequency Sum" with FREQ, else blanks.
  char headerBlank[32], variableHeaderText[32], weightLabelText[32], freqLabelText[32];
  // The analysis names, nameWidth characters and a blank each, and as many blanks.
  std::span<char> nameListBlank, nameListText;
  char weightVarName[32], freqVarName[32];
  int32_t headerShift, nameListLength, freqVarNameLength;
  RowBuffer rowBuffer;
  double impNumber, iterNumber;  // DataSetRow numbers
  char typeText[8];
  std::span<char> nameText;  // 32 bytes
  char typeTexts[9][8];      // messages 661/19..27
};

// Graphics mode, plot requests and the device-graphics options. The style defaults come from
// set_run_state_defaults and the requests from set-up (frame/setup_plots.cpp); the series
// collector (plots/series.cpp) fills the requests' series during the chains, and the plot writers
// (plots/ods_plots.cpp, plots/device_plots.cpp) read them after each BY group.
struct RunPlots {
  int32_t timeplotStyleGiven, acfConfStyleGiven, acfSymbolStyleGiven, acfRefStyleGiven;
  // The device plot writer's graph of the last BY group; the driver releases it at the end.
  plots::GraphRecord* graphRecord;
  // Whether the last BY group whose device plots were drawn left a graph record (1) or not (0),
  // kept when a group run in a state of its own ends its record with it (-1 in that state until
  // its plots are drawn): a step that completes with 1 ends with return code 4 at least.
  int32_t graphRecordLeft;
  GraphicsMode graphicsMode;
  int32_t wlfPlotRequested;
  GoutSpec goutSpec;
  char acfTitle[256], timeplotTitle[256], acfName[256], timeplotName[256];
  int32_t acfTitleLength, timeplotTitleLength, acfNameLength, timeplotNameLength;
  int32_t timeplotConnect;
  char acfSymbol[8], timeplotSymbol[8];
  char acfFrameColour[16], acfSymbolColour[16], acfRefColour[16], acfConfColour[16];
  char acfNeedleColour[16], timeplotFrameColour[16], timeplotSymbolColour[16];
  char timeplotConnectColour[16];
  double acfSymbolHeight, timeplotSymbolHeight;
  int16_t acfNeedleWidth, acfNeedleLine, acfRefWidth, acfRefLine, acfConfWidth, acfConfLine;
  int16_t timeplotConnectWidth, timeplotConnectLine;
  int32_t nTracePlots;
  int32_t plotLog;
  int64_t seriesLength;
  DiagnosticPlotItem* tracePlots;
  std::span<double> traceAxis;
  int32_t nLag;
  int32_t nAcfPlots;
  int64_t nLagPlusOne;
  DiagnosticPlotItem* acfPlots;
  std::span<double> lagAxis;
  int32_t fcsPlotMean, fcsPlotStd;
  std::span<int32_t> plotMeanVars, plotStdVars;
  // Where the next value of every trace (ACF) series goes; 0 at each BY group (vupbini).
  int64_t traceWritePos, acfWritePos;
  // A VUPPLOTS record of this BY group could not be written: its FCS trace plots are not drawn
  // (note 661/375 given once). Cleared by vupbini.
  int32_t seriesWriteFailed;
  int32_t manyImputationsNoted;  // note 661/373 given (once per run)
  // The output-delivery objects of the plot being drawn (vupgraf): its output group and the data
  // objects of the hidden tables; null between plots.
  HostObject* rpxPlotGroup;
  HostObject *rpxTsPhantom, *rpxTsRPhantom, *rpxAcfPhantom;
};

// The fit row of the logistic fitter (a LogisticFitRow, or the PropensityRow that holds one), the
// fitter's outputs and the warn-once switches of the sequential models. The caller of a fit
// (sequential/logistic.cpp, propensity.cpp) points the row views and outputs before the fit and
// sequential/logistic_fit.cpp writes the results; all are valid only during one fit. The warn
// switches are allocated by set-up and cleared as each says.
struct RunFit {
  char* pRowBuffer;    // the current fit row, rowLength bytes (the caller's)
  int64_t rowLength;   // bytes of one fit row
  double* pDesign;     // views into the row: the K design values,
  double* pValue;      // the variable's value (propensity rows),
  double* pResponse;   // the response level index (0-based, as a double),
  double* pWeight;     // the weight,
  double* pObsNumber;  // the observation number, score and donor key (propensity rows)
  double* pScore;
  double* pDonorKey;
  double* aEstimate;        // P + 1 doubles, zero-filled by the caller
  double* aCovariance;      // (P + 1)(P + 2) / 2 doubles, packed (LOGISTIC only; the caller's)
  int32_t* aDropFlags;      // K - 1 flags of the last fit (the fitter's, scratch pool)
  int64_t nDropFlags;       // ints allocated at aDropFlags
  int32_t nDropped;         // design columns dropped by the last fit
  int32_t nFree;            // free parameters M of the last fit
  double* aLevelTotal;      // k doubles during a fit
  double* aWork;            // P + 1 doubles during a fit (each row's compressed design vector)
  int32_t fillPass;         // the FCS filled-in pass is running
  int32_t currentPosition;  // the position whose model is being fitted or used
  std::span<int32_t> warnDropped;  // per position: 661/398 or 661/399 given (cleared per group)
  std::span<int32_t> warnZeroVariance;  // per position: 661/397 given (cleared per group)
  std::span<int32_t> warnNoFit;       // per position: 661/401 or 661/402 given (cleared at set-up)
  std::span<int32_t> warnAdjusted;    // per position: 661/270 given (cleared at set-up)
  std::span<int32_t> noteLevelOrder;  // per position: 661/625 given (cleared at set-up)
  std::span<int32_t> warnPosterior;   // per position: 661/407 given (cleared per group)
};

// The run state. returnCode is raised by any step (raise_return_code); the pools and the parse
// result are set-up's; the imputation counters are the driver's and the chain's (frame/driver.cpp,
// frame/chain.cpp), valid during the BY group's imputations.
struct RunState {
  int32_t returnCode;  // only ever raised (0, 4, 112)
  host::MemoryPool* runPool;
  host::MemoryPool* scratchPool;
  // Storage of one BY group: made anew by the group's reset (`vupbini`), which frees everything
  // the previous group took from it (record/run_support.h, `group_array`); null before the
  // first group.
  host::MemoryPool* groupPool;
  host::StatementNode* firstNode;  // the parse result (also hung on the ProcInstance)
  int32_t nImputationsDone;        // current imputation, from 1
  int32_t imputationIndex;         // iteration within a segment
  int32_t iByGroup;                // the running BY group's number in DATA= order, from 1
  RunDataSets sets;
  RunVariables vars;
  RunMethods methods;
  RunOptions opt;
  RunRecords rec;
  UtilityFileSet files;
  RunStatistics stats;
  RunOutput out;
  RunPlots plot;
  RunFit fit;
};

// Stores every non-zero value the run state holds before the first BY group and before any
// statement is read: option defaults, the divisor key, size constants, blank texts, the plot
// style defaults and the GOUT= catalog. Arrays are not touched (they do not exist yet).
void set_run_state_defaults(RunState& rs);

// Raises the run's return code to at least `code` (never lowers it).
inline void raise_return_code(RunState& rs, host::ReturnCode code) {
  if (rs.returnCode < host::code_value(code)) rs.returnCode = host::code_value(code);
}

// Whether this process runs imputation m (1-based) of a BY group: every imputation, or under
// IMPUTATIONS= those it names.
inline bool runs_imputation(const RunState& rs, int32_t m) {
  const std::span<const int32_t> aRun = rs.opt.partImputations;
  return aRun.empty() || (m >= 0 && m < static_cast<int32_t>(aRun.size()) && aRun[m] != 0);
}

// The first imputation a BY group runs in this process: 1, or the least IMPUTATIONS= names. The
// steps that fit a model once per group and reuse it (MONOTONE) fit it in this imputation.
inline int32_t first_imputation(const RunState& rs) {
  return rs.opt.firstImputation > 1 ? rs.opt.firstImputation : 1;
}

}  // namespace record
