#pragma once
// Data sets on disk and in memory: a data set is `member.csv` (RFC 4180, UTF-8, a header of
// variable names) with an optional `member.meta.json` (label, type, and per variable its type,
// length, label, format and informat). An InputTable streams one from its file row by row (the
// data library's inputs); a Table holds one column by column, as read_table loads it;
// TableWriter writes one through a temporary file renamed into place on commit.
//
// Reading. A bare NA cell (R's write.csv) is a missing value in every column, a quoted "NA" a
// text. Header names are plain names or the texts of name literals (host::is_variable_name: R's
// Solar.R, at most 32 bytes of UTF-8 without control characters); an empty one, a longer one,
// and a header line of semicolons or tabs without a comma are errors that say so. A column that
// turns to text keeps its first cell that is not a number, how many such cells it has and
// whether it holds numbers besides, for the NOTE 212/12, 15 or 16 of the open. A file changed
// after the open fails the read with "the file M.csv changed after the step opened it".
// Held rows: an input's memory follows its variables (three cached rows, the buffer) and its BY
// groups, not its observations, except that its rows stay in memory when the whole data set fits
// the SORTSIZE budget and the step's memory account (runtime/memory_account.h, shared with the
// step's other holders of data) grants their bytes (reserved from the scan's guess from 256 rows
// on, settled to the bytes counted, given back when the rows are dropped or the data set
// closes). The scan of open() keeps them as it checks them: numbers read once, a plain decimal
// by Clinger's fast path in the same pass that finds the cell's end (its digits taken up to eight
// at a time from one word; the double std::from_chars gives); a column kept as numbers from empty
// or blank cells only that turns to text keeps them as empty texts. Where a column turns to text
// after other cells were kept as numbers, the first pass keeps them as it parses them
// (hold_rows). The passes then read from memory, never from the file again, so a file changed
// after the open is not seen. Once every row is held, the read buffer goes back to the store of
// large blocks (the utility members and the writer reuse its pages) and a later read of the
// file takes one again. The buffer and columns of kLargeFrom bytes and more lie on huge pages
// (runtime/base/large_memory.h), so that filling them takes few page faults.
//
// Trailing blanks of a text are padding to the host, which compares values without them: a read
// row keeps them apart (Row::aBlanks), and an output value that is an input's observed text (a
// copied variable, or one the module fills with the text of the same-named variable of the
// current input observation) is written with them, as it was read; a filled value that is not
// the current observation's text (an imputed CLASS level) gets the blanks of its first cell
// (InputTable::first_blanks).
//
// Writing. A missing text is written NA (R's read.csv and pandas read it as missing), the text NA
// quoted; a header name with a comma or a quote is quoted. Numbers are written as the shortest
// text that reads back to the same double, zero as 0 whatever its sign (rt::shortest_text: the
// text of the plain std::to_chars, from Dragonbox digits made 8 at a time); missing values as an
// empty cell, special ones as .A. append_rows plans each column's way of writing once per block
// (text, one text for every row, a number with its kept-text slot) and runs the row loop on
// locals. The writer's buffer (768 KB, flushed at 512 KB, from the store of large blocks, so that
// it takes pages freed before it) is made at the first bytes written, the header waiting until
// then (on the thread of write_behind where there is one), kept across flushes and never
// zero-filled. A write that fails inside a block fails the writer as a failed row does: the rows
// before it never make a data set. The temporary's writeback to the disk starts every megabyte
// and what was written is flushed every two megabytes (EarlyWriteback; a data file that is a pipe
// or a character device goes without it); an error of such a flush fails the commit, since the
// fsync would not report it again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/base/file_replace.h"
#include "runtime/base/large_memory.h"
#include "runtime/data/format.h"
#include "runtime/memory_account.h"

namespace rt::data {

// Allocator of a data set's columns: storage from rt::allocate_large, so that a column of
// kLargeFrom bytes or more sits on huge pages and reuses the pages of columns freed before it.
template <typename T>
using ColumnAllocator = LargeAllocator<T>;
using Column = std::vector<double, ColumnAllocator<double>>;
// ColumnAllocator whose resize leaves the new elements as the storage has them (not zero-filled),
// for an array that its filler writes whole, on the threads that first touch its pages.
template <typename T>
struct HeldAllocator : LargeAllocator<T> {
  template <typename U>
  struct rebind {
    using other = HeldAllocator<U>;
  };
  HeldAllocator() = default;
  template <typename U>
  HeldAllocator(const HeldAllocator<U>&) {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Names compare without case (host::equal_names); plain names and the limits of names and
// character values are the host's (host/text.h, host/values.h).

struct Variable {
  std::string zName;  // as written
  bool bCharacter = false;
  int nLength = 8;  // bytes; 8 for a number
  std::string zLabel;
  std::optional<Format> format;  // none: BESTw. for numbers, $w. for characters
  std::string zInformat;         // kept as written
  // Without metadata, for a column read as a character variable because a cell is not a number:
  // that first cell, as "line L, column C ("TEXT")" (the text cut to 40 bytes), how many cells are
  // not numbers (nor missing values), whether other cells are numbers, and whether that first
  // cell is a number in quotes ("1", text in a CSV file); empty, 0 and false otherwise.
  std::string zTurnedText;
  int64_t nTurnedCells = 0;
  bool bTurnedAmongNumbers = false;
  bool bTurnedQuoted = false;
};

// The character values of one variable: the cells' bytes one after another, trailing blanks
// removed, and where each cell ends, so that memory follows the size of the file (one long cell
// does not widen every other).
struct TextColumn {
  std::string zBytes;
  std::vector<uint64_t> aEnd;
  void push(std::string_view z) {
    zBytes += z;
    aEnd.push_back(zBytes.size());
  }
  std::string_view cell(int64_t iObs) const {
    const auto i = static_cast<size_t>(iObs);
    const uint64_t iBegin = i == 0 ? 0 : aEnd[i - 1];
    return std::string_view(zBytes).substr(iBegin, aEnd[i] - iBegin);
  }
};

// Compares two character values as if both were padded with blanks to one length.
int compare_padded(std::string_view a, std::string_view b);

// The byte order mark a UTF-8 file may begin with (spreadsheets' "CSV UTF-8", R's
// fileEncoding = "UTF-8-BOM", pandas' encoding="utf-8-sig"); a reader passes it.
inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
// The faults of a CSV file's start that its reader names rather than misreads, each an error
// text or "": a file of UTF-16 text (by its byte order mark; zStart the file's first bytes), and
// a header line (zLine, after any UTF-8 mark) whose names are separated by semicolons or tabs.
std::string utf16_fault(std::string_view zStart);
std::string separator_fault(std::string_view zLine);

// One data set in memory: numbers as doubles (missing values are the host's NaNs), character
// values without their trailing blanks (the variable's length pads them where a fixed width is
// needed).
struct Table {
  std::string zLabel;
  std::string zType;  // TYPE=, upper case, at most 8 characters; empty when none
  std::vector<Variable> aVar;
  std::vector<Column> aNumber;    // per variable; empty for a character variable
  std::vector<TextColumn> aText;  // per variable; empty for a numeric variable
  int64_t nObs = 0;

  int find(std::string_view zName) const;  // 0-based index, -1 when absent
  double number(int iVar, int64_t iObs) const { return aNumber[iVar][iObs]; }
  // A character value without its trailing blanks.
  std::string_view text(int iVar, int64_t iObs) const { return aText[iVar].cell(iObs); }
};

// One observation of an InputTable as read from the file: the number of each numeric variable
// (missing values are the host's NaNs) and the text of each character variable without its
// trailing blanks.
struct Row {
  int64_t iObs = -1;               // 0-based; -1 when the row holds none
  uint64_t offset = 0;             // byte offset of the row's first cell in the file
  std::vector<double> aNumber;     // per variable; unused for a character variable
  std::vector<std::string> aText;  // per variable; empty for a numeric variable
  // Per character variable: the blanks that ended the cell. aText holds the value without them,
  // as the host compares it; an output value written from the cell gets them back.
  std::vector<uint32_t> aBlanks;
};

class CsvCursor;

// An input data set streamed from its file, so that memory follows the variables, not the
// observations. open() reads the file once without keeping any row: it infers the types and
// lengths (without metadata), checks every cell, counts the observations and notes the byte
// offset of every 1,024th row. row() and scan() then parse rows again from the file through a
// buffer of 2 MB (longer rows widen it). The file is held open; a file whose size or
// modification time differs from what open() saw fails every later read with an error.
class InputTable {
 public:
  InputTable();
  ~InputTable();
  InputTable(const InputTable&) = delete;
  InputTable& operator=(const InputTable&) = delete;

  // Reads the metadata file when present and scans the CSV file. Without metadata a column is
  // numeric when every unquoted cell is a number, empty, "." or ".A".."Z", "._", else character
  // with its longest cell as length. false and an error text naming the file's line and column
  // (1-based) when the data cannot be read as they stand. nHoldBudget > 0 keeps the rows in
  // memory as hold_rows(nHoldBudget) does, taken from the scan itself where it can (so that the
  // rows are not parsed again): reads then never go back to the file. With pAccount the rows
  // held are reserved from it (the bytes hold_rows counts) and kept only while it grants them.
  bool open(const std::string& zCsvPath, const std::string& zMetaPath, std::string& zError,
            int64_t nHoldBudget = 0, MemoryAccount* pAccount = nullptr);

  int find(std::string_view zName) const;  // 0-based index, -1 when absent

  // The threads open() may check a large file's rows on, the calling one among them: 1 (the
  // default) reads on the calling thread alone. The same types, values, errors and rows held
  // either way.
  void set_scan_threads(int n) { nScanThreads_ = n; }

  // Observation iObs (0 <= iObs < nObs), every variable parsed. The last few rows read stay
  // cached, so that the current observation and a group's first one are read once; the pointer
  // lasts until a third other row is asked for. Sequential reads go on from the file position;
  // other rows are found from the nearest noted offset at or before them. null and an error text
  // when the file changed since open() or cannot be read.
  const Row* row(int64_t iObs, std::string& zError);

  // Reads every row in order, parsing only the variables of aVar (the others hold no values),
  // and calls visit on each; stops early when visit returns false. false and an error text as
  // row() fails.
  bool scan(std::span<const int> aVar, const std::function<bool(const Row&)>& visit,
            std::string& zError);

  // Notes where observation iObs begins (Row::offset), so that positioning there later reads no
  // row before it (a BY group's first observation).
  void add_anchor(int64_t iObs, uint64_t offset);

  // Keeps the rows that row() parses, from the first on, in memory when the whole data set's
  // values fit nBudget bytes (8 a number, the variable's length and 16 a character value, 8 a
  // row's offset), so that the passes after the first read them without parsing the file again.
  // Above the budget, or when the account of open() refuses the bytes, the rows stream from the
  // file as before. A failed read drops the rows kept, so that every later read goes to the file
  // (and fails as it does).
  void hold_rows(int64_t nBudget);
  // Drops the rows held since open() or hold_rows and gives their bytes back to the account:
  // later reads parse the file again, as for rows that never fit (xorels, for a holder the
  // account refused).
  void release_rows() { drop_held(); }
  // Rows [0, held_rows()) are held in memory: their values read straight from the held rows,
  // without making a Row (a character value without its trailing blanks).
  int64_t held_rows() const { return nHeld_; }
  double held_number(int iVar, int64_t iObs) const {
    return pHeld_->aNumber[static_cast<size_t>(iObs) * aVar.size() + static_cast<size_t>(iVar)];
  }
  // The held numbers row by row, aVar.size() a row (0 in a character variable's place); null
  // before the first row is held.
  const double* held_numbers() const { return nHeld_ > 0 ? pHeld_->aNumber.data() : nullptr; }
  std::string_view held_text(int iVar, int64_t iObs) const {
    return pHeld_->aText[static_cast<size_t>(iVar)].cell(iObs);
  }
  // Whether every row is held and no text of character variable iVar ended in blanks (Row::aBlanks
  // 0 in every row), so that a value written from one of its texts takes no blanks of its row.
  bool held_without_blanks(int iVar) const {
    return pHeld_ != nullptr && nHeld_ == nObs &&
           pHeld_->aEndsInBlanks[static_cast<size_t>(iVar)] == 0;
  }

  // Whether a text of character variable iVar ended in blanks in some cell (seen by open()).
  bool ends_in_blanks(int iVar) const {
    return static_cast<size_t>(iVar) < aEndsInBlanks_.size() &&
           aEndsInBlanks_[static_cast<size_t>(iVar)] != 0;
  }
  // The blanks that ended the first cell of character variable iVar whose text (without them) is
  // zText: the text of a value as it was first read, which a value that is not the current
  // observation's (an imputed CLASS level) is written with. 0 when no cell holds the text or
  // none ended in blanks. The first call for a variable that has such cells reads its column
  // once (from the held rows, else from the file) and keeps each distinct text's blanks; false
  // and an error text when the file cannot be read back.
  bool first_blanks(int iVar, std::string_view zText, uint32_t& nBlanks, std::string& zError);
  // Observation iObs (0 <= iObs < held_rows()) made from the held rows into `row`, touching
  // nothing of the table: reads of a view of the rows (another thread's) take rows so.
  void copy_held_row(int64_t iObs, Row& row) const;

  std::string zLabel;
  std::string zType;  // TYPE=, upper case, at most 8 characters; empty when none
  // The metadata's "part" object (a share of a study run in several processes) as JSON text;
  // empty when there is none.
  std::string zPart;
  std::vector<Variable> aVar;
  int64_t nObs = 0;

 private:
  struct Slot {
    Row row;
    uint64_t iUsed = 0;
  };
  struct ScanHold;
  // The bytes of a held row as hold_rows counts them, and whether every row's values fit
  // nBudget bytes so counted.
  int64_t row_bytes() const;
  bool fits(int64_t nBudget) const;
  bool position(int64_t iObs, std::string& zError);
  bool read_row(Row& row, const std::vector<char>* paWanted, std::string& zError);

  // The rows held by hold_rows: rows 0 to nHeld_ - 1 of every variable, filled in order as row()
  // parses them.
  struct HeldRows {
    // Row by row, one number per variable (0 in a character variable's place), so that the rows
    // kept lie in one block (on huge pages once it is large) filled in the order of the file.
    std::vector<double, HeldAllocator<double>> aNumber;
    std::vector<TextColumn> aText;               // per variable; empty for a numeric variable
    std::vector<std::vector<uint32_t>> aBlanks;  // per character variable, as Row::aBlanks
    std::vector<char> aEndsInBlanks;             // per variable: 1 once a held text ended in blanks
    std::vector<uint64_t, ColumnAllocator<uint64_t>> aOffset;  // per row, as Row::offset
  };
  void reserve_held_rows();
  // Reserves the held rows' bytes up to nBytes in all from the account of open(); false when it
  // refuses them (without an account: true).
  bool reserve_held_bytes(int64_t nBytes);
  // Drops the rows held (every read goes to the file) and gives their bytes back.
  void drop_held();
  // Appends row nHeld_ to the rows held; a refused allocation drops them all.
  void keep_row(const Row& row);
  void append_held_row(const Row& row);

  std::unique_ptr<CsvCursor> pCursor_;
  std::vector<char> aEndsInBlanks_;  // per variable, as ends_in_blanks
  // Per variable, made by the first call of first_blanks: each distinct text's blanks in its
  // first cell.
  std::vector<std::unique_ptr<std::unordered_map<std::string, uint32_t>>> aFirstBlanks_;
  std::unique_ptr<HeldRows> pHeld_;  // null: the rows stream from the file
  int64_t nHeld_ = 0;
  MemoryReservation heldBytes_;   // the held rows' bytes, from the account of open()
  Row skipped_;                   // the rows passed on the way to another
  std::vector<uint64_t> aIndex_;  // offset of rows 0, 1024, 2048 ...
  std::vector<std::pair<int64_t, uint64_t>> aAnchor_;  // noted row offsets, by observation
  int64_t iCursorObs_ = -1;  // the observation the cursor reads next; -1 when unknown
  int nScanThreads_ = 1;
  Slot aSlot_[3];
  uint64_t nUsed_ = 0;
};

// Completes the commit of the data set of zCsvPath (its links followed) that a killed run left
// half done (rt::complete_pending_commit), so that it reads as its old pair of files or its new
// one. false and the reason in zError when one stays that this run cannot complete: the pair may
// be mixed and is not read. InputTable::open calls it.
bool complete_killed_commits(const std::string& zCsvPath, std::string& zError);

// Reads a whole data set into a Table (through an InputTable): the same types, values and
// errors.
bool read_table(const std::string& zCsvPath, const std::string& zMetaPath, Table& table,
                std::string& zError);

// Reads every observation of an open InputTable into a Table; false and an error text as
// InputTable::row fails.
bool read_whole(InputTable& input, Table& table, std::string& zError);

// Test hook: the buffer size of the InputTables opened from now on, in bytes; 0: the default
// (2 MB).
void set_read_buffer_bytes(size_t n);

// Test hook: an InputTable opened from now on with more than one scan thread checks its rows in
// chunks of nChunkBytes from nFromBytes after the header on; 0: the defaults (chunks of 1 MB
// from 4 MB on).
void set_chunked_scan(size_t nFromBytes, size_t nChunkBytes);
// Test hook: how many opens of this process checked their rows in chunks.
int64_t chunked_scans();

// Writes a data set: open() follows the links of both files' paths (rt::resolve_output) and makes
// a temporary file beside the data file's target, append_row() adds rows, commit() writes the
// metadata and puts both files in place as one commit (rt::commit_pair: a link stays, its target
// is replaced); discard() (also the destructor) removes the temporary file and leaves the old
// data set as it was. A data file that is a pipe or a character device gets the rows in place as
// they are written (what went before a discard stays with its reader) and the metadata go on
// their own.
class TableWriter {
 public:
  TableWriter();
  ~TableWriter();
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // false and the reason when either path cannot be written (a folder, a link not followed, a
  // folder that does not exist) or the temporary cannot be made. A data file that is a pipe is
  // opened here, and the open waits for its reader.
  bool open(const std::string& zCsvPath, const std::string& zMetaPath, std::vector<Variable> aVar,
            std::string zLabel, std::string zType, std::string& zError);
  // One row: aNumber[i] for a numeric variable i, aText[i] for a character one (cut to its
  // length; trailing blanks are padding and not written, except the aBlanks[i] blanks the value
  // itself ends in, when given). false and an error text when the file cannot be written (the
  // writer is then failed: commit refuses).
  bool append_row(std::span<const double> aNumber, std::span<const std::string_view> aText,
                  std::string& zError, std::span<const uint32_t> aBlanks = {});
  // One column of a block of rows: row r's value at p + r * stride, a double for a numeric
  // variable, the variable's length in bytes for a character one (trailing blanks and zero bytes
  // are padding); stride 0 gives every row the same value.
  struct BlockColumn {
    const char* p = nullptr;
    int64_t stride = 0;
  };
  // nRows rows from aColumn (one per variable), byte for byte what nRows calls of append_row
  // would write (no blanks of a value's own). false and an error text when the file cannot be
  // written: the writer is then failed (commit refuses), whatever part of the block reached the
  // file.
  bool append_rows(int64_t nRows, std::span<const BlockColumn> aColumn, std::string& zError);
  // What append_rows does with the texts of numbers kept by their place in a sequence of rows
  // (the rows of the blocks after keep_texts are places 0, 1, ...): each imputation of an output
  // writes the same observations again, mostly with the same values.
  enum class KeptTexts {
    kOff,    // neither keeps nor looks up; frees the kept texts
    kKeep,   // keeps each number's text by its place, and looks up as kReuse does
    kReuse,  // a number equal to the one kept at its place is written with the kept text
  };
  // Starts a sequence of rows at place 0 with the given use of kept texts. The kept texts take
  // at most nBudget bytes (32 per numeric cell): places beyond wrap around and replace the
  // earlier ones, whose numbers are then formatted again. The bytes written are the same in
  // every mode.
  void keep_texts(KeptTexts mode, int64_t nBudget);
  // The numbers written with a kept text so far (waits for the rows given before).
  int64_t kept_texts_used();
  // Frees the kept texts and gives their bytes back to the account once the rows given before are
  // written (xorels, for a holder the account refused): the rows after are formatted afresh until
  // the next keep_texts keeps texts again, a kReuse finding none to reuse.
  void release_kept_texts();
  // With bOn, the blocks of append_rows are formatted and written on a thread of the writer's own
  // once the blocks given reach nFromCells cells (rows times variables), from the block that
  // reaches them on (started then; where no thread can be had they are written as without it):
  // append_rows copies the block and returns, so that the caller makes the next rows while these
  // reach the file. The blocks before are written on the calling thread: for a small data set the
  // thread's start, the copies and the hand-overs cost more processor time than they save wall
  // time. A block of fewer than nFromRows rows is written on the calling thread too, once the
  // thread has written those before it: a caller that waits for its rows right after giving them
  // (xyvputn of no rows at the end of a BY group's merge) would only add a hand-over and a wait.
  // With nFormatters above 1, that many threads take the blocks in turn and format them at once,
  // each into a text of its own, and each text goes to the file in the order of the blocks (a
  // block whose kept texts the others' could touch, or that starts a sequence, waits until those
  // before it are written and is formatted alone). The bytes are the same either way. A failed
  // write of the threads fails the writer at the next call of append_rows, append_row,
  // wait_written or commit, which then returns false with its error text; the rows given after
  // it are dropped.
  static constexpr int64_t kBehindFromCells = int64_t{1} << 20;
  void write_behind(bool bOn, int64_t nFromCells = kBehindFromCells, int64_t nFromRows = 0,
                    int nFormatters = 1) {
    bBehindWanted_ = bOn;
    nBehindFromCells_ = nFromCells;
    nBehindFromRows_ = nFromRows;
    nFormatters_ = std::max(nFormatters, 1);
  }
  // Whether the blocks now go to the thread of write_behind.
  bool writing_behind() const { return pBehind_ != nullptr; }
  // The account the kept texts' parts are reserved from as they are made (null: none, only the
  // budget of keep_texts bounds them); a part it refuses ends the places as refused memory does.
  void set_memory(MemoryAccount* pAccount) {
    keptBytes_ = MemoryReservation(pAccount);
    heldBytes_ = MemoryReservation(pAccount);
  }
  // Waits until every row given so far has been written (to the file, or to the buffer the file
  // takes next); false and the error text of a failed write, the writer then failed.
  bool wait_written(std::string& zError);
  // Rows held back: from hold_back on, the rows appended are formatted as ever but kept in
  // memory instead of reaching the file (blocks too, on the calling thread), until
  // release_held_back writes them or forget_held_back forgets them; the rows given before the hold
  // are written first. A BY group run apart keeps its rows until its commit, so that a step that
  // ends before the commit (its listing cannot be written) leaves the output as a step that never
  // made them does. The memory the held rows take beyond the writer's buffer is reserved from the
  // account of set_memory; when it is refused, the hold forgets its rows and those appended after
  // (not counted in rows()) and its release says so. commit and discard forget held rows.
  // mark_held_back marks the end of the rows held so far, and release_held_back with bToMark
  // writes those up to the oldest mark not yet released and goes on holding the rest: a commit
  // writes each pass of rows in its place among the group's messages and tables.
  enum class HoldEnd {
    kWritten,  // the held rows reached the file (or its buffer)
    kFailed,   // they could not be written: the writer is failed, zError says why
    kRefused,  // the account refused their memory: the writer stands as before the hold
  };
  bool hold_back(std::string& zError);
  HoldEnd release_held_back(std::string& zError, bool bToMark = false);
  void mark_held_back();
  void forget_held_back();
  bool holding_back() const { return bHeld_; }
  bool held_back_refused() const { return bHeld_ && bHoldRefused_; }
  // The bytes of the rows held so far (0 after a refusal).
  int64_t held_bytes() const { return bHeld_ ? static_cast<int64_t>(nBuffer_ - nHoldStart_) : 0; }
  // Rows formatted apart from the writer (RowHold), byte for byte as append_row and append_rows
  // would write them: nRows rows, written after the rows given before (into the writer's own hold
  // while it holds back), counted in rows(). false and an error text when the file cannot be
  // written: the writer is then failed (commit refuses).
  bool take_rows(std::string_view zRows, int64_t nRows, std::string& zError);
  // A JSON object the metadata file carries as "part" (a share of a split study; empty: none).
  void set_part(std::string zPartJson) { zPart_ = std::move(zPartJson); }
  bool commit(std::string& zError);
  void discard();
  // The rows given to the file: those held back count once released.
  int64_t rows() const { return bHeld_ ? nRowsReleased_ : nRow_; }
  const std::vector<Variable>& variables() const { return aVar_; }

 private:
  // Writes the buffered bytes to the file: flush() fails the writer on a failed write, send()
  // leaves that to its caller (the thread of write_behind).
  bool flush(std::string& zError);
  bool send(std::string& zError);
  // Formats nRows rows of a block into the buffer, sending it to the file whenever it holds a
  // flush's worth; false and the error text of a failed write (the writer is not marked failed).
  bool write_block(int64_t nRows, std::span<const BlockColumn> aColumn, std::string& zError);
  // Where a run of rows stands in the kept texts: their use, the place of the next row, the
  // places kept so far and the numbers written with a kept text.
  struct KeptCursor {
    KeptTexts mode = KeptTexts::kOff;
    int64_t iPlace = 0;
    int64_t nValid = 0;
    int64_t nUsed = 0;
  };
  // The threads of write_behind and what they share with the caller (table_write.cpp).
  struct Behind;
  bool start_behind();
  void run_behind();
  // For a thread of write_behind, under its mutex, in the order of the blocks: whether a block
  // of nRows rows may be formatted beside others, and then its cursor (the writer's own moved
  // past it).
  bool plan_block(int64_t nRows, KeptCursor& cursor);
  // Hands a copy of a block (nRows 0: only the kept-text mode) to the thread; false when the
  // thread has failed (zError its text).
  bool queue_block(int64_t nRows, std::span<const BlockColumn> aColumn,
                   std::optional<std::pair<KeptTexts, int64_t>> keep, std::string& zError);
  // Ends the thread: after the rows queued are written (bFinish), else dropping them.
  void stop_behind(bool bFinish);
  // keep_texts on the writer's own state (the caller's thread, or that of write_behind).
  void apply_keep_texts(KeptTexts mode, int64_t nBudget);
  // Writes rows [iBegin, iEnd) of a block at p, which has room for the longest text of each;
  // returns the end. Looks up and keeps texts as keep_texts says.
  char* put_rows(char* p, std::span<const BlockColumn> aColumn, int64_t iBegin, int64_t iEnd);
  // put_rows from `cursor` rather than the writer's own: a run whose kept parts are all made
  // (kKeep) and whose places do not wrap around touches no member but its places' slots.
  char* put_rows_at(char* p, std::span<const BlockColumn> aColumn, int64_t iBegin, int64_t iEnd,
                    KeptCursor& cursor);
  // The bytes a row of a block may take at most.
  size_t row_room() const;
  // The end of the buffered bytes, with room for n more after it (the buffer grows when needed);
  // puts the header of open() first when it is still waiting.
  char* room(size_t n);
  std::FILE* pFile_ = nullptr;
  std::string zCsvPath_;
  std::string zMetaPath_;
  // Where the two files go once their links are followed (resolve_output): a data file that is a
  // pipe or device (bStream_) gets the rows in place as they are written, without a temporary.
  OutputTarget dataTarget_;
  OutputTarget metaTarget_;
  bool bStream_ = false;
  // hold_back: whether rows are held, whether the account refused them, where they start in the
  // buffer and the rows counted before them; the buffer's growth beyond its size at the hold,
  // reserved from the account.
  bool bHeld_ = false;
  bool bHoldRefused_ = false;
  size_t nHoldStart_ = 0;
  int64_t nRowsBeforeHold_ = 0;
  size_t nBufferBeforeHold_ = 0;
  MemoryReservation heldBytes_;
  // The marks of mark_held_back not yet released (the buffer's bytes and the rows up to each),
  // and how much of the buffer has been written while the rows after it are still held.
  std::deque<std::pair<size_t, int64_t>> aHeldMark_;
  size_t nHeldSent_ = 0;
  int64_t nRowsReleased_ = 0;
  // Writes the buffer's bytes [nFrom, nTo) to the file; false and the error text when it cannot.
  bool send_range(size_t nFrom, size_t nTo, std::string& zError);
  // Room for n more bytes of held rows, the buffer grown by at least half; false (the hold
  // refused and its rows forgotten) when the account or the system refuses the growth.
  bool held_room(size_t n);
  // Forgets the held rows, the buffer back to its size at the hold.
  void forget_rows_held_back();
  std::string zTempPath_;  // the data's temporary; empty for a stream and after commit
  // The temporary's lock (rt::make_temporary_beside), held until it is renamed or removed.
  int fdHeld_ = -1;
  void release_held();
  std::vector<Variable> aVar_;
  std::string zLabel_;
  std::string zType_;
  std::string zPart_;
  // The bytes not yet written to the file: kept across flushes, so that its pages are touched
  // once.
  LargeBytes aBuffer_;
  size_t nBuffer_ = 0;
  // The header line of open(), until room() puts it in the buffer (empty after).
  std::string zHeader_;
  // Starts the writeback of the temporary file as it grows, and flushes it to the disk on a
  // thread of its own, so that the commit's fsync waits little.
  EarlyWriteback writeback_;
  int64_t nRow_ = 0;
  bool bFailed_ = false;
  // Makes the kept texts for the columns of the first block kept (one slot per numeric column
  // whose rows differ); false when the budget has no room for a place or the memory is refused.
  bool make_kept(std::span<const BlockColumn> aColumn);
  // Makes part iPart of the kept texts; its bytes, null when the memory is refused.
  char* kept_part(size_t iPart);
  // The kept texts (keep_texts): nKeptPlaces_ places of nKeptSlots_ slots, place by place
  // (aKeptSlot_: each variable's slot, -1 for none); places [0, nKeptValid_) hold kept texts.
  // iPlace_ is the place of the next row. The places lie in parts of 2^nKeptPartShift_ places
  // (at most kKeptPartBytes), each made when a row is first kept at one of its places: the
  // parts fit the free ranges of blocks given back before (the utility members' chunks), and a
  // sequence shorter than the budget takes only what it fills.
  static constexpr size_t kKeptPartBytes = size_t{256} << 10;
  KeptTexts keptMode_ = KeptTexts::kOff;
  int64_t nKeptBudget_ = 0;
  std::vector<LargeBytes> aKeptPart_;
  MemoryReservation keptBytes_;  // the parts' bytes, from the account of set_memory
  int nKeptPartShift_ = 0;
  std::vector<int32_t> aKeptSlot_;
  int64_t nKeptSlots_ = 0;
  int64_t nKeptPlaces_ = 0;
  int64_t nKeptUsed_ = 0;
  int64_t nKeptValid_ = 0;
  int64_t iPlace_ = 0;
  // write_behind: wanted by the caller, and the running thread (null before the first block,
  // without the thread, and after commit or discard). While they run, the threads alone touch
  // the file, the buffer, the writeback and the kept texts (the one whose turn it is to write, or
  // that plans a block, under their mutex; a block formatted at once touches only its places'
  // slots); the caller waits for them before it does (append_row, kept_texts_used, commit).
  bool bBehindWanted_ = false;
  int64_t nBehindFromCells_ = kBehindFromCells;
  int64_t nBehindFromRows_ = 0;
  int nFormatters_ = 1;
  int64_t nCellsGiven_ = 0;  // in the blocks of append_rows so far
  std::unique_ptr<Behind> pBehind_;
};

// Rows of an output held apart from its writer: a BY group run on a thread of its own formats
// its rows into a hold of its own while other groups' threads fill theirs, and the step's thread
// hands each hold's rows to the writer at the group's commit (TableWriter::take_rows), in group
// order. The bytes are those the writer would write for the same rows (no kept texts: they only
// save the writer work). The hold's memory, the whole of its buffer, is reserved from the account
// given (null: none); when a growth is refused the hold forgets its rows and every row appended
// after (refused()), and the output stands as without them. mark() marks the end of a pass of
// rows; take(true) hands out the rows up to the oldest mark not yet taken, so that a commit writes
// each pass in its place among the group's messages. Used by one thread at a time: the group's,
// then the step's once the group is handed back.
class RowHold {
 public:
  RowHold(std::vector<Variable> aVar, MemoryAccount* pAccount);
  RowHold(const RowHold&) = delete;
  RowHold& operator=(const RowHold&) = delete;

  // One row, as TableWriter::append_row takes it; a block of rows, as TableWriter::append_rows.
  // false once the account has refused the hold's memory (the rows forgotten).
  bool append_row(std::span<const double> aNumber, std::span<const std::string_view> aText,
                  std::span<const uint32_t> aBlanks = {});
  bool append_rows(int64_t nRows, std::span<const TableWriter::BlockColumn> aColumn);
  // Marks the end of the rows held so far (nothing after a refusal).
  void mark();
  bool refused() const { return bRefused_; }
  // Rows handed out by take: their bytes (valid until the next call that changes the hold) and
  // their count.
  struct Rows {
    std::string_view zBytes;
    int64_t nRows = 0;
  };
  // The rows up to the oldest mark not yet taken (bToMark; none when no mark is left), or every
  // row not yet taken (the marks then dropped); nothing after a refusal.
  Rows take(bool bToMark);
  // Forgets the rows and gives the memory back; the hold takes rows again after it.
  void forget();
  // The rows held and not yet taken.
  int64_t rows() const { return nRows_ - nRowsTaken_; }

 private:
  // The end of the held bytes with room for n more after it; null when the account or the system
  // refuses the growth (the hold then refused and its rows forgotten).
  char* room(size_t n);
  std::vector<Variable> aVar_;
  MemoryReservation bytes_;
  LargeBytes aBuffer_;
  size_t nUsed_ = 0;
  size_t nTaken_ = 0;  // bytes handed out by take
  int64_t nRows_ = 0;
  int64_t nRowsTaken_ = 0;
  std::deque<std::pair<size_t, int64_t>> aMark_;  // the bytes and rows up to each mark not taken
  bool bRefused_ = false;
};

// Test hook: the Nth row appended from now on (1-based, by any writer) fails as a full disk
// would; 0 switches it off.
void fail_write_after(int64_t n);

}  // namespace rt::data
