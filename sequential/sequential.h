#pragma once
// Internal header of the sequential methods, shared by the passes and every imputation model.
//
// How a model reads and writes the BY group's records:
//   - `begin_records` rewinds the current input file through the position's LevelizeInput
//     (the init callback) and `next_record` reads the next ObservationRecord into the run's
//     record buffer (the next callback; it skips records outside an active MNAR selection).
//   - `read_design` takes the record's values through the levelization (`zlevrgd`) and builds
//     its design row (`zlevrgx`); its result says whether the row can be used: a record whose
//     covariates hold a missing value, or a CLASS level that is missing or not among the model's
//     levels, is neither fitted nor imputed.
//   - `record_value` reads and writes the current record's value of a non-CLASS position
//     (standardised scale); `write_record` appends the record buffer to an output file.
// Parameter storage (`ParameterStore`): the main or the FCS filled-in set of a position, with
// one vector per imputation slot (0 the fit, m the draw of imputation m).
//
// Direct design rows (`direct_design`, `direct_row` in callbacks.cpp, the CLASS part in
// class_design.cpp): a model whose effects are the intercept, products of continuous variables and
// effects of CLASS variables alone gets its design rows from the record values themselves, the
// products the levelization would form, and per CLASS effect the columns the levelization's own
// coding (`levelize::zlevpar`) gives each level combination, tabled once per design. The levels
// come from the levelization's look-up of the record's formatted value (`levelize::zlevlwh`), once
// per distinct text and design: `TextLevels` keeps the levels met by the bytes of the record's text
// (a hash table; a text of up to 8 bytes is one word). Where every CLASS effect is of one variable,
// a row's levels and CLASS columns come in one walk over the variables (`direct_class_part`). With
// held records a design reads each record's CLASS values by the index of their text instead
// (`HeldClassTexts`, held_records.h, made in class_design.cpp at a hold's first need and kept
// across its fits: `store_class_level` and DISCRIM's write of a drawn group update the record's
// index through `held_class_written`), and where every CLASS effect is of one variable it copies
// the row's levels and CLASS columns from a table by combination of the indexes (`HeldClassCombos`,
// made per design). REG and REGPMM fit such a model over the held records in blocks of rows
// (`numeric::zscp_rows`, bit for bit the crossproducts of one row at a time) and draw into them in
// place; REGPMM keeps the fitting rows of a design with CLASS columns (`HeldFitRows`, laid out for
// `numeric::zscp_laid_out_rows`) and predicts its donors from them instead of building their rows
// again; LOGISTIC and DISCRIM build their fit rows once into memory in the FCS cycles (LOGISTIC
// also in the filled-in pass, from the records whose value is known) and draw into the held records
// in place. A model with CLASS covariates reads through the levelization in the first cycle of the
// first imputation (its check for unknown levels); any other model always does.
//
// Parameter storage comes from the group pool (`group_doubles`); scratch storage (`PoolScratch`)
// gives the blocks of one call back together. A model's size is checked as soon as its design is
// levelized and before anything is sized by it (`check_model_size`: the parameter count in 64 bits,
// the packed matrix within 0.98 x 2^53 bytes, else `model_too_large`, 172/405 and exit code 1012;
// the store within the host's `xmavail`, else message 39/2 and exit code 1016); a pool that refuses
// a work area of a model ends the run the same way (`model_out_of_memory`, naming the part and the
// variable), except the logistic fitter's first area, whose refusal abandons the BY group (message
// 39/2, return code 112).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "effects/lev_model.h"
#include "host/anchor.h"
#include "host/slot_reader.h"
#include "host/types.h"
#include "levelize/levelize.h"
#include "record/bridge.h"
#include "record/run_state.h"

namespace sequential {

// ---- Positions, models and the current record --------------------------------------------

// The current LevelizeInput and LevModel of position p.
inline levelize::LevelizeInput& current_input(record::RunState& rs, int32_t p) {
  return rs.methods.levInputCurrent[p];
}
inline effects::LevModel& current_model(record::RunState& rs, int32_t p) {
  return rs.methods.levModelCurrent[p];
}

// The run's record buffer (the current ObservationRecord).
inline char* record_buffer(record::RunState& rs) {
  return rs.rec.recordBuffer.data();
}
// The current record's value of non-CLASS position p (standardised; NaN when missing).
double& record_value(record::RunState& rs, int32_t p);
// Position p's slot among the records' donor values (RecordLayout::donor_values: REGPMM and
// PROPENSITY carry the donor's value as read with the value they impute), -1 when it has none.
inline int32_t donor_slot(const record::RunState& rs, int32_t p) {
  const int32_t k = rs.vars.contIndex[p];
  const std::span<const int32_t> aSlot = rs.rec.donorSlot;
  return k >= 0 && static_cast<size_t>(k) < aSlot.size() ? aSlot[static_cast<size_t>(k)] : -1;
}
// Position p's donor value in record pRecord, null when p has no donor slot.
inline double* donor_value_of(const record::RunState& rs, const record::RecordLayout& layout,
                              char* pRecord, int32_t p) {
  const int32_t iSlot = donor_slot(rs, p);
  return iSlot < 0 ? nullptr : layout.donor_values(pRecord) + iSlot;
}
// The current record's donor value of position p, null when p has no donor slot.
inline double* record_donor_value(record::RunState& rs, int32_t p) {
  return donor_value_of(rs, rs.rec.layout, record_buffer(rs), p);
}
// The current record's analysis weight (FREQ times WEIGHT) and FREQ.
double record_weight(record::RunState& rs);
double record_freq(record::RunState& rs);

// Rewinds the current input of position p's model (its init callback). The position becomes the
// run's current position.
void begin_records(record::RunState& rs, int32_t p);
// Reads the next record into the record buffer: true when one was read.
bool next_record(record::RunState& rs, int32_t p);
// Appends the record buffer to `hFile`; false when the host refused (the caller abandons the
// BY group with file_failed).
bool write_record(record::RunState& rs, host::Handle hFile);

// Whether p's value of the current record is to be redrawn by the FCS cycles: its VUPFCS flag.
// On the files the flags are read in step with the records (one call per record read, after a
// rewind of VUPFCS at each pass); held flags are those of the current record.
bool fcs_flag_set(record::RunState& rs, int32_t p);

// The levelization's reading of the current record and its design row.
struct DesignRead {
  int32_t status;      // zlevrgd's status word
  bool bUsable;        // the covariates are all present and known: the row can be fitted or imputed
  bool bUnknownClass;  // a CLASS covariate has a value that is not among the model's levels
  double y;            // the "y" value (only when asked)
  double w;            // FREQ times WEIGHT
  double f;            // FREQ
};
// Reads the current record through p's input and builds its design row into aRow (the model's
// column count). With bWantY the value of p is read as "y". The row is usable when no CLASS
// variable used by p's model has a missing or unknown level and no design value is missing.
DesignRead read_design(record::RunState& rs, int32_t p, double* aRow, bool bWantY);

// The design of a model whose every effect is the intercept, a product of continuous variables
// or an effect of CLASS variables alone (no constructed or lag effect, full rank): each
// continuous column is the product of record values, so that a row is built from the record
// itself as the levelization would build it (same products in the same order), and each CLASS
// effect's columns are those the levelization gives its levels, made once per design. `bDirect`
// is false for any other model, which goes through `read_design`.
// The levels of the formatted values a design has met, by the value's bytes in the record (a
// level is a function of the text): each distinct text goes through the levelization's look-up
// once per design. Open addressing over a table of a power of 2 slots, at most half full. A
// design is used by one thread at a time, so a const design may still add what it meets.
class TextLevels {
 public:
  static constexpr int32_t kNotMet = -2;
  // Empties the memo for keys of nKey bytes (0 .. 256). With bWholeWords the key is read in
  // words of 8 bytes, the last one masked: the bytes up to the next multiple of 8 must be
  // readable.
  void reset(int32_t nKey, bool bWholeWords);
  // The level recorded for the nKey bytes at pKey, or kNotMet.
  int32_t find(const char* pKey) const {
    if (nWord_ != 1 || !bWholeWords_) return find_words(pKey);
    // A key of one word, the common case, compared as such.
    uint64_t word = 0;
    std::memcpy(&word, pKey, 8);
    word &= tailMask_;
    const auto mask = static_cast<uint64_t>(aSlot_.size() - 1);
    for (uint64_t i = hash_step(kHashStart, word) >> nShift_;; i = (i + 1) & mask) {
      const int32_t e = aSlot_[i];
      if (e < 0) return kNotMet;
      if (aKey_[static_cast<size_t>(e)] == word) return aLevel_[static_cast<size_t>(e)];
    }
  }
  // Records the level (-1 for none) of the bytes at pKey, not yet recorded.
  void add(const char* pKey, int32_t level);
  int32_t key_width() const { return nKey_; }

 private:
  static constexpr int32_t kWords = 32;  // 256 bytes
  // The hash of a key's words: a multiplicative step per word; its high bits choose the slot.
  static constexpr uint64_t kHashStart = 0x9E3779B97F4A7C15u;
  static uint64_t hash_step(uint64_t h, uint64_t word) { return (h ^ word) * 0xBF58476D1CE4E5B9u; }
  uint64_t hash(const char* pKey, uint64_t* aWord) const;
  int32_t find_words(const char* pKey) const;
  int32_t nKey_ = 0;
  int32_t nWord_ = 0;
  bool bWholeWords_ = false;
  uint64_t tailMask_ = 0;        // the bytes of the last word that belong to the key
  std::vector<uint64_t> aKey_;   // nWord_ words per entry, the bytes beyond nKey_ zero
  std::vector<uint64_t> aHash_;  // per entry
  std::vector<int32_t> aLevel_;
  std::vector<int32_t> aSlot_;  // the entry of each slot, -1 when empty
  int32_t nShift_ = 58;         // 64 - log2 of the slot count: the hash's bits that pick a slot
};

struct DirectClassVar {
  int32_t k = 0;  // the model's CLASS index (that of the record's formatted value)
  const effects::LevVariable* pVar = nullptr;
  int64_t nTextAt = 0;       // the formatted value's offset from the record's values
  int32_t nRecordWidth = 0;  // its width in the record
  int32_t nModelWidth = 0;   // the width the model reads (blank-padded or cut): its levels'
  bool bRequired = false;    // a missing or unknown level leaves the row out
  // The levels met, keyed by the min(nRecordWidth, nModelWidth) bytes the model reads.
  mutable TextLevels levels;
  // With held records: per held record, the index of its text (HeldClassTexts), and the level of
  // each index known when the design was made; null when the rows are not read by record index.
  const int32_t* pTextId = nullptr;
  std::vector<int32_t> aLevelOfText;
};
struct DirectClassEffect {
  int32_t firstColumn = 0;
  int32_t nColumn = 0;
  int32_t nVar = 0;             // its class variables
  int32_t iFirstVar = 0;        // aVar[0]
  int64_t nTableAt = 0;         // where its table starts in the design's aClassTable
  std::vector<int32_t> aVar;    // per class variable of the effect: its entry of aClassVar
  std::vector<int32_t> aRadix;  // its level count (the first variable varies slowest)
};
// The CLASS part of a direct design's rows of held records by level combination, where every
// CLASS variable reads its levels by text index: per combination of the variables' text indexes
// (the first variable varying slowest), the entries' levels, whether the row can be used and the
// columns from the first CLASS column to the last (0 in a column of no CLASS effect), made when
// the design is bound to the held records (bind_held_texts).
struct HeldClassCombos {
  bool bReady = false;
  int32_t iFirstColumn = 0;  // the span from the first CLASS effect's column to the last's
  int32_t nColumn = 0;
  std::vector<int32_t> aRadix;   // per entry of aClassVar: the texts known when bound
  std::vector<int32_t> aLevel;   // per combination: the entries' levels
  std::vector<char> aUsable;     // per combination
  std::vector<double> aColumns;  // per combination: nColumn columns
};

struct DirectDesign {
  bool bDirect = false;
  int32_t nColumn = 0;
  std::vector<int32_t> aColumn;  // per effect with a column: the column
  std::vector<int32_t> aStart;   // per such effect: its first factor in aFactor (one more entry)
  std::vector<int32_t> aFactor;  // the factors: indexes into the record's values
  // Every effect has at most one factor: aSingle holds, per effect, its value index (-1 for the
  // intercept), so that the row is a gather.
  bool bSingle = false;
  std::vector<int32_t> aSingle;
  bool bCovers = false;  // every column is some effect's: a row needs no zeroing first
  // CLASS variables whose levels a row needs (those the model uses and the position's own), and
  // the CLASS effects.
  std::vector<DirectClassVar> aClassVar;
  std::vector<DirectClassEffect> aClassEffect;
  // The effects' tables one after the other: per level combination, the effect's nColumn columns.
  std::vector<double> aClassTable;
  int32_t iOwnClass = -1;  // the entry of aClassVar of the position's own CLASS variable, or -1
  // Every CLASS effect is of one variable: per entry of aClassVar, the effect of that variable
  // (an index into aClassEffect, or -1), so that a row's CLASS part is one walk over the
  // entries (direct_class_part).
  bool bOneVarEffects = false;
  std::vector<int32_t> aEntryEffect;
  HeldClassCombos combos;
};
// Made while records are held, the design reads each held record's CLASS levels by the index of
// its text (bind_held_texts), for the rows whose record index the caller gives.
DirectDesign direct_design(record::RunState& rs, int32_t p);
// A record index not given: the levels are found from the record's texts.
constexpr int64_t kNoHeldRecord = -1;
// The design row of a record's values (aValues: the ObservationRecord's values) into aRow:
// false, with the row zeroed, when a factor is missing (the row can be neither fitted nor
// imputed). iRec: the record's index among the held records whose values aValues are, or
// kNoHeldRecord.
bool direct_row(const DirectDesign& design, const double* aValues, double* aRow,
                int64_t iRec = kNoHeldRecord);
// The same with the record's CLASS levels (aValues: the values of an ObservationRecord, whose
// formatted CLASS values follow at the record layout's offsets): aLevel receives, per entry of
// design.aClassVar, the level of the record's value or -1. The row is also left out, zeroed,
// when a required level is missing or unknown.
bool direct_row(const DirectDesign& design, const double* aValues, double* aRow, int32_t* aLevel,
                int64_t iRec = kNoHeldRecord);
// The parts of such a row (class_design.cpp): the levels into aLevel (false when a required one
// is missing or unknown), and the CLASS effects' columns of the levels into aRow.
bool direct_levels(const DirectDesign& design, const double* aValues, int32_t* aLevel,
                   int64_t iRec = kNoHeldRecord);
void direct_class_columns(const DirectDesign& design, const int32_t* aLevel, double* aRow);
// Both at once where design.bOneVarEffects: each entry's level into aLevel and, when it has a
// level, the columns of its effect into aRow. False when a required level is missing or unknown
// (aLevel is then still filled; the columns written are not to be used). A held record's levels
// (iRec given) are read by its texts' indexes; its whole CLASS part from design.combos is
// held_class_part's, which the caller tries first.
bool direct_class_part(const DirectDesign& design, const double* aValues, int32_t* aLevel,
                       double* aRow, int64_t iRec = kNoHeldRecord);
// The index in design.combos (ready) of held record iRec's combination of CLASS texts into
// *piCombo; false when a text index is beyond those the table knows.
inline bool held_combo_of(const DirectDesign& design, int64_t iRec, int64_t* piCombo) {
  const HeldClassCombos& combos = design.combos;
  const DirectClassVar* aVar = design.aClassVar.data();
  const int32_t* aRadix = combos.aRadix.data();
  const size_t nVar = combos.aRadix.size();
  int64_t c = 0;
  bool bKnown = true;
  for (size_t i = 0; i < nVar; ++i) {
    const int32_t iText = aVar[i].pTextId[iRec];
    bKnown &= static_cast<uint32_t>(iText) < static_cast<uint32_t>(aRadix[i]);
    c = c * aRadix[i] + iText;
  }
  *piCombo = c;
  return bKnown;
}
// The CLASS part of held record iRec from design.combos (ready): its levels into aLevel, the
// span's columns into aRow and whether the row can be used into *pbUsable, as
// direct_class_part gives them, and 0 in the columns of no CLASS effect between the first CLASS
// column and the last (the caller writes the continuous columns afterwards); false, with nothing
// written, when a text index is beyond those the table knows. Inline: it is the whole CLASS part
// of most rows.
inline bool held_class_part(const DirectDesign& design, int64_t iRec, int32_t* aLevel, double* aRow,
                            bool* pbUsable) {
  const HeldClassCombos& combos = design.combos;
  int64_t c = 0;
  if (!held_combo_of(design, iRec, &c)) [[unlikely]]
    return false;
  const size_t nVar = combos.aRadix.size();
  const int32_t* pLevel = combos.aLevel.data() + c * static_cast<int64_t>(nVar);
  for (size_t i = 0; i < nVar; ++i) aLevel[i] = pLevel[i];
  std::memcpy(aRow + combos.iFirstColumn, combos.aColumns.data() + c * combos.nColumn,
              static_cast<size_t>(combos.nColumn) * sizeof(double));
  *pbUsable = combos.aUsable[static_cast<size_t>(c)] != 0;
  return true;
}
// Builds the CLASS variables and CLASS effects of a direct design (class_design.cpp): false
// when the model has an effect or a variable the direct rows cannot give.
bool direct_class_effects(record::RunState& rs, int32_t p, DirectDesign& design);

// Whether every record must go through the levelization, also one that the model neither fits
// nor imputes: a model with lag effects follows the records in order. Otherwise a record whose
// value is not to be drawn is written on without building its design row.
inline bool reads_every_record(record::RunState& rs, int32_t p) {
  return current_input(rs, p).pModel->lagTablesReady != 0;
}

// Ends the run (message 661/259 or 661/260, exit 1008) when a CLASS covariate of p's model has,
// in the current record, a level the model has never seen; returns otherwise.
void vupclev(record::RunState& rs, levelize::LevelizeInput& input, int32_t p);

// ---- Parameter storage -------------------------------------------------------------------

// A position's ModelParameterStore entry: the main set, or the filled-in set while the FCS
// filled-in pass runs (rs.fit.fillPass).
struct ParameterStore {
  int32_t* pnParms;    // P
  double** ppVectors;  // NIMPUTE + 1 vectors of P (DISCRIM: L x P) doubles
  double** ppMatrix;   // packed P x P
  double** ppGroupWeights;
  int32_t** ppDropFlags;  // P flags
  double* pDf;            // degrees of freedom
};
ParameterStore parameter_store(record::RunState& rs, int32_t p);
// Vector `slot` (0 the fit, m imputation m) of a store of `stride` doubles per slot.
inline double* parameter_vector(const ParameterStore& store, int32_t slot, int64_t stride) {
  return *store.ppVectors + static_cast<int64_t>(slot) * stride;
}

// The response level count L of position p (its own CLASS variable's levels in its model, 2 for
// a non-CLASS variable), its parameter count P for L (in 64 bits: (L - 1) K + 1 of a generalized
// logit can pass the 32-bit counts), and the allocation of its store (drop flags, NIMPUTE + 1
// parameter vectors, packed matrix, DISCRIM group weights) from the first run pool. Before it
// asks for anything, allocate_store ends the run for a model whose packed matrix cannot exist
// (model_too_large) or whose store is more than the host can give (out of memory, exit code
// 1016); it returns 0, or 1 should the host return from the exit.
int32_t response_levels(record::RunState& rs, int32_t p);
int64_t parameter_count(record::RunState& rs, int32_t p, int32_t L);
int allocate_store(record::RunState& rs, int32_t p, int64_t P, int32_t L);
// The checks of allocate_store alone, made as soon as the levelization knows the design: 0 when
// the store of P parameters can be asked for, else 1 after ending the run as allocate_store does.
int check_model_size(record::RunState& rs, int32_t p, int64_t P, int32_t L);
// NOTE 661/625, once a step per position: the levels of a character response of more than two
// levels under the cumulative logit (LOGISTIC without LINK=GLOGIT), in the order its ORDER= and
// DESCENDING gave them, read from the position's model after its levelization (nLevels set).
// Nothing for any other position. Built in logistic.cpp.
void note_level_order(record::RunState& rs, int32_t p);

// Replaces the column-level table of model effect iEffect, which has class variables (second run
// pool): per design column the levels of its class variables, in the design's column order
// (levelize::full_rank_levels). 1 after ending the run for memory that cannot be had.
int column_level_table(record::RunState& rs, effects::LevModel& model, int iEffect);

// ---- Scratch storage and failures --------------------------------------------------------

// The largest packed matrix the models make, in bytes: 0.98 x 2^53, beyond which a byte count
// in a double no longer counts single bytes.
inline constexpr double kLargestPackedBytes = 8827055269646172.0;
// Whether a packed symmetric matrix of order n can exist: n within the 32-bit counts and its
// n (n + 1) / 2 doubles within kLargestPackedBytes.
bool packed_order_allowed(int64_t n);
// A model whose design is too large for its matrices: message 172/405 naming position p, exit
// code 1012; returns 1 (with return code 112, should the host return).
int model_too_large(record::RunState& rs, int32_t p);
// The words naming a part of position p's model for an out-of-memory message: zPart, " of " and
// the variable's name ("the parameters of the model of y").
std::string model_part(const record::RunState& rs, int32_t p, const char* zPart);
// Memory that cannot be had for position p's model: message 39/2 naming model_part(zPart) and
// nBytes, exit code 1016; returns 1 (with return code 112, should the host return).
int model_out_of_memory(record::RunState& rs, int32_t p, const char* zPart, int64_t nBytes);

// n zero-filled elements from the run's second pool for zPart of position p's model; null after
// model_out_of_memory when the pool refuses (the caller returns 1).
int32_t* scratch_ints(record::RunState& rs, int32_t p, const char* zPart, int64_t n);
// Returns a block of scratch_array to the second pool (nothing for null).
void scratch_release(record::RunState& rs, void* p);

// Work areas of one call from one pool, given back together (the last first) when it ends.
// A refused block leaves a null pointer and failed() true; the caller reports it with
// model_out_of_memory and refused_bytes().
class PoolScratch {
 public:
  explicit PoolScratch(host::MemoryPool* pPool) : pPool_(pPool) {}
  PoolScratch(const PoolScratch&) = delete;
  PoolScratch& operator=(const PoolScratch&) = delete;
  ~PoolScratch();
  // count zero-filled elements (at least one); null when the pool refuses.
  template <class T>
  T* get(int64_t count) {
    return static_cast<T*>(
        bytes(record::size_product(std::max<int64_t>(count, 1), static_cast<int64_t>(sizeof(T)))));
  }
  double* doubles(int64_t count) { return get<double>(count); }
  bool failed() const { return bFailed_; }
  // The bytes of the first block refused.
  int64_t refused_bytes() const { return nRefused_; }

 private:
  struct Block {
    void* p;
    int64_t nBytes;
  };
  void* bytes(int64_t nBytes);
  host::MemoryPool* pPool_;
  std::vector<Block> aBlock_;
  bool bFailed_ = false;
  int64_t nRefused_ = 0;
};
// As scratch_ints, from the group pool (storage that lives for the BY group; the next group's
// reset frees what is not released before).
double* group_doubles(record::RunState& rs, int32_t p, const char* zPart, int64_t n);
int32_t* group_ints(record::RunState& rs, int32_t p, const char* zPart, int64_t n);
void group_release(record::RunState& rs, void* p);

// A utility file that could not be written or read: message 661/197, return code 112, 1.
int file_failed(record::RunState& rs);

// The name of position p as a message argument.
host::MsgArg position_name(const record::RunState& rs, int32_t p);
// "MONOTONE" or "FCS".
const char* statement_name(const record::RunState& rs);
// The design columns aColumn (0-based, as the fit and the DETAILS tables index them) of position
// p's current model, named as the DETAILS tables show them: the effect, and for a CLASS effect
// its levels after "=" (`src=E`, `sex*src=Female*E`), separated by ", "; a list longer than
// about 200 bytes ends with "...". For the collinearity warnings (661/398, 661/399).
std::string design_column_names(record::RunState& rs, int32_t p, std::span<const int32_t> aColumn);

// A count option of a method specification (K=, NGROUPS=), truncated to an integer, 5 when not
// given; a value beyond the 32-bit integers ends the run (661/201, exit 3000) before anything is
// sized by it.
int32_t count_option(const host::StatementNode& node, host::Slot slot, const char* zOption);

// Whether the current imputation is the one that checks CLASS levels and (MONOTONE) fits: the
// first imputation this process runs under MONOTONE (record::first_imputation), the first
// iteration of imputation 1 under FCS.
bool first_use(const record::RunState& rs);

}  // namespace sequential
