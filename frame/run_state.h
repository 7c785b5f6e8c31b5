#pragma once
// The one record of a run: zero-filled and filled by set-up (`vupinit`), passed first to nearly
// every routine of the procedure, never freed before the host reclaims the step's pools. Fields
// are grouped into named sub-records by the stage that fills them; the field names are the
// system's own. Arrays are spans into `runPool` (index base 0; "per position" means one entry
// per analysis position, `nVarAll` entries). Records that later subsystems own are only
// forward-declared here.

#include <cstdint>
#include <span>

#include "frame/observation_record.h"
#include "host/anchor.h"
#include "host/types.h"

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
struct MnarParmsSource;
struct MnarRun;
struct MnarVariableSpec;
}  // namespace sequential
namespace plots {
struct GraphRecord;
}
namespace normal {
struct MissPatternGroup;
struct ImputationParmNode;
struct ReadingWork;
}  // namespace normal

namespace frame {

struct DiagnosticPlotItem;
using host::HostObject;

// A name as the tables and messages use it: length and a 32-character blank-padded text.
struct VarNameRef {
  int16_t nLen;
  char* zName;  // 32 characters, blank-padded, in runPool
};

// A variable label: length (0 when none) and 256 blank-padded characters.
struct VarLabel {
  int16_t nLen;
  char aText[256];
};
static_assert(sizeof(VarLabel) == 258);

// A name and label text as the host gives it for data set information code 167.
struct DataSetNameText {
  int16_t nLen;
  char aText[256];
};

// The PRIOR=INPUT= data set: handle, read descriptor, BY comparison and the prior it holds.
struct InputPrior {
  host::Handle hDataSet;
  host::Handle hGet;
  int32_t byResult;            // xbylist(DATA=, PRIOR=INPUT=): 1 differ, 2 read once for all groups
  std::span<double> aMean;     // n doubles, standardised with the current BY group's scale
  std::span<double> aCov;      // packed, standardised with the current BY group's scale
  std::span<double> aRawMean;  // n doubles as read (data scale); standardised per BY group
  std::span<double> aRawCov;   // packed, as read
  int32_t readDone;            // read once for all BY groups, and done
  double meanWeight;           // N0, the weight of the prior mean
  double covDf;                // d0 = N - 1, the degrees of freedom of the prior covariance
};

// GOUT= of device graphics: library and catalog of the graphics segments.
struct GoutSpec {
  char aLibrary[8];   // blank-padded; 8 blanks by default
  char* zCatalog;     // the catalog name text (not NUL-terminated), "GSEG" by default
  int32_t nCapacity;  // bytes available at zCatalog
  int32_t nLen;       // length of the catalog name, at most 32
  char aCatalogBuffer[32];
};

// The current row of every displayed table; the output subsystem owns its meaning. Set-up fills
// the widths and allocates the arrays. Columns are bound to these slots when a table's data object
// is declared (output/rpx.h); a writer blank-fills the text slots it uses, stores the row's values
// and emits the row. Every text field is sized for the longest text any table puts into it, and a
// column's width is clamped to its field, so nothing is read or written past a field.
struct RowBuffer {
  int32_t typeWidth;       // 4
  int32_t nameWidth;       // longest analysis name, at least 8
  int32_t labelWidth;      // longest of messages 661/84..98, at most 32
  int32_t valueWidth;      // longest of 12, messages 661/104..122 and data set names, at most 32
  int32_t methodWidth;     // longest method-name message in use, at most 32
  int32_t impVarsWidth;    // longest line of the method table's variable lists, at most 512
  int32_t transformWidth;  // longest transformation text
  int32_t effectWidth;     // Effect column of the model tables: nameWidth, then per variable
  int32_t groupWidth;      // response-level text of the discriminant model table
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
  std::span<double> impValues;   // NIMPUTE + 1 doubles, when NIMPUTE is a number
  std::span<char*> classTexts;   // n pointers to 256-byte texts
};

// Data set handles, read descriptors and the read targets of parameter data sets.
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
  DataSetNameText dataSetName;
  DataSetNameText inestSetName;
  double inestImputation;      // _Imputation_ of the current INEST= observation
  char inTypeText[8];          // _TYPE_ of the current parameter-set observation
  std::span<char> inNameText;  // _NAME_ of the current parameter-set observation (its full width)
  InputPrior inputPrior;
  int32_t nInputVars;  // DATA= variables carried to OUT=
  std::span<int32_t> inputVarNumbers;
  int32_t useInest;      // INEST= given and usable
  int32_t useInitInput;  // 1 given, 2 TYPE=CORR, 3 TYPE=COV, 0 dropped
  int32_t inestRead;
  int32_t initInputRead;
  int32_t inestByResult;
  int32_t initInputByResult;
};

// Variable lists and per-position maps.
struct RunVariables {
  int32_t nByVars;
  std::span<int32_t> byVarNumbers;
  int32_t nVarAll;  // analysis variables of the run, MNAR selection-only ones included
  int32_t nVar;     // analysis variables in effect (lowered per BY group by the reading pass)
  int32_t nExcluded;
  std::span<int32_t> varNumbers;  // DATA= number per position: selection-only first, then VAR
  std::span<int32_t> varType;     // 1 numeric, 2 character
  std::span<int32_t> classIndex, classIndexCopy, charClassIndex, numClassIndex, contIndex;
  std::span<int32_t> mnarLeadIndex;  // the position itself for a selection-only variable, else -1
  std::span<VarNameRef> varNameRefs;
  std::span<VarLabel> varLabels;
  int32_t maxLabelLength;
  std::span<char> matrixNames;  // 32 bytes per position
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
  std::span<int32_t> fcsScratchA, fcsScratchB, fcsScratchC, fcsScratchD;
  std::span<int32_t> regCountMapA, regCountMapB;
  std::span<int32_t> firstMissingGroup, groupObserved;
  int32_t freqGiven;
  std::span<int32_t> freqVarNumbers;
  int32_t weightCount;  // always 0: there is no weight statement
  std::span<int32_t> weightVarNumbers;
  int32_t bVarStatement;  // a VAR statement was given
};

// Methods and the storage of the sequential methods and MNAR.
struct RunMethods {
  int32_t useMcmc, useFcs, useMonotone, useMnar;
  int32_t firstPassMode;
  std::span<int32_t> fcsVarOrder;  // analysis order: fcsVarOrder[p] = p
  std::span<int32_t> byGroupVarFlag;
  int32_t methodDefaultMode;  // 2 defaults pending, 1 MONOTONE METHOD= assigned, 0 none
  std::span<int32_t> levSetupFlagA, levSetupFlagB;
  std::span<int32_t> methodSpecified, methodInEffect;  // ImputationMethodCode per position
  int32_t nMethods, nRegVars, nRegPmmVars, nPropensityVars, nLogisticVars, nDiscrimVars;
  std::span<int32_t> kValues;
  int32_t maxK, nDistinctK;
  std::span<int32_t> distinctK;
  std::span<int32_t> nGroups;
  int32_t maxNGroups, minNGroups;
  std::span<int32_t> nGroupsCount;
  std::span<int32_t> priorCode, pcovCode, classEffectsInclude, effectFlagA, effectFlagB;
  std::span<int32_t> messageCodes;  // two arrays of nVarAll condition codes, one after the other
  std::span<int32_t> discrimFlag, logisticFlag, detailsRequested, orderCode, descending;
  std::span<int32_t> glogit, glogitCopy;
  std::span<int32_t> nLevels, nParms, covariateImputed, augmentCode, fillNParms;
  std::span<double> priorValue, seqStatValue, varDivisorPerVar, parmDf, augmentWeight;
  std::span<double> augmentMult, fillParmDf;
  // MONOTONE and FCS: per analysis variable, the sorted records in which it is observed (the
  // pattern sort counts them; the copy keeps the count of the BY group's sort).
  std::span<int64_t> observedCount, observedCountSaved;
  std::span<double*> parmVectors, parmMatrix, groupWeights;
  std::span<int32_t*> dropFlags;
  std::span<double*> fillParmVectors, fillParmMatrix, fillGroupWeights;
  std::span<int32_t*> fillDropFlags;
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
  std::span<double> pmmWork1, pmmWork2;
  std::span<double> propWork1, propWork2, propWork3;
  std::span<int32_t*> classUsedByModel;  // per position, nClass flags
  std::span<int32_t> imputeMask;         // dormant: allocated zero, never set
  int32_t imputeMaskSwitch;              // dormant: always 0
  int32_t mnarModelTables, mnarAdjustTables;
  std::span<int32_t> mnarModelVar, mnarAdjustVar;
  int32_t mnarParmsCapacity;
  sequential::MnarParmsSource* mnarParmsSources;
  sequential::MnarVariableSpec* mnarSpecs;
  sequential::MnarRun* mnarRun;  // run-long MNAR switches and per-group widths (with MNAR)
};

// Options with their defaults and derived switches.
struct RunOptions {
  int32_t nameLen;
  int32_t imputeMonotone;
  int32_t nImputeGiven;       // the number, 25 by default, -1 for PCTMISSING
  int32_t nImpute;            // in effect; -1 while PCTMISSING is pending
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
  int32_t priorKind;  // 0 JEFFREYS, 1 RIDGE, 2 INPUT (CORR), 3 INPUT COV
  double priorRidge;
  int32_t initEmItprint, displayInit, initTableEveryChain;
  int32_t startDist;
  int32_t nMu0;
  int32_t simple, displayPattern, noPrint;
  int32_t nBoundOptions;  // positions covered by ROUND=, MINIMUM=, MAXIMUM=
  int64_t seedOption;     // SEED= truncated (0 when absent), then the seed in use
  int64_t seedState;      // the random stream, advanced by every draw
  int32_t minMaxIter;
  double singular, alpha, bootstrapFraction;
  // Per position, data scale (MU0= transformed when a transformation applies); missing = none.
  std::span<double> mu0, roundUnit, minimumBound, maximumBound;
  std::span<double> mu0Work, roundWork, minWork, maxWork;  // per-BY-group copies, n doubles
  int32_t emInitialCc, emMaxIter, initEmMaxIter;
  double emInitialR, emConverge, initEmConverge;
  char divisorKey[8], divisorKeyCopy[8];
  int32_t divisorFlag1, divisorFlag2;
  int32_t transformCount, anyTransformC, anyTransformLambda;
  std::span<int32_t> transformKind, transformCGiven;  // kind 0 none, 1 EXP ... 5 BOXCOX
  std::span<double> transformC, transformLambda;      // lambda missing when none
  std::span<char> transformTexts;                     // 40 characters per position
  char transformNamesText[256];
  int32_t transformNamesLength;
  char transformListText[256];
  int32_t transformListLength;
};

// Sizes, the ObservationRecord layout, read targets and the other utility-file records.
struct RunRecords {
  int32_t intSize, doubleSizeA, doubleSizeB, numericLength;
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
  RecordLayout layout;  // the ObservationRecord's field offsets (frame/observation_record.h)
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
  std::span<char> fcsFlagRecord;
  int64_t fcsFlagLength;
  std::span<char> plotIterBuffer;
  double* plotIterImputation;
  double* plotIterIteration;
  double* plotIterMeans;
  double* plotIterStds;
  int64_t plotIterLength;
};

// The utility files of the run (members of WORK, type UTILITY), opened once and kept open.
struct UtilityFileSet {
  host::Handle fileData, fileData1, fileDataS, fileMiss, fileMiss1, fileSort;
  host::Handle fileEfcs, fileFcs;
  host::Handle fileMon1Orig, fileMon2Orig, fileMon3Orig;
  host::Handle fileMon1, fileMon2, fileMon3;
  host::Handle fileSortOut, fileTemp, fileOut;
  host::Handle filePlots;
  host::Handle seqCurrentFile;
};

// Statistics, parameters and work arrays of the BY-group steps (n = nVarAll, P packed).
struct RunStatistics {
  int32_t singularReported;
  int32_t monotoneSpan;
  double ccDivisor;
  int32_t anyIncomplete;
  double completeFreq, completeWeight, allMissingFreq, allMissingWeight, usedFreq, usedWeight;
  std::span<double> ccMin, ccMax, ccSum, ccSscp, ccMean, ccStd;
  std::span<double> stdLocation, stdScale;
  std::span<double> acFreq, acWeight, acMean, acSs, acStd, acMin, acMax;
  std::span<double> rowValues, centre, impEstMean, impEstVar;
  std::span<int32_t> centreSet, varStatus, keptVars;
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
  std::span<double> regWork1, regWork2, regWork3, regWorkPacked;
  std::span<char> regSweepFlags;
  std::span<double> currentMean, currentCov;
  std::span<char> sweepFlags;
  std::span<double> eigenWork, pooledRiv, pooledFracMiss, postWorkA, postWorkB, postWorkC;
  std::span<double> pooledWithin, pooledBetween, stepWork;
  std::span<double> eigenMatrix;     // the first of eight packed arrays of one block
  std::span<double> eigenBlockRest;  // the seven packed arrays after eigenMatrix
  std::span<double> eigenValues;
  std::span<double> impMeans, impVariances;  // NIMPUTE x n doubles when NIMPUTE is a number
  // The next element of impMeans and impVariances for the current BY group's imputations
  // (0 at each group; each imputation appends its estimates).
  int64_t iImpMeanCursor, iImpVarCursor;
  std::span<double> pooledMean, pooledTotal, pooledDf, pooledMin, pooledMax;
  double iterLogLik, iterLogPost, wlfValue;
  int64_t keptCount, obsRead;
  double totalFreq, excludedFreq;
  int32_t nPatternGroups;
  normal::MissPatternGroup* patternGroups;
  // Every pattern group allocated so far (chained through nextStored); BY groups reuse them.
  normal::MissPatternGroup* patternGroupStore;
  // Work areas of the reading pass (pairwise sums, centred means), made at the first BY group.
  normal::ReadingWork* readingWork;
  int32_t trackFirstMissing, nonMonotoneStep;
  normal::ImputationParmNode* inestList;
  int32_t nLeadNotImputed;
  int32_t emIterations;
};

// Output delivery, table texts and the output data set row.
struct RunOutput {
  HostObject* rpxContext;
  HostObject* rpxOutput;
  HostObject* rpxTable;
  HostObject *rpxModelInfo, *rpxMethodModel, *rpxMissPattern, *rpxTransform, *rpxUnivariate;
  HostObject *rpxReg, *rpxRegPmm, *rpxLogistic, *rpxPropensity, *rpxPropensity2, *rpxDiscrim;
  HostObject *rpxEmInit, *rpxEmEstimates, *rpxEmPost, *rpxEmIter, *rpxEmPostIter, *rpxEmWlf;
  HostObject *rpxMcmcInit, *rpxVarianceInfo, *rpxParameterEstimates;
  HostObject *rpxMnarModel, *rpxMnarAdjust;  // MNAR tables, declared anew per BY group
  char headerTextA[32], headerTextB[32], weightLabelText[32], freqLabelText[32];
  std::span<char> nameListBlank, nameListText;
  char weightVarName[32], freqVarName[32];
  int32_t headerShift, nameListLength, freqVarNameLength;
  RowBuffer rowBuffer;
  double impNumber, iterNumber;  // DataSetRow numbers
  char typeText[8];
  std::span<char> nameText;  // 32 bytes
  char typeTexts[9][8];      // messages 661/19..27
};

// Graphics mode, plot requests and the device-graphics options.
struct RunPlots {
  int32_t timeplotStyleGiven, acfConfStyleGiven, acfSymbolStyleGiven, acfRefStyleGiven;
  plots::GraphRecord* graphRecord;
  int32_t graphicsMode;  // 1 output-delivery graphs, 0 device graphics, -1 none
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
// fitter's outputs and the warn-once switches of the sequential models.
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
  std::span<int32_t> warnNoFit;      // per position: 661/401 or 661/402 given (cleared at set-up)
  std::span<int32_t> warnAdjusted;   // per position: 661/270 given (cleared at set-up)
  std::span<int32_t> warnPosterior;  // per position: 661/407 given (cleared per group)
};

struct RunState {
  int32_t returnCode;  // only ever raised (0, 4, 112)
  host::MemoryPool* runPool;
  host::MemoryPool* scratchPool;
  host::StatementNode* firstNode;  // the parse result (also hung on the ProcInstance)
  int32_t nImputationsDone;        // current imputation, from 1
  int32_t imputationIndex;         // iteration within a segment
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
inline void raise_return_code(RunState& rs, int32_t code) {
  if (rs.returnCode < code) rs.returnCode = code;
}

}  // namespace frame
