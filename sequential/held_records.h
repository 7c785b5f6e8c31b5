#pragma once
// The BY group's records held in memory by the FCS passes of one imputation, or by the MONOTONE
// passes of all the group's imputations, so that the models read and rewrite them in place
// instead of moving them through VUPMON1 and VUPMON2. The records are held when the step's memory
// account (SORTSIZE, host/memory_account.h) grants their bytes with those of their VUPFCS flags
// (FCS), the lists kept of them (missing values, records to draw, OUT='s order) and, for REGPMM,
// the room of one donor search; refused, the passes stream through the utility files, so that
// memory stays flat in the observations. `vupfcs0` and `vupmono` hold them, the callbacks and the
// models read them, `vupfcss` and `vupmono` read the completed records from them, and OUT= reads
// them in place after `vupmono`, and after `vupfcss` when they stay for it (keep_for_out).
//
// The hold: `vupfcs0` loads VUPSORT and VUPFCS when the step's memory account (SORTSIZE) grants
// their bytes with those of the lists kept of them (records to draw, missing values, OUT='s order)
// and, for a REGPMM model, the predictions and values of every record and the room of one donor
// search (refused, VUPSORT, VUPFCS and VUPSOUT move to their files, `xcfile`, and the account is
// asked again: the passes read the held records many times an imputation, the members once; still
// refused, the host gives back OUT='s kept number texts and then DATA='s held rows, `xorels`,
// which serve OUT= once an imputation); the flags are held a byte a position (hold_flags);
// `vupfci0` releases them. `RunMethods.heldRecords` owns them. A REGPMM position keeps its
// donor search with its own reservation; refused, the searches kept for other positions go, and
// then it runs in the hold's room and gives its arrays back after the call (`held_donor_search`,
// `end_donor_search`). The texts of CLASS values, a REGPMM fit's kept rows, DISCRIM's held fit rows
// and the LOGISTIC fit rows reserve their bytes too, and take their streamed path when refused.
// While held, the values callback points the record buffer at the held record, a model's writes to
// its output handle rewrite it in place, `fcs_flag_set` reads the held flags and `vupfcss` reads
// the completed records from memory; otherwise everything streams through the utility files. The
// memory of the held records, their flags and the donor searches serves the next imputation's hold
// of the same records.
//
// Kept crossproducts (`KeptProducts`): the first fit of an imputation's cycles sums them over the
// records, and each later draw of another continuous variable moves them by the change of the
// redrawn rows the model fits (`begin_kept_moves`, `update_kept_products`, `end_kept_moves`): only
// the changed variable's row and column, the sums collected over the call and applied at its end.
// The moved records are gathered in blocks of 128 (kMoveBlock) and added per model a block of
// kMoveColumns (8) columns at a time, in record order, with a mask per record and model instead of
// a branch on its flag, so that the sums are those of the records taken one by one; the moves
// against CLASS columns are summed by the text of each CLASS value and spread over the columns of
// its level at the end. A level written into a held record by LOGISTIC or DISCRIM
// (`held_class_written`) moves the kept models through `move_kept_class`, the old row read by the
// record's old text index before it follows the write; the rows outside the variable's effect
// columns are summed per text of the variable, old text less and new text more, and added
// (`add_class_moves`) before the crossproducts are next read or moved otherwise; a row that joins
// or leaves the fit moves them at once. With kept crossproducts a REG fit reads no records, and a
// REGPMM fit builds only its donors' rows (without their crossproducts). The sums are taken afresh
// once the moved rows exceed 64 times the fitting rows (a bound on the rounding of the moves); a
// model of the intercept and single continuous variables takes its crossproducts from those of all
// the records instead (SharedProducts), moved once per draw, less those of the records it draws
// (kept too, and moved only in the records that draw both the redrawn variable and its own); a
// draw that rewrites the records another way (an MNAR adjustment, lag effects, a CLASS write
// outside the held records) forgets them. Only the last digits of the sums move against the records
// streamed, where each fit sums them afresh: the one place where the held and the streamed paths do
// not give the same bytes (docs/reference.md, OUT=).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/memory_account.h"
#include "host/types.h"
#include "numeric/bulk_memory.h"
#include "record/observation_record.h"
#include "record/run_state.h"
#include "sequential/donor_search.h"
#include "sequential/sequential.h"

namespace sequential {

// A REG or REGPMM model's design crossproducts over its fitting rows (the held records whose
// response is observed and whose design row has no missing factor), kept across the FCS cycles
// of one imputation so that a fit need not pass over every record again. A model is kept whose
// design columns are the intercept, single continuous variables and effects of one CLASS
// variable each, every CLASS variable read by the index of its held text (bind_held_texts).
// When a continuous variable's values are redrawn, `update_kept_products` moves each kept model
// by the change of the rows it fits (the row and column of the changed variable only, against
// the CLASS columns too); when a CLASS variable's level is written (held_class_written),
// `move_kept_class` moves each kept model that reads the variable by the record's change of row.
struct KeptProducts {
  bool bValid = false;
  // The design has CLASS columns: its moves also collect sums by CLASS text (below), and the
  // writes of the levels of its CLASS variables move it.
  bool bClass = false;
  DirectDesign design;    // its CLASS variables bound to the hold's text indexes
  int32_t iResponse = 0;  // the response's index in the record's values
  int32_t nParm = 0;      // design columns + 1 (the response)
  // Per index of the record's values: its design column, -1 when the model does not use it.
  std::vector<int32_t> aColumnOf;
  std::vector<double> aMatrix;  // packed nParm x nParm crossproducts, response last
  int64_t nRows = 0;            // the fitting rows
  // Rows moved since the crossproducts were last summed over all rows.
  int64_t nUpdates = 0;
  // The moves of a design with CLASS columns collected by text index: per entry of
  // design.aClassVar, where the sums of its texts start (aTextAt, nTextSums sums in all, made
  // when the moves begin); the sums of the moves of a continuous variable by text (aTextMoves);
  // and, while the levels of a CLASS variable are written, its entry (iClassEntry, -1 when
  // the writes do not move the model) and per text of that variable the net sums of the rows
  // that took it less those that left it (aLevelSums: nValue values, the weight, then
  // nTextSums sums by text of the entries).
  std::vector<int64_t> aTextAt;
  int64_t nTextSums = 0;
  std::vector<double> aTextMoves;
  int32_t iClassEntry = -1;
  std::vector<double> aLevelSums;
};

// A CLASS variable's formatted values in the held records, each as the index of a distinct
// text, so that a direct design finds a record's level by its text's index (a level is a
// function of the text) instead of looking the text up in every fit. Made at a design's first
// need in a hold (held_class_texts), under FCS with STREAMS for every CLASS variable as the hold
// is made (the records as read, so that every imputation numbers the texts alike, on the step's
// thread as on a worker), kept by the models' writes
// of a drawn level (held_class_written), forgotten when the hold ends.
struct HeldClassTexts {
  bool bMade = false;
  bool bUsable = false;      // false when the records hold too many distinct texts
  std::vector<int32_t> aId;  // per held record: the index of its text
  // The distinct texts (the record's formatted field, all its bytes), by index and by bytes.
  std::vector<std::string> aText;
  std::unordered_map<std::string, int32_t> idOfText;
  // The level list of the last write and, per its level, the index of the text it wrote last
  // (-1 until written), so that a write finds its index by comparing the text, not hashing it.
  const void* pWriterLevels = nullptr;
  std::vector<int32_t> aIdOfLevel;
};

// The crossproducts of every held record's intercept and values, (nValue + 1) x (nValue + 1)
// packed, column 0 the intercept and column j + 1 value j, kept across the FCS cycles of one
// imputation for the REG and REGPMM models of the intercept and single continuous variables: such
// a model's crossproducts are these, in its own columns, less those of the records it draws
// (shared_products, regression.cpp). A draw of a continuous variable moves them once by the
// redrawn rows (its row and column only), where the kept crossproducts of each model would be
// moved by the rows each fits. Summed only while every held record has every value and a finite
// weight (after the filled-in start); refused for the hold otherwise.
struct SharedProducts {
  bool bValid = false;
  bool bRefused = false;
  int64_t nValue = 0;
  std::vector<double> aMatrix;
  // Rows moved since the crossproducts were last summed over all records.
  int64_t nUpdates = 0;
  // The moves of the redraw collected: per value j the sum of w (now - old) x_j, then that of
  // w (now - old) and that of w (now^2 - old^2).
  bool bMoving = false;
  std::vector<double> aMoves;
  // Per position: the crossproducts of the records it draws, in the same columns (a model's
  // own are the shared ones less these), kept across the cycles while the shared ones are. A
  // draw of position q moves those of every position p only in the records that draw both p
  // and q (the others keep their value of q), collected like the shared moves (aMoves) and
  // added at the draw's end; summed afresh once their moved rows exceed 64 times their rows.
  struct Drawn {
    bool bValid = false;
    int64_t nRows = 0;
    int64_t nUpdates = 0;
    std::vector<double> aMatrix;
    std::vector<double> aMoves;
  };
  std::vector<Drawn> aDrawn;
  // The positions whose drawn sums the redraw moves, and the same as bits (bit p % 64 of word
  // p / 64).
  std::vector<int32_t> aDrawnMoving;
  std::vector<uint64_t> aDrawnBits;
  // Per held record, its VUPFCS flags as bits (nFlagWords words a record, bit p % 64 of word
  // p / 64 set when position p redraws it), made at the first move of drawn sums of a hold; empty
  // when the memory account refuses its bytes (the flags are then read one by one).
  std::vector<uint64_t> aFlagBits;
  int64_t nFlagWords = 0;
  // The redrawn records whose moves are not yet collected (at most kPending): their indexes and
  // old values. They are collected a block at a time, each sum in record order.
  static constexpr int64_t kPending = 256;
  std::vector<int64_t> aPendingAt;
  std::vector<double> aPendingOld;
  int64_t nPending = 0;
  const record::RecordLayout* pLayout = nullptr;
  // Work of collecting the moves: per position, the pending records it draws and their count.
  std::vector<int32_t> aListed;
  std::vector<int64_t> aListedCount;
  // The bytes of aDrawn from the step's memory account, at most a quarter of the budget (beyond,
  // or when refused, each fit sums its drawn records afresh).
  host::MemoryReservation drawnMemory;
};

// A REGPMM donor's value (standardised, as the records hold it) and its donor value as read
// (missing where the position has no donor slot): what a pick takes from the donor.
struct DonorValues {
  double value;
  double asRead;
};

struct HeldRecords {
  // The bytes of the hold from the step's memory account: the records, their flags, the lists
  // kept of them (aMissing, aMissingClass, aFcsToDraw, aByObservation), the texts of their CLASS
  // values (aClassTexts) and the predictions and values of the REGPMM donors (aRecordPrediction,
  // aRecordValues, aOrderedDonorValues); taken before the memory is, given back when it is
  // freed.
  host::MemoryReservation memory;
  // The room of one REGPMM donor search over every record, taken with the hold when a held model
  // is REGPMM: a search whose own bytes the account refuses (once the searches kept for other
  // positions are let go) runs in it and gives its arrays back after the call (iRoomPosition).
  host::MemoryReservation donorRoom;
  int32_t iRoomPosition = -1;
  // keptCount ObservationRecords of nLength bytes each, back to back (8-byte aligned), in the
  // order of VUPSORT; the completed values of the current imputation as the models draw them.
  // After an FCS worker's imputation whose OUT= is written, in observation order
  // (put_in_observation_order), until the worker's next hold.
  std::vector<double, numeric::BulkAllocator<double>> aStore;
  // MONOTONE: the missing values its models draw, each with its place in aStore, put back before
  // every imputation so that each starts from the records as read (empty under FCS, whose
  // imputations reload the records).
  struct Missing {
    int64_t iAt;
    double value;
  };
  std::vector<Missing, numeric::BulkAllocator<Missing>> aMissing;
  // MONOTONE: the CLASS values its LOGISTIC and DISCRIM models draw, missing as read, put back
  // with the missing values: per value its record, the run's CLASS index and the places (bytes
  // into the record) and lengths of its raw field and formatted text, whose bytes as read follow
  // one another in aMissingClassBytes, raw field first, in the order of the list.
  struct MissingClass {
    int64_t iRecord;
    int32_t k;
    int32_t iRawAt, nRaw;
    int32_t iTextAt, nText;
  };
  std::vector<MissingClass, numeric::BulkAllocator<MissingClass>> aMissingClass;
  std::vector<char, numeric::BulkAllocator<char>> aMissingClassBytes;
  // keptCount flag records of nFlagLength bytes (empty without VUPFCS): per position p the byte
  // at p, 1 when the FCS cycles redraw that value, else 0. VUPFCS's 4-byte flags are held a byte
  // each (hold_flags), so that the flags take a quarter of the memory of their member.
  std::vector<char, numeric::BulkAllocator<char>> aFlags;
  int64_t nRecord = 0;
  int64_t nLength = 0;
  int64_t nFlagLength = 0;
  bool bActive = false;
  // FCS: the completed records of the imputation serve OUT= from here (keep_for_out), instead of
  // being written to VUPSOUT and freed.
  bool bOutHeld = false;
  // The output handle of the model running: its record writes rewrite the record in place.
  host::Handle hOut{};
  // The run's own record buffer, given back after each pass.
  std::span<char> ownBuffer;
  // Per position: its kept crossproducts (empty until a cycle fits it).
  std::vector<KeptProducts> aKept;
  SharedProducts shared;
  // Design rows of the kept models (the widest): the record's row, and its row before a move.
  std::vector<double> aKeptRow;
  std::vector<double> aKeptOld;
  // Per position: the REGPMM donor search, kept across the group's imputations so that its
  // buffers and its last order of the donors serve the next imputation's, with the bytes it took
  // from the step's memory account (none while it runs in the donor room).
  std::vector<DonorSearch> aDonorSearch;
  std::vector<host::MemoryReservation> aSearchMemory;
  // Work of ordering a REGPMM position's donors (order_held_donors), kept from one fit to the
  // next: per held record its prediction (NaN for a record that is no donor), which the search
  // orders, and its values, read beside its prediction in record order (only a donor's are
  // read); then the donors' values in the search's order, which the picks read at each listed
  // donor's place.
  std::vector<double, numeric::BulkAllocator<double>> aRecordPrediction;
  std::vector<DonorValues, numeric::BulkAllocator<DonorValues>> aRecordValues;
  std::vector<DonorValues, numeric::BulkAllocator<DonorValues>> aOrderedDonorValues;
  // Work of a REGPMM position's draws, kept from one fit to the next: per block of records of a
  // run of blocks, the records to draw (indexes), their predictions, their donors' lists (values
  // and distances, K places each), their count, a design row and the search's walk.
  std::vector<int64_t, numeric::BulkAllocator<int64_t>> aListAt;
  std::vector<double, numeric::BulkAllocator<double>> aListMu;
  std::vector<double, numeric::BulkAllocator<double>> aListY;
  std::vector<double, numeric::BulkAllocator<double>> aListD;
  std::vector<int64_t> aListCount;
  std::vector<double> aListRow;
  std::vector<DonorSearch::Walk> aListWalk;
  // Per position under FCS: the records whose VUPFCS flag is set (their value redrawn by the
  // cycles), ascending, every position's listed in one pass over the flags at the first draw of a
  // hold (fcs_records_to_draw); one list per position of the VUPFCS record once made.
  std::vector<std::vector<int64_t>> aFcsToDraw;
  // The moves being collected: the position redrawn, its value index, the models it moves
  // and per model nValue + 2 sums padded to nMovePad (see held_records.cpp); the moves of up
  // to kMoveBlock records not yet added (nMovePad places each) and per record and model the
  // mask of the bits it adds.
  static constexpr int64_t kMoveBlock = 128;
  static constexpr int64_t kMoveColumns = 8;
  int32_t iMovedPosition = -1;
  int32_t iMovedValue = -1;
  int64_t nMoveValue = 0;
  int64_t nMovePad = 0;
  std::vector<int32_t> aMoving;
  // The CLASS variable whose written levels move the kept models (the run's CLASS index, -1
  // when no writes are collected), the models they move and the values of a record.
  int32_t iClassMoved = -1;
  std::vector<int32_t> aClassMoving;
  int64_t nClassMoveValue = 0;
  std::vector<double> aMoves;
  std::vector<double> aMoveBlock;
  std::vector<uint64_t> aMoveMask;
  int64_t nBlockMoves = 0;

  // OUT= (output/data_set_writers.cpp; order_by_observation), made once per hold, by the OUT=
  // writer or by an FCS worker after its imputation: per observation number, the index of its
  // record.
  std::vector<int64_t, numeric::BulkAllocator<int64_t>> aByObservation;

  // Per CLASS variable (the run's CLASS index): the texts of its formatted values
  // (class_design.cpp), made at the first need of the hold.
  std::vector<HeldClassTexts> aClassTexts;

  char* record(int64_t i) { return reinterpret_cast<char*>(aStore.data()) + i * nLength; }
  // Record i's VUPFCS flag of position p: whether p's value is redrawn by the cycles.
  bool flag(int64_t i, int32_t p) const { return flag_of(flag_record(i), p); }
  // The flag of position p in a held flag record.
  static bool flag_of(const char* pFlags, int32_t p) { return pFlags[p] != 0; }
  const char* flag_record(int64_t i) const { return aFlags.data() + i * nFlagLength; }
};

// The memory budget of the held records in bytes: the SORTSIZE system option (bytes, or with K,
// M or G), 256M when it is not set or not a memory size.
int64_t held_budget();

// Holds the BY group's records of VUPSORT (and the VUPFCS flags) in memory when they fit the
// budget; otherwise, or when the memory or a read is refused, leaves the passes on the files.
// Returns whether the records are held.
bool hold_records(record::RunState& rs);
// The bytes of the members an FCS hold reads (VUPSORT, and VUPFCS under FCS), viewed where they
// lie in memory (`xcview`), piece by piece: what workers copy their holds from, each on its own
// thread, instead of the driver reading the members once per worker. Valid while neither member
// is written, truncated, moved to its file or closed (the worker section of a BY group).
struct HoldSource {
  struct Piece {
    const char* p;
    int64_t n;
  };
  std::vector<Piece> aSort, aFlags;
};
// Views the members of rs's hold (the group's keptCount records, and their VUPFCS flags under
// FCS) into source on the calling thread; false when either member's bytes are in its file or
// fewer than the records'.
bool view_hold_source(record::RunState& rs, HoldSource& source);
// Holds in rs the records (and flags) of `source`, as hold_records holds them from the members,
// reading no utility file: the calling thread may be a worker. Within the account (or the calling
// thread's share of it) as it stands: a refusal moves no member to its file. False when refused.
bool hold_records_from(record::RunState& rs, const HoldSource& source);
// The same for the MONOTONE passes, which also list the missing values of aDrawn (indexes in
// the records' values: the values its models draw, and nothing else) and the missing CLASS
// values of the positions aClassDrawn (the CLASS variables its LOGISTIC and DISCRIM models draw:
// raw field and formatted text), so that every imputation starts from the records as read.
bool hold_monotone_records(record::RunState& rs, std::span<const int32_t> aDrawn,
                           std::span<const int32_t> aClassDrawn);
// Writes the held form of nRecord VUPFCS records of nFileLength bytes each (aFile, 4 bytes a
// position, record::FcsFlagRecord) to aHeld: nFileLength / 4 bytes a record, byte p 1 where the
// file's flag of position p is set (any value but 0), else 0.
void hold_flags(const char* aFile, int64_t nRecord, int64_t nFileLength, char* aHeld);
// Holds in rs a copy of the MONOTONE records held in `from` (their values as the last imputation
// left them, the list of missing values and OUT='s order), within as much of the step's memory
// account (or the calling thread's share of it) as `from` took. False when refused.
bool copy_monotone_hold(record::RunState& rs, const HeldRecords& from);
// Puts the listed missing values and CLASS values back in place of the values drawn (after
// hold_monotone_records); the index of a CLASS text put back follows it (HeldClassTexts).
void restore_missing_values(HeldRecords& held);
// Ends the holding (the passes go back to the files) and frees the memory.
void release_records(record::RunState& rs);
// Ends the holding and keeps its memory with its reservations (the records' and flags' storage,
// the donor searches), which the next hold of the same records takes again without first
// touching fresh pages: a worker's next imputation.
void set_aside_records(record::RunState& rs);
// The held records when they are active, else null.
HeldRecords* held_records(record::RunState& rs);
// Appends the held records to hFile, many records to a write; false when a write fails.
bool write_held_records(HeldRecords& held, host::Handle hFile);
// Whether OUT= takes the completed records of an imputation from the held ones: then the MONOTONE
// passes write no VUPSOUT. True while MONOTONE records are held, and while FCS records are held
// for OUT= (keep_for_out).
bool out_from_held(record::RunState& rs);
// At the end of an FCS imputation whose OUT= is written: keeps the held records for OUT= when
// the step's memory account grants the bytes of their order by observation number (8 a record),
// so that OUT= reads them in place rather than from VUPSOUT (the next imputation's hold, or the
// group's end, lets them go); false when they are not held or the bytes are refused (the caller
// then writes VUPSOUT and frees them).
bool keep_for_out(record::RunState& rs);
// Orders the held records by observation number for OUT= (aByObservation), once per hold; false
// when a record's number is not one of the group's or is taken twice (aByObservation left empty).
bool order_by_observation(const record::RunState& rs, HeldRecords& held);
// Moves the held records, ordered by observation number (order_by_observation), into that order
// in place, aByObservation then the identity: so that OUT= reads them one after another. Only
// at the end of an FCS worker's imputation, whose hold is made anew for its next one.
void put_in_observation_order(HeldRecords& held);
// Gives the run back its own record buffer after a pass over held records.
void restore_record_buffer(record::RunState& rs);

// Position p's kept crossproducts when they can stand for a pass over the records, else null
// (never fitted in this imputation's cycles, forgotten, or moved by so many rows that they are
// summed afresh to bound the rounding error of the updates).
const KeptProducts* kept_products(HeldRecords& held, int32_t p);
// The crossproducts of every held record's intercept and values (SharedProducts), summed afresh
// when they are not kept or have been moved by more than 64 times the records; null when a record
// has a value missing or a weight not finite (then refused until the hold ends).
const SharedProducts* shared_products(HeldRecords& held, const record::RecordLayout& layout);
// Rows laid out for the tile pass (numeric::zscp_laid_out_rows), nPad doubles each, gathered in
// blocks of up to nBlockRows and summed, each row times its weight, into the packed matrix aSum
// of P columns (added to what it holds). The caller fills next_row() and pushes its weight; the
// columns it never fills keep the value set_every_row gave them (an intercept's 1).
class WeightedRowBlock {
 public:
  WeightedRowBlock(int64_t nBlockRows, int32_t P, int32_t nPad, double* aSum);
  void set_every_row(int32_t iColumn, double value);
  double* next_row() { return aBlock_.data() + nBlock_ * nPad_; }
  void push(double weight);  // the row filled takes its weight; a full block is summed
  void flush();              // sums the rows gathered so far
 private:
  int64_t nBlockRows_;
  int32_t P_, nPad_;
  double* aSum_;
  std::vector<double> aBlock_, aWeight_, aWeighted_;
  int64_t nBlock_ = 0;
};
// The crossproducts of the held records that position p draws (aToDraw, fcs_records_to_draw) in
// the columns of the shared ones (SharedProducts::aDrawn), kept and moved across the cycles,
// summed afresh when first asked for and once moved too often; null when the shared sums are
// not kept, the columns are wider than the tile pass or the memory account refuses their bytes.
// The sums afresh are those of the rows laid out in blocks of 256 (fewer when fewer are drawn).
const double* drawn_products(HeldRecords& held, int32_t p, const record::RecordLayout& layout,
                             const std::vector<int64_t>& aToDraw);
// Keeps position p's crossproducts aMatrix (packed P x P, response last) over nRows fitting rows
// of the main-effect design `design`; a design with products, with an effect of crossed CLASS
// variables or with a CLASS variable not read by text index is not kept.
void keep_products(HeldRecords& held, int32_t p, const DirectDesign& design, int32_t iResponse,
                   const double* aMatrix, int64_t nRows);
// The redraws of position p's value c (index in the record's values, nValue values): between
// `begin_kept_moves` and `end_kept_moves`, `update_kept_products` takes record iRec whose value c
// has changed from old (the record holds the new value) and collects its move of every other
// kept model that fits the record; the end applies the moves (those of a design with CLASS
// columns are applied at once).
void begin_kept_moves(HeldRecords& held, int32_t p, int32_t c, int64_t nValue);
void update_kept_products(HeldRecords& held, const record::RecordLayout& layout, int64_t iRec,
                          double old);
void end_kept_moves(HeldRecords& held);
// CLASS variable k (the run's CLASS index) of held record iRec is about to read text index
// iNewText instead of its text index now (texts: the variable's held texts, whose aId[iRec]
// still holds the old index; the record's formatted value may already be the new one): moves
// every kept model that reads k and fits the record by S += w (r_new r_new' - r_old r_old'),
// where only the columns of k's effect differ. The moves of rows whose levels are known are
// collected by text of k (the sums of each text's rows) and added to the crossproducts when
// they are next read or moved otherwise, or when another variable's levels are written; a row
// that cannot be used before or after (a level unknown, a value missing) moves them at once,
// counting as zeros (the model's row count follows). aId[iRec] is as it was on return.
void move_kept_class(HeldRecords& held, HeldClassTexts& texts, const record::RecordLayout& layout,
                     int32_t k, int64_t iRec, int32_t iNewText);
// The held records whose VUPFCS flag of position p is set, ascending (every position's listed
// at the first call of a hold). p is below the positions of the VUPFCS record.
const std::vector<int64_t>& fcs_records_to_draw(HeldRecords& held, int32_t p);
// Position p's donor search kept with the held records, with the bytes of a search over nDonor
// donors taken from the step's memory account: when the account refuses them, the searches kept
// for other positions are let go, and when it still refuses, the search runs in the hold's donor
// room and its arrays go at end_donor_search.
DonorSearch& held_donor_search(HeldRecords& held, int32_t p, int64_t nDonor);
// The end of position p's call: a search that ran in the donor room gives its arrays back.
void end_donor_search(HeldRecords& held, int32_t p);
// The bytes a donor search over nDonor donors takes at most (its ordered arrays, the order and
// keys of its sort and the bucket index), for the step's memory account.
int64_t donor_search_bytes(int64_t nDonor);
// The texts of CLASS variable k (the run's CLASS index) in the held records, made at the first
// call of the hold (class_design.cpp); null when they are too many to index.
const HeldClassTexts* held_class_texts(record::RunState& rs, HeldRecords& held, int32_t k);
// Notes that level `level` of `levels` was written as CLASS variable k's formatted value into the
// run's record buffer (store_class_level, DISCRIM's write of a group): where the buffer is a held
// record, its text index follows.
void held_class_written(record::RunState& rs, int32_t k, const levelize::LevelList& levels,
                        int32_t level);
// Gives each CLASS variable of a direct design the text indexes of the held records and the
// level of each text met so far (class_design.cpp), so that its rows of held records read their
// levels by index; a variable whose texts are too many keeps its look-up.
void bind_held_texts(record::RunState& rs, HeldRecords& held, DirectDesign& design);
// Gives var (bound to held texts `texts`) the level of every text index met since it was bound,
// so that a row read by a newer index needs not the record's text (class_design.cpp).
void follow_held_texts(const HeldClassTexts& texts, DirectClassVar& var);
// Forgets every kept crossproduct: a value changed without `update_kept_products` or
// `move_kept_class`.
void forget_kept_products(HeldRecords& held);

}  // namespace sequential
