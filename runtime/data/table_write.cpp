// Writing a data set: TableWriter formats rows (one at a time, or blocks of columns, with the
// kept texts of numbers and the thread of write_behind) into a temporary file beside the data
// file's target. Its commit and discard are in table_commit.cpp; runtime/data/table.h declares
// it.
#include "runtime/data/table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "host/large_blocks.h"
#include "runtime/base/file_replace.h"
#include "runtime/base/memory_limit.h"
#include "runtime/base/number_text.h"
#include "runtime/data/table_internal.h"

namespace rt::data {

using detail::cell_number;

namespace {

int64_t gFailWriteAfter = 0;

// A writer's buffer goes to the file once it holds this much.
constexpr size_t kFlushBytes = size_t{512} << 10;

// The writer's buffer: a flush's worth and half as much again, so that the rows formatted after a
// flush fit beside what it left. Small enough to take the pages given back by the buffers freed
// before it (a data set read, held in memory since) rather than pages the system must zero.
constexpr size_t kWriteBufferBytes = kFlushBytes + kFlushBytes / 2;

}  // namespace

void fail_write_after(int64_t n) {
  gFailWriteAfter = n;
}

// The threads of write_behind and what they share with the caller, under `mutex`: the blocks
// queued (at most kMaxQueued waiting, so that memory stays a few blocks a thread), each a copy
// of the caller's rows, and the failure of a write. The threads take the blocks in their order
// and write their texts in that order too: the block taken n-th is written when nWritten is n.
struct TableWriter::Behind {
  struct Job {
    int64_t nRows = 0;
    std::vector<BlockColumn> aColumn;  // into aBytes: stride 0, or one value after another
    // From the store of large blocks, at least a granule of it, so that the copies take pages
    // that buffers freed before them touched rather than fresh pages of the heap, each a fault on
    // the caller's thread. Not zero-filled.
    LargeBytes aBytes;
    std::optional<std::pair<KeptTexts, int64_t>> keep;  // applied before the rows
    // The rows' text, when the block is formatted beside others (as large as it has been).
    LargeBytes aText;
  };
  static constexpr size_t kMaxQueued = 4;
  std::mutex mutex;
  std::condition_variable queued;  // a job queued, bStop, or bAlone over
  std::condition_variable done;    // a job written: room in the queue, a turn, nothing left
  std::deque<Job> aJob;
  std::vector<Job> aSpare;  // jobs done, their storage kept for the next blocks
  int nBusy = 0;            // jobs taken and not yet written
  int64_t nTaken = 0;
  int64_t nWritten = 0;
  bool bAlone = false;  // a job is formatted alone: no other is taken until it is written
  bool bStop = false;
  bool bFailed = false;
  std::string zError;  // of the failed write
  std::vector<std::thread> aThread;
};

TableWriter::TableWriter() = default;

TableWriter::~TableWriter() {
  discard();
}

bool TableWriter::open(const std::string& zCsvPath, const std::string& zMetaPath,
                       std::vector<Variable> aVar, std::string zLabel, std::string zType,
                       std::string& zError) {
  discard();
  zCsvPath_ = zCsvPath;
  zMetaPath_ = zMetaPath;
  aVar_ = std::move(aVar);
  zLabel_ = std::move(zLabel);
  zType_ = std::move(zType);
  nRow_ = 0;
  nCellsGiven_ = 0;
  bFailed_ = false;
  // Both files' targets are known before a row is written: a link's target, a pipe or device
  // written in place, or an error (a folder, a link that may not be followed).
  if (!resolve_output(zCsvPath, &dataTarget_, &zError) ||
      !resolve_output(zMetaPath, &metaTarget_, &zError)) {
    return false;
  }
  bStream_ = dataTarget_.kind != OutputTarget::Kind::kFile;
  std::string zTemplate;
  const int fd = bStream_ ? open_output_stream(dataTarget_, &zError)
                          : make_temporary_beside(dataTarget_.zPath, &zTemplate, &zError);
  if (fd < 0) return false;
  pFile_ = fdopen(fd, "wb");
  if (pFile_ == nullptr) {
    ::close(fd);
    if (!bStream_) std::remove(zTemplate.c_str());
    zError = "cannot write a temporary file in the library folder";
    return false;
  }
  zTempPath_ = zTemplate;
  if (!bStream_) {
    // A second descriptor of the temporary keeps its lock once the stream closes, to the rename.
    fdHeld_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }
  nBuffer_ = 0;
  // The header waits for the first bytes written, so that a buffer made fresh has its pages
  // touched by the thread that formats the rows (write_behind), not by the caller.
  zHeader_.clear();
  for (size_t i = 0; i < aVar_.size(); ++i) {
    if (i > 0) zHeader_ += ',';
    // A name literal's text may hold a comma or a quote: quoted then, as RFC 4180 has it.
    const std::string& zName = aVar_[i].zName;
    if (zName.find_first_of(",\"") == std::string::npos) {
      zHeader_ += zName;
      continue;
    }
    zHeader_ += '"';
    for (const char c : zName) {
      if (c == '"') zHeader_ += '"';
      zHeader_ += c;
    }
    zHeader_ += '"';
  }
  zHeader_ += '\n';
  return true;
}

namespace {

// Whether a character value (not empty) must be quoted: RFC 4180 specials, an edge blank, or a
// text that would read back as a number or a missing value when the metadata file is absent.
bool needs_quotes(std::string_view z) {
  if (z.front() == ' ' || z.front() == '\t' || z.back() == ' ' || z.back() == '\t') return true;
  for (const char c : z) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  }
  return cell_number(z).has_value();
}

// Writes a cell's text at p, quoted when it must be (always when padding blanks follow it) and
// with its quotes doubled; returns the end. An empty text, a missing value, is written NA, as R
// writes it, so that R's read.csv and pandas read it back as missing (a text "NA" is quoted).
// Room for 2 * size + blanks + 2 bytes is needed.
char* put_text(char* p, std::string_view z, uint32_t nBlanks) {
  if (z.empty()) {
    *p++ = 'N';
    *p++ = 'A';
    return p;
  }
  if (nBlanks == 0 && !needs_quotes(z)) {
    std::memcpy(p, z.data(), z.size());
    return p + z.size();
  }
  *p++ = '"';
  for (const char c : z) {
    if (c == '"') *p++ = '"';
    *p++ = c;
  }
  std::memset(p, ' ', nBlanks);
  p += nBlanks;
  *p++ = '"';
  return p;
}

// Writes a number at p (the shortest text that reads back to it, zero as "0" whatever its sign,
// so that one value has one text; a special missing value as ".A"; missing, and the infinities
// the host does not have, as nothing); returns the end. Room for kNumberRoom bytes is needed.
constexpr size_t kNumberRoom = 32;
char* put_number(char* p, double value) {
  if (std::isnan(value)) {
    const char letter = missing_letter(value);
    if (letter != '.') {
      *p++ = '.';
      *p++ = letter;
    }
    return p;
  }
  if (!std::isfinite(value)) return p;
  if (value == 0) {
    *p++ = '0';
    return p;
  }
  return shortest_text(p, value);
}

// A character cell's text: cut to the variable's length, without the trailing blanks and zero
// bytes (of a zero-filled buffer) that are padding.
std::string_view cell_text(std::string_view z, int nLength) {
  z = z.substr(0, static_cast<size_t>(nLength));
  while (!z.empty() && (z.back() == ' ' || z.back() == '\0')) z.remove_suffix(1);
  return z;
}

// Ends a row that began at pStart. A row of one numeric variable with a missing value would be
// a blank line, and blank lines at the end of a file end its rows: such a row is written as ".".
char* end_row(char* p, const char* pStart) {
  if (p == pStart) *p++ = '.';
  *p++ = '\n';
  return p;
}

// One row of append_row's arguments: the bytes it may take at most, and the row written at p.
struct RowCells {
  std::span<const Variable> aVar;
  std::span<const double> aNumber;
  std::span<const std::string_view> aText;
  std::span<const uint32_t> aBlanks;

  std::string_view text_of(size_t i) const {
    const std::string_view z = i < aText.size() ? aText[i] : std::string_view();
    return cell_text(z, aVar[i].nLength);
  }
  uint32_t blanks_of(size_t i) const { return i < aBlanks.size() ? aBlanks[i] : 0; }
  size_t room() const {
    size_t nRoom = 3;  // a row of nothing written as ".", and its end of line
    for (size_t i = 0; i < aVar.size(); ++i) {
      nRoom += 1 + (aVar[i].bCharacter ? 2 * text_of(i).size() + blanks_of(i) + 2 : kNumberRoom);
    }
    return nRoom;
  }
  // Returns the end.
  char* put(char* const pStart) const {
    char* p = pStart;
    for (size_t i = 0; i < aVar.size(); ++i) {
      if (i > 0) *p++ = ',';
      if (aVar[i].bCharacter) {
        p = put_text(p, text_of(i), blanks_of(i));
      } else {
        p = put_number(p, i < aNumber.size() ? aNumber[i] : missing_value());
      }
    }
    return end_row(p, pStart);
  }
};

// The bytes a row of a block may take at most.
size_t block_row_room(std::span<const Variable> aVar) {
  size_t nRowRoom = 3;
  for (const Variable& var : aVar) {
    nRowRoom += 1 + (var.bCharacter ? 2 * static_cast<size_t>(var.nLength) + 2 : kNumberRoom);
  }
  return nRowRoom;
}

}  // namespace

bool TableWriter::append_row(std::span<const double> aNumber,
                             std::span<const std::string_view> aText, std::string& zError,
                             std::span<const uint32_t> aBlanks) {
  if (pFile_ == nullptr || bFailed_) {
    zError = "the data set is not open for writing";
    return false;
  }
  if (pBehind_ != nullptr && !wait_written(zError)) return false;
  if (gFailWriteAfter > 0 && --gFailWriteAfter == 0) {
    bFailed_ = true;
    zError = "no space left on the device (simulated)";
    return false;
  }
  // The row is written in place: room for its longest text first, the unused rest cut after.
  const RowCells row{aVar_, aNumber, aText, aBlanks};
  const size_t nRoom = row.room();
  // A hold the account refused forgets the rows appended after the refusal too.
  if (bHeld_ && !held_room(nRoom)) return true;
  char* const pStart = room(nRoom);
  nBuffer_ += static_cast<size_t>(row.put(pStart) - pStart);
  ++nRow_;
  if (!bHeld_ && nBuffer_ >= kFlushBytes) return flush(zError);
  return true;
}

bool TableWriter::hold_back(std::string& zError) {
  if (pFile_ == nullptr || bFailed_) {
    zError = "the data set is not open for writing";
    return false;
  }
  if (bHeld_) return true;
  // The rows given to the threads of write_behind before the hold reach the file first; those
  // held are formatted on the calling thread.
  if (pBehind_ != nullptr && !wait_written(zError)) return false;
  room(0);
  nHoldStart_ = nBuffer_;
  nRowsBeforeHold_ = nRow_;
  nRowsReleased_ = nRow_;
  nHeldSent_ = 0;
  aHeldMark_.clear();
  nBufferBeforeHold_ = std::max(aBuffer_.size(), kWriteBufferBytes);
  bHeld_ = true;
  bHoldRefused_ = false;
  return true;
}

bool TableWriter::held_room(size_t n) {
  if (bHoldRefused_) return false;
  const size_t nNeed = nBuffer_ + n;
  // Within the buffer's own size (room() makes it so) nothing more is taken.
  if (nNeed <= std::max(aBuffer_.size(), nBufferBeforeHold_)) return true;
  const size_t nOld = std::max(aBuffer_.size(), nBufferBeforeHold_);
  const size_t nSize = std::max(nNeed, nOld + nOld / 2);
  const auto nMore = static_cast<int64_t>(nSize - nOld);
  if (heldBytes_.grow(nMore)) {
    try {
      aBuffer_.resize(nSize, nBuffer_);
      return true;
    } catch (const std::bad_alloc&) {
      heldBytes_.shrink(nMore);
    }
  }
  bHoldRefused_ = true;
  forget_rows_held_back();
  return false;
}

void TableWriter::forget_rows_held_back() {
  // What a release wrote stays; the buffer keeps the unwritten bytes from before the hold.
  nBuffer_ = nHeldSent_ > 0 ? 0 : nHoldStart_;
  nHeldSent_ = 0;
  nRow_ = nRowsReleased_;
  aHeldMark_.clear();
  if (aBuffer_.size() > nBufferBeforeHold_) aBuffer_.resize(nBufferBeforeHold_, nBuffer_);
  heldBytes_.release();
}

void TableWriter::mark_held_back() {
  if (bHeld_ && !bHoldRefused_) aHeldMark_.emplace_back(nBuffer_, nRow_);
}

TableWriter::HoldEnd TableWriter::release_held_back(std::string& zError, bool bToMark) {
  if (!bHeld_) return HoldEnd::kWritten;
  if (bHoldRefused_) {
    bHeld_ = bToMark;
    bHoldRefused_ = bToMark;
    return HoldEnd::kRefused;
  }
  if (bToMark) {
    if (aHeldMark_.empty()) return HoldEnd::kWritten;
    const auto [nEnd, nRows] = aHeldMark_.front();
    aHeldMark_.pop_front();
    nRowsReleased_ = nRows;
    if (send_range(nHeldSent_, nEnd, zError)) {
      nHeldSent_ = nEnd;
      return HoldEnd::kWritten;
    }
    bFailed_ = true;
    return HoldEnd::kFailed;
  }
  bHeld_ = false;
  aHeldMark_.clear();
  if (nHeldSent_ > 0) {
    // The bytes not written yet go to the buffer's start, as though appended now.
    std::memmove(aBuffer_.data(), aBuffer_.data() + nHeldSent_, nBuffer_ - nHeldSent_);
    nBuffer_ -= nHeldSent_;
    nHeldSent_ = 0;
  }
  // As appended without the hold: to the file once the buffer holds a flush's worth.
  const bool bWritten = nBuffer_ < kFlushBytes || flush(zError);
  if (nBuffer_ == 0 && aBuffer_.size() > nBufferBeforeHold_) aBuffer_.resize(nBufferBeforeHold_, 0);
  heldBytes_.release();
  return bWritten ? HoldEnd::kWritten : HoldEnd::kFailed;
}

void TableWriter::forget_held_back() {
  if (!bHeld_) return;
  if (!bHoldRefused_) forget_rows_held_back();
  bHeld_ = false;
  bHoldRefused_ = false;
}

namespace {

// A number's text kept by its place in a sequence of rows: the number's bits and, when it is at
// most 23 bytes long, its text (nText kNotKept otherwise).
struct KeptText {
  uint64_t bits;
  uint8_t nText;
  char aText[23];
};
static_assert(sizeof(KeptText) == 32);
constexpr uint8_t kNotKept = 0xFF;
// How many rows ahead put_rows asks for the kept texts of a row.
constexpr int64_t kKeptAhead = 4;

// Writes a number at p as put_number does, with the text of `slot` when it keeps the same
// number (and bValid: the slot was written), counted in nUsed, and keeps the text in the slot
// when bKeep.
char* put_kept_number(char* p, double value, KeptText& slot, bool bValid, bool bKeep,
                      int64_t& nUsed) {
  const auto bits = std::bit_cast<uint64_t>(value);
  if (bValid && slot.bits == bits && slot.nText != kNotKept) {
    ++nUsed;
    std::memcpy(p, slot.aText, sizeof slot.aText);
    return p + slot.nText;
  }
  char* const pEnd = put_number(p, value);
  if (bKeep) {
    const auto n = static_cast<size_t>(pEnd - p);
    slot.bits = bits;
    slot.nText = n <= sizeof slot.aText ? static_cast<uint8_t>(n) : kNotKept;
    std::memcpy(slot.aText, p, std::min(n, sizeof slot.aText));
  }
  return pEnd;
}

}  // namespace

void TableWriter::keep_texts(KeptTexts mode, int64_t nBudget) {
  if (pBehind_ != nullptr) {
    // In order with the blocks; a failed thread reports at the next call that writes.
    std::string zError;
    queue_block(0, {}, std::make_pair(mode, nBudget), zError);
    return;
  }
  apply_keep_texts(mode, nBudget);
}

int64_t TableWriter::kept_texts_used() {
  std::string zError;
  if (pBehind_ != nullptr) wait_written(zError);
  return nKeptUsed_;
}

void TableWriter::release_kept_texts() {
  // A failed thread fails the writer here and reports at the next call that writes.
  std::string zError;
  if (pBehind_ != nullptr) wait_written(zError);
  apply_keep_texts(KeptTexts::kOff, 0);
}

void TableWriter::apply_keep_texts(KeptTexts mode, int64_t nBudget) {
  // Nothing kept to reuse yet: the rows are written as without kept texts.
  keptMode_ = mode == KeptTexts::kReuse && aKeptPart_.empty() ? KeptTexts::kOff : mode;
  nKeptBudget_ = nBudget;
  iPlace_ = 0;
  if (mode != KeptTexts::kOff) return;
  aKeptPart_.clear();
  keptBytes_.release();
  aKeptSlot_.clear();
  nKeptPlaces_ = nKeptValid_ = 0;
}

bool TableWriter::make_kept(std::span<const BlockColumn> aColumn) {
  // A slot per numeric column whose rows differ (stride not 0).
  aKeptSlot_.assign(aVar_.size(), -1);
  int32_t nSlot = 0;
  for (size_t i = 0; i < aVar_.size(); ++i) {
    if (!aVar_[i].bCharacter && aColumn[i].stride != 0) aKeptSlot_[i] = nSlot++;
  }
  nKeptSlots_ = nSlot;
  const int64_t nPlaces =
      nSlot == 0 ? 0 : nKeptBudget_ / static_cast<int64_t>(sizeof(KeptText) * nSlot);
  if (nPlaces < 1) return false;
  const size_t nPartPlaces =
      std::bit_floor(std::max<size_t>(kKeptPartBytes / (sizeof(KeptText) * nSlot), 1));
  nKeptPartShift_ = std::countr_zero(nPartPlaces);
  try {
    aKeptPart_.clear();
    keptBytes_.release();
    aKeptPart_.resize((static_cast<size_t>(nPlaces) + nPartPlaces - 1) / nPartPlaces);
  } catch (const std::bad_alloc&) {
    aKeptPart_.clear();
    return false;
  }
  nKeptPlaces_ = nPlaces;
  nKeptValid_ = 0;
  return true;
}

char* TableWriter::kept_part(size_t iPart) {
  LargeBytes& part = aKeptPart_[iPart];
  const int64_t iFirst = static_cast<int64_t>(iPart) << nKeptPartShift_;
  const int64_t nPlaces = std::min(int64_t{1} << nKeptPartShift_, nKeptPlaces_ - iFirst);
  const auto nBytes = static_cast<size_t>(nPlaces * nKeptSlots_) * sizeof(KeptText);
  if (!keptBytes_.grow(static_cast<int64_t>(nBytes))) return nullptr;
  try {
    part = LargeBytes(nBytes, host::kLargeBlockGrain);
  } catch (const std::bad_alloc&) {
    keptBytes_.shrink(static_cast<int64_t>(nBytes));
    return nullptr;
  }
  return part.data();
}

namespace {

// How put_rows writes one column of a block: a character variable's text, the text made once of
// a numeric column with one value for every row (stride 0, the text in aSame), or a number (with
// its kept-text slot, -1 for none). The per-row loop reads only these, held in locals: its stores
// through a char pointer would otherwise reload every member it reads.
struct ColumnPlan {
  enum class Kind : uint8_t { kText, kSame, kNumber };
  Kind kind;
  uint8_t nSame;    // kSame: the text's length
  int32_t iSlot;    // kNumber: the kept-text slot, -1 for none
  int32_t nLength;  // kText: the variable's length
  const char* p;
  int64_t stride;
};

// The plans of a block's columns, and in aSame (kNumberRoom bytes a column) the texts of those with
// one number for every row; a numeric column's kept-text slot from aKeptSlot (empty: none kept).
void plan_columns(std::span<const Variable> aVar, std::span<const TableWriter::BlockColumn> aColumn,
                  std::span<const int32_t> aKeptSlot, std::vector<char>& aSame,
                  std::vector<ColumnPlan>& aPlan) {
  const size_t nVar = aVar.size();
  aSame.assign(nVar * kNumberRoom, 0);
  aPlan.resize(nVar);
  for (size_t i = 0; i < nVar; ++i) {
    ColumnPlan& plan = aPlan[i];
    plan = {ColumnPlan::Kind::kNumber, 0, -1, aVar[i].nLength, aColumn[i].p, aColumn[i].stride};
    if (aVar[i].bCharacter) {
      plan.kind = ColumnPlan::Kind::kText;
    } else if (aColumn[i].stride == 0) {
      double value = 0;
      std::memcpy(&value, aColumn[i].p, sizeof value);
      char* const pSame = aSame.data() + i * kNumberRoom;
      plan.kind = ColumnPlan::Kind::kSame;
      plan.nSame = static_cast<uint8_t>(put_number(pSame, value) - pSame);
    } else if (!aKeptSlot.empty()) {
      plan.iSlot = aKeptSlot[i];
    }
  }
}

// Writes the cells of row r at p as the plans say (aSame: the texts of the kSame columns,
// kNumberRoom bytes a column), a number with a kept-text slot through put_kept_number with the
// row's slots aRowKept; returns the end.
char* put_cells(char* p, std::span<const ColumnPlan> aPlan, const char* aSame, int64_t r,
                KeptText* aRowKept, bool bValid, bool bKeep, int64_t& nUsed) {
  for (size_t i = 0; i < aPlan.size(); ++i) {
    const ColumnPlan& plan = aPlan[i];
    if (i > 0) *p++ = ',';
    const char* pValue = plan.p + r * plan.stride;
    if (plan.kind == ColumnPlan::Kind::kText) {
      p = put_text(p, cell_text(std::string_view(pValue, plan.nLength), plan.nLength), 0);
    } else if (plan.kind == ColumnPlan::Kind::kSame) {
      std::memcpy(p, aSame + i * kNumberRoom, kNumberRoom);
      p += plan.nSame;
    } else {
      double value = 0;
      std::memcpy(&value, pValue, sizeof value);
      p = plan.iSlot < 0 ? put_number(p, value)
                         : put_kept_number(p, value, aRowKept[plan.iSlot], bValid, bKeep, nUsed);
    }
  }
  return p;
}

}  // namespace

char* TableWriter::put_rows(char* p, std::span<const BlockColumn> aColumn, int64_t iBegin,
                            int64_t iEnd) {
  if (keptMode_ == KeptTexts::kKeep && aKeptPart_.empty() && !make_kept(aColumn)) {
    keptMode_ = KeptTexts::kOff;
  }
  KeptCursor cursor{keptMode_, iPlace_, nKeptValid_, nKeptUsed_};
  p = put_rows_at(p, aColumn, iBegin, iEnd, cursor);
  keptMode_ = cursor.mode;
  iPlace_ = cursor.iPlace;
  nKeptValid_ = cursor.nValid;
  nKeptUsed_ = cursor.nUsed;
  return p;
}

char* TableWriter::put_rows_at(char* p, std::span<const BlockColumn> aColumn, int64_t iBegin,
                               int64_t iEnd, KeptCursor& cursor) {
  bool bKeep = cursor.mode == KeptTexts::kKeep;
  const bool bKept = cursor.mode != KeptTexts::kOff;
  std::vector<char> aSame;
  std::vector<ColumnPlan> aPlan;
  plan_columns(aVar_, aColumn,
               bKept ? std::span<const int32_t>(aKeptSlot_) : std::span<const int32_t>(), aSame,
               aPlan);
  const int64_t nSlots = nKeptSlots_;
  int64_t nPlaces = nKeptPlaces_;
  int64_t iPlace = cursor.iPlace;
  int64_t nValid = cursor.nValid;
  int64_t nUsed = cursor.nUsed;
  const int shift = nKeptPartShift_;
  const int64_t mask = (int64_t{1} << shift) - 1;
  // Where a part of the kept texts was never made (a shorter sequence kept the texts) or cannot
  // be had, the rows' numbers are formatted and kept in this one place, never looked up.
  std::vector<KeptText> aNowhere(bKept ? static_cast<size_t>(nSlots) : 0);
  for (int64_t r = iBegin; r < iEnd;) {
    // A run of rows whose places lie one after another in one part: up to the block's end, the
    // part's end or the last place (after which the places wrap around).
    int64_t rEnd = iEnd;
    KeptText* aRowKept = nullptr;
    int64_t nStep = 0;
    bool bRunValid = false;
    if (bKept) {
      const auto iPart = static_cast<size_t>(iPlace >> shift);
      const int64_t iPartEnd = std::min((iPlace | mask) + 1, nPlaces);
      rEnd = std::min(iEnd, r + (iPartEnd - iPlace));
      auto* aPart = reinterpret_cast<KeptText*>(aKeptPart_[iPart].data());
      if (aPart == nullptr && bKeep) {
        // A sequence reaches a part first at its first place. Without memory for it the places
        // end before it, so that no place past a part never made counts as kept; without memory
        // for the first, nothing is kept.
        aPart = reinterpret_cast<KeptText*>(kept_part(iPart));
        if (aPart == nullptr && iPlace > 0) {
          nPlaces = nKeptPlaces_ = iPlace;
          iPlace = 0;
          continue;
        }
        if (aPart == nullptr) {
          cursor.mode = KeptTexts::kOff;
          bKeep = false;
          rEnd = iEnd;
        }
      }
      bRunValid = aPart != nullptr;
      aRowKept = bRunValid ? aPart + (iPlace & mask) * nSlots : aNowhere.data();
      nStep = bRunValid ? nSlots : 0;
    }
    for (; r < rEnd; ++r, aRowKept += nStep) {
      // The kept texts of the row kKeptAhead rows on in the run are asked for now, so that their
      // lines come while this row is written.
      if (r + kKeptAhead < rEnd) {
        const auto* pAhead = reinterpret_cast<const char*>(aRowKept + kKeptAhead * nStep);
        for (int64_t at = 0; at < nStep * static_cast<int64_t>(sizeof(KeptText)); at += 64) {
          __builtin_prefetch(pAhead + at);
        }
      }
      char* const pStart = p;
      const bool bValid = bRunValid && iPlace < nValid;
      p = put_cells(p, aPlan, aSame.data(), r, aRowKept, bValid, bKeep, nUsed);
      p = end_row(p, pStart);
      if (!bKept) continue;
      if (bKeep) nValid = std::max(nValid, iPlace + 1);
      ++iPlace;
    }
    if (bKept && iPlace == nPlaces) iPlace = 0;
  }
  cursor.iPlace = iPlace;
  cursor.nValid = nValid;
  cursor.nUsed = nUsed;
  return p;
}

bool TableWriter::append_rows(int64_t nRows, std::span<const BlockColumn> aColumn,
                              std::string& zError) {
  if (pFile_ == nullptr || bFailed_ || aColumn.size() != aVar_.size()) {
    zError = "the data set is not open for writing";
    return false;
  }
  // The simulated full disk takes the rows before the one it fails.
  int64_t nWrite = nRows;
  bool bFail = false;
  if (gFailWriteAfter > 0) {
    if (gFailWriteAfter <= nRows) {
      nWrite = gFailWriteAfter - 1;
      bFail = true;
      gFailWriteAfter = 0;
    } else {
      gFailWriteAfter -= nRows;
    }
  }
  nCellsGiven_ += nWrite * static_cast<int64_t>(aVar_.size());
  // Held rows are formatted on this thread: the threads of write_behind write to the file.
  const bool bLarge = nWrite >= nBehindFromRows_ && !bHeld_;
  if (bBehindWanted_ && pBehind_ == nullptr && nCellsGiven_ >= nBehindFromCells_ && bLarge) {
    start_behind();
  }
  bool bWritten = false;
  if (pBehind_ != nullptr && bLarge) {
    bWritten = nWrite == 0 || queue_block(nWrite, aColumn, std::nullopt, zError);
  } else {
    // After the thread has written the rows given before, this thread writes on.
    bWritten =
        (pBehind_ == nullptr || wait_written(zError)) && write_block(nWrite, aColumn, zError);
  }
  if (!bWritten) {
    bFailed_ = true;
    return false;
  }
  if (!bHoldRefused_) nRow_ += nWrite;
  if (bFail) {
    bFailed_ = true;
    zError = "no space left on the device (simulated)";
    return false;
  }
  return true;
}

size_t TableWriter::row_room() const {
  return block_row_room(aVar_);
}

bool TableWriter::write_block(int64_t nRows, std::span<const BlockColumn> aColumn,
                              std::string& zError) {
  const size_t nRowRoom = row_room();
  for (int64_t iBegin = 0; iBegin < nRows;) {
    // As many rows as the buffer has room for beside what it holds (under a flush's worth), so
    // that it keeps its size.
    const size_t nFree = kWriteBufferBytes - std::min(nBuffer_, kFlushBytes);
    const auto nChunk = static_cast<int64_t>(std::max<size_t>(1, nFree / nRowRoom));
    const int64_t iEnd = std::min(nRows, iBegin + nChunk);
    const size_t nNeed = static_cast<size_t>(iEnd - iBegin) * nRowRoom;
    // A hold the account refused forgets these rows (hold_back).
    if (bHeld_ && !held_room(nNeed)) return true;
    char* const pStart = room(nNeed);
    char* const p = put_rows(pStart, aColumn, iBegin, iEnd);
    nBuffer_ += static_cast<size_t>(p - pStart);
    if (!bHeld_ && nBuffer_ >= kFlushBytes && !send(zError)) return false;
    iBegin = iEnd;
  }
  return true;
}

bool TableWriter::start_behind() {
  if (!room_for_thread()) {
    bBehindWanted_ = false;
    return false;
  }
  pBehind_ = std::make_unique<Behind>();
  // As many threads as can be had, up to nFormatters_: at least the first.
  for (int i = 0; i < nFormatters_ && (i == 0 || room_for_thread()); ++i) {
    try {
      pBehind_->aThread.emplace_back([this] { run_behind(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (pBehind_->aThread.empty()) {
    pBehind_.reset();
    bBehindWanted_ = false;
    return false;
  }
  return true;
}

bool TableWriter::plan_block(int64_t nRows, KeptCursor& cursor) {
  // A text of its own for every block formatted at once: none of a block of long texts, which
  // the buffer takes in parts.
  constexpr size_t kMaxTextBytes = size_t{8} << 20;
  // A block of few cells costs more in hand-overs than its formatting would save.
  constexpr int64_t kMinCells = 2048;
  if (nFormatters_ < 2 || nRows * static_cast<int64_t>(aVar_.size()) < kMinCells ||
      static_cast<size_t>(nRows) * row_room() > kMaxTextBytes) {
    return false;
  }
  cursor = {keptMode_, iPlace_, nKeptValid_, 0};
  if (keptMode_ == KeptTexts::kOff) return true;
  // The kept texts made first, their places wrapping around or a part refused: alone.
  if (aKeptPart_.empty() || iPlace_ + nRows >= nKeptPlaces_) return false;
  if (keptMode_ == KeptTexts::kKeep) {
    for (int64_t iPart = iPlace_ >> nKeptPartShift_;
         iPart <= (iPlace_ + nRows - 1) >> nKeptPartShift_; ++iPart) {
      const auto i = static_cast<size_t>(iPart);
      if (aKeptPart_[i].data() == nullptr && kept_part(i) == nullptr) return false;
    }
    nKeptValid_ = std::max(nKeptValid_, iPlace_ + nRows);
  }
  // Places in one sequence without wrapping around: no other block's rows touch them.
  iPlace_ += nRows;
  return true;
}

void TableWriter::run_behind() {
  Behind& behind = *pBehind_;
  std::unique_lock<std::mutex> lock(behind.mutex);
  for (;;) {
    behind.queued.wait(lock, [&] { return behind.aJob.empty() ? behind.bStop : !behind.bAlone; });
    if (behind.aJob.empty()) return;
    Behind::Job job = std::move(behind.aJob.front());
    behind.aJob.pop_front();
    const int64_t iTurn = behind.nTaken++;
    ++behind.nBusy;
    std::string zError;
    bool bOk = true;
    KeptCursor cursor;
    // After a failure the rows queued are dropped: the writer is failed.
    if (!behind.bFailed && !job.keep && plan_block(job.nRows, cursor)) {
      // Formatted beside the others, written in turn; another thread takes the next block, if
      // one waits (this one takes the blocks after one formatted alone).
      if (!behind.aJob.empty()) behind.queued.notify_one();
      size_t nText = 0;
      lock.unlock();
      try {
        const size_t nRoom = static_cast<size_t>(job.nRows) * row_room();
        if (job.aText.size() < nRoom) {
          job.aText = LargeBytes(std::max(nRoom, host::kLargeBlockGrain), host::kLargeBlockGrain);
        }
        nText = static_cast<size_t>(
            put_rows_at(job.aText.data(), job.aColumn, 0, job.nRows, cursor) - job.aText.data());
      } catch (const std::bad_alloc&) {
        bOk = false;
        zError = "cannot write the data: not enough memory";
      }
      lock.lock();
      behind.done.wait(lock, [&] { return behind.nWritten == iTurn; });
      if (bOk && !behind.bFailed) {
        lock.unlock();
        std::memcpy(room(nText), job.aText.data(), nText);
        nBuffer_ += nText;
        nKeptUsed_ += cursor.nUsed;
        bOk = nBuffer_ < kFlushBytes || send(zError);
        lock.lock();
      }
    } else if (!behind.bFailed) {
      // Alone: after the blocks before it are written, and before any after it is taken.
      behind.bAlone = true;
      behind.done.wait(lock, [&] { return behind.nWritten == iTurn; });
      lock.unlock();
      try {
        if (job.keep) apply_keep_texts(job.keep->first, job.keep->second);
        bOk = write_block(job.nRows, job.aColumn, zError);
      } catch (const std::bad_alloc&) {
        bOk = false;
        zError = "cannot write the data: not enough memory";
      }
      lock.lock();
      behind.bAlone = false;
    } else {
      behind.done.wait(lock, [&] { return behind.nWritten == iTurn; });
    }
    if (!bOk && !behind.bFailed) {
      behind.bFailed = true;
      behind.zError = std::move(zError);
    }
    behind.nWritten = iTurn + 1;
    --behind.nBusy;
    behind.aSpare.push_back(std::move(job));
    behind.done.notify_all();
  }
}

bool TableWriter::queue_block(int64_t nRows, std::span<const BlockColumn> aColumn,
                              std::optional<std::pair<KeptTexts, int64_t>> keep,
                              std::string& zError) {
  Behind& behind = *pBehind_;
  std::unique_lock<std::mutex> lock(behind.mutex);
  behind.done.wait(lock, [&] { return behind.bFailed || behind.aJob.size() < Behind::kMaxQueued; });
  if (behind.bFailed) {
    zError = behind.zError;
    return false;
  }
  Behind::Job job;
  if (!behind.aSpare.empty()) {
    job = std::move(behind.aSpare.back());
    behind.aSpare.pop_back();
  }
  lock.unlock();
  // The copy: per column its one value (stride 0) or its rows one after another.
  job.nRows = nRows;
  job.keep = keep;
  job.aColumn.assign(aColumn.begin(), aColumn.end());
  std::vector<size_t> aAt(aColumn.size());
  size_t nBytes = 0;
  for (size_t i = 0; i < aColumn.size(); ++i) {
    const auto nWidth = aVar_[i].bCharacter ? static_cast<size_t>(aVar_[i].nLength) : size_t{8};
    aAt[i] = nBytes;
    nBytes += aColumn[i].stride == 0 ? nWidth : nWidth * static_cast<size_t>(nRows);
  }
  if (job.aBytes.size() < nBytes) {
    // What the bytes held is lost: they are written afresh.
    job.aBytes = LargeBytes(std::max(nBytes, host::kLargeBlockGrain), host::kLargeBlockGrain);
  }
  char* const pBytes = job.aBytes.data();
  for (size_t i = 0; i < aColumn.size(); ++i) {
    const auto nWidth = aVar_[i].bCharacter ? static_cast<size_t>(aVar_[i].nLength) : size_t{8};
    char* const pTo = pBytes + aAt[i];
    const BlockColumn& from = aColumn[i];
    if (from.stride == 0) {
      std::memcpy(pTo, from.p, nWidth);
    } else if (from.stride == static_cast<int64_t>(nWidth)) {
      std::memcpy(pTo, from.p, nWidth * static_cast<size_t>(nRows));
    } else if (nWidth == sizeof(double)) {
      // A number a row: copied as words, not by a call per value.
      for (int64_t r = 0; r < nRows; ++r) {
        uint64_t word = 0;
        std::memcpy(&word, from.p + r * from.stride, sizeof word);
        std::memcpy(pTo + static_cast<size_t>(r) * sizeof word, &word, sizeof word);
      }
    } else {
      for (int64_t r = 0; r < nRows; ++r) {
        std::memcpy(pTo + static_cast<size_t>(r) * nWidth, from.p + r * from.stride, nWidth);
      }
    }
    job.aColumn[i] = {pTo, from.stride == 0 ? 0 : static_cast<int64_t>(nWidth)};
  }
  lock.lock();
  behind.aJob.push_back(std::move(job));
  // A block formatted alone holds the others back: its thread takes this one after it.
  if (!behind.bAlone) behind.queued.notify_one();
  return true;
}

bool TableWriter::wait_written(std::string& zError) {
  if (pBehind_ == nullptr) return true;
  Behind& behind = *pBehind_;
  std::unique_lock<std::mutex> lock(behind.mutex);
  behind.done.wait(lock, [&] { return behind.aJob.empty() && behind.nBusy == 0; });
  if (!behind.bFailed) return true;
  bFailed_ = true;
  zError = behind.zError;
  return false;
}

void TableWriter::stop_behind(bool bFinish) {
  if (pBehind_ == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(pBehind_->mutex);
    if (!bFinish) pBehind_->aJob.clear();
    pBehind_->bStop = true;
  }
  pBehind_->queued.notify_all();
  for (std::thread& thread : pBehind_->aThread) thread.join();
  pBehind_.reset();
}

bool TableWriter::flush(std::string& zError) {
  if (send(zError)) return true;
  bFailed_ = true;
  return false;
}

bool TableWriter::send(std::string& zError) {
  room(0);
  if (!send_range(0, nBuffer_, zError)) return false;
  nBuffer_ = 0;
  return true;
}

bool TableWriter::send_range(size_t nFrom, size_t nTo, std::string& zError) {
  const int fd = fileno(pFile_);
  for (size_t nDone = nFrom; nDone < nTo;) {
    const ssize_t n = ::write(fd, aBuffer_.data() + nDone, nTo - nDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      zError = std::string("cannot write the data: ") + std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    nDone += static_cast<size_t>(n);
  }
  // A pipe or device has no writeback, and a flush of it fails (EINVAL) for no fault of the data.
  if (!bStream_) writeback_.wrote(fd, static_cast<int64_t>(nTo - nFrom));
  return true;
}

char* TableWriter::room(size_t n) {
  const size_t nHeader = zHeader_.size();
  if (nBuffer_ + nHeader + n > aBuffer_.size()) {
    // Not zero-filled: only the bytes written are ever read. Huge pages when it is large enough.
    aBuffer_.resize(std::max(nBuffer_ + nHeader + n, kWriteBufferBytes), nBuffer_);
  }
  if (nHeader > 0) {
    // The first bytes of the file: nothing is buffered before them.
    std::memcpy(aBuffer_.data(), zHeader_.data(), nHeader);
    nBuffer_ = nHeader;
    zHeader_.clear();
  }
  return aBuffer_.data() + nBuffer_;
}

bool TableWriter::take_rows(std::string_view zRows, int64_t nRows, std::string& zError) {
  if (pFile_ == nullptr || bFailed_) {
    zError = "the data set is not open for writing";
    return false;
  }
  if (pBehind_ != nullptr && !wait_written(zError)) return false;
  if (gFailWriteAfter > 0) {
    if (gFailWriteAfter <= nRows) {
      gFailWriteAfter = 0;
      bFailed_ = true;
      zError = "no space left on the device (simulated)";
      return false;
    }
    gFailWriteAfter -= nRows;
  }
  // A hold the account refused forgets these rows too (hold_back).
  if (bHeld_ && !held_room(zRows.size())) return true;
  // In a flush's worth at a time, so that the buffer keeps its size however many rows come.
  for (size_t nDone = 0; nDone < zRows.size();) {
    const size_t n = std::min(zRows.size() - nDone, kFlushBytes);
    std::memcpy(room(n), zRows.data() + nDone, n);
    nBuffer_ += n;
    nDone += n;
    if (!bHeld_ && nBuffer_ >= kFlushBytes && !flush(zError)) return false;
  }
  nRow_ += nRows;
  return true;
}

RowHold::RowHold(std::vector<Variable> aVar, MemoryAccount* pAccount)
    : aVar_(std::move(aVar)), bytes_(pAccount) {}

char* RowHold::room(size_t n) {
  if (bRefused_) return nullptr;
  if (nUsed_ + n > aBuffer_.size()) {
    // Grown by half at least, from 64 KB: few growths, each reserved before it is taken.
    const size_t nOld = aBuffer_.size();
    const size_t nSize = std::max({nUsed_ + n, nOld + nOld / 2, size_t{64} << 10});
    const auto nMore = static_cast<int64_t>(nSize - nOld);
    bool bGrown = false;
    if (bytes_.grow(nMore)) {
      try {
        if (nOld == 0) {
          aBuffer_ = LargeBytes(nSize, host::kLargeBlockGrain);
        } else {
          aBuffer_.resize(nSize, nUsed_);
        }
        bGrown = true;
      } catch (const std::bad_alloc&) {
        bytes_.shrink(nMore);
      }
    }
    if (!bGrown) {
      forget();
      bRefused_ = true;
      return nullptr;
    }
  }
  return aBuffer_.data() + nUsed_;
}

bool RowHold::append_row(std::span<const double> aNumber, std::span<const std::string_view> aText,
                         std::span<const uint32_t> aBlanks) {
  const RowCells row{aVar_, aNumber, aText, aBlanks};
  char* const pStart = room(row.room());
  if (pStart == nullptr) return false;
  nUsed_ += static_cast<size_t>(row.put(pStart) - pStart);
  ++nRows_;
  return true;
}

bool RowHold::append_rows(int64_t nRows, std::span<const TableWriter::BlockColumn> aColumn) {
  if (bRefused_) return false;
  std::vector<char> aSame;
  std::vector<ColumnPlan> aPlan;
  plan_columns(aVar_, aColumn, {}, aSame, aPlan);
  const size_t nRowRoom = block_row_room(aVar_);
  // Rows in runs of about 64 KB of room, so that the reservation keeps close to the bytes held.
  const auto nRun = static_cast<int64_t>(std::max<size_t>(1, (size_t{64} << 10) / nRowRoom));
  int64_t nUnused = 0;
  for (int64_t iBegin = 0; iBegin < nRows; iBegin += nRun) {
    const int64_t iEnd = std::min(nRows, iBegin + nRun);
    char* p = room(static_cast<size_t>(iEnd - iBegin) * nRowRoom);
    if (p == nullptr) return false;
    for (int64_t r = iBegin; r < iEnd; ++r) {
      char* const pStart = p;
      p = put_cells(p, aPlan, aSame.data(), r, nullptr, false, false, nUnused);
      p = end_row(p, pStart);
    }
    nUsed_ = static_cast<size_t>(p - aBuffer_.data());
    nRows_ += iEnd - iBegin;
  }
  return true;
}

void RowHold::mark() {
  if (!bRefused_) aMark_.emplace_back(nUsed_, nRows_);
}

RowHold::Rows RowHold::take(bool bToMark) {
  if (bRefused_ || (bToMark && aMark_.empty())) return {};
  size_t nEnd = nUsed_;
  int64_t nRowsEnd = nRows_;
  if (bToMark) {
    std::tie(nEnd, nRowsEnd) = aMark_.front();
    aMark_.pop_front();
  } else {
    aMark_.clear();
  }
  const Rows rows{std::string_view(aBuffer_.data() + nTaken_, nEnd - nTaken_),
                  nRowsEnd - nRowsTaken_};
  nTaken_ = nEnd;
  nRowsTaken_ = nRowsEnd;
  return rows;
}

void RowHold::forget() {
  aBuffer_ = LargeBytes();
  bytes_.release();
  nUsed_ = nTaken_ = 0;
  nRows_ = nRowsTaken_ = 0;
  aMark_.clear();
  bRefused_ = false;
}

}  // namespace rt::data
