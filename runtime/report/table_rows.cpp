// The rows of a displayed table in blocks of cells and one string of texts. Defines what
// runtime/report/table_rows.h declares.
#include "runtime/report/table_rows.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <unistd.h>

namespace rt::output {

namespace {

// Cells of the first block; the blocks then double up to kBlockCells (144 KiB, a few hundred rows
// of a wide table), so a small table stays small; a table past them goes on in blocks of one huge
// page, which its first touches fill with a few faults instead of hundreds.
constexpr size_t kFirstBlockCells = 64;
constexpr size_t kBlockCells = 16384;
// Each cell takes 8 value bytes plus 1 kind byte, with values and kinds held in separate arrays,
// so a huge block holds kHugePage / 9 cells, rounded down.
constexpr size_t kCellBytes = sizeof(uint64_t) + 1;
constexpr size_t kHugeBlockCells = rt::kHugePage / kCellBytes;

}  // namespace

// A char cell's value is an offset into zText_. There a length is stored 7 bits per byte, low
// group first, with the high bit set on every byte but the last. The text follows it. For a length
// of 200 the bytes are 0xC8, 0x01. The view points into zText_, so it lasts only until zText_
// grows.
std::string_view TableRows::Row::stored_text(size_t iCol) const {
  if (kind(iCol) != CellKind::kChar) return {};
  const std::string& zText = p_->zText_;
  size_t iAt = pCell_[iCol];
  size_t nChar = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(zText[iAt++]);
    nChar |= static_cast<size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return std::string_view(zText).substr(iAt, nChar);
}

// Returns an owned Cell, so a char cell's text is copied into a std::string.
const Cell TableRows::Row::operator[](size_t iCol) const {
  switch (kind(iCol)) {
    case CellKind::kInt:
      return Cell(integer(iCol));
    case CellKind::kDouble:
      return Cell(number(iCol));
    case CellKind::kChar:
      break;
  }
  return Cell(std::string(text(iCol)));
}

const Cell TableRows::Row::at(size_t iCol) const {
  if (iCol >= nCell_) throw std::out_of_range("table row: no cell " + std::to_string(iCol));
  return (*this)[iCol];
}

TableRows::TableRows(std::initializer_list<std::vector<Cell>> aRow) {
  for (const std::vector<Cell>& aCell : aRow) push_back(aCell);
}

TableRows::Row TableRows::at(size_t iRow) const {
  if (iRow >= size()) throw std::out_of_range("table rows: no row " + std::to_string(iRow));
  return (*this)[iRow];
}

void TableRows::push_back(std::span<const Cell> aCell) {
  for (const Cell& cell : aCell) add(cell);
  end_row();
}

// Allocates storage of the same size but copies only the first nCell values and kinds.
TableRows::Block::Block(const Block& other)
    : storage(other.storage.size()), nCapacity(other.nCapacity), nCell(other.nCell) {
  std::memcpy(cells(), other.cells(), nCell * sizeof(uint64_t));
  std::memcpy(kinds(), other.kinds(), nCell);
}

// Spilled blocks are read back into memory, and pSpill_ is not copied. The copy therefore holds no
// spill file, no granted memory and no file offsets.
TableRows::TableRows(const TableRows& other)
    : aRow_(other.aRow_), iRowFirst_(other.iRowFirst_), zText_(other.zText_) {
  aBlock_.reserve(other.aBlock_.size());
  for (size_t i = 0; i < other.aBlock_.size(); ++i) {
    const Block& block = other.aBlock_[i];
    aBlock_.push_back(block.spilled() ? other.read_back(i) : block);
    aBlock_.back().iFileAt = -1;
    aBlock_.back().bGranted = false;
  }
}

// Copies into a temporary and move-assigns it, so this object's own spill is dropped first.
TableRows& TableRows::operator=(const TableRows& other) {
  if (this != &other) *this = TableRows(other);
  return *this;
}

// The source is left with no descriptor and zero counts, so its destructor neither closes the file
// nor gives back the grant.
TableRows::TableRows(TableRows&& other) noexcept
    : aBlock_(std::move(other.aBlock_)),
      aRow_(std::move(other.aRow_)),
      iRowFirst_(std::exchange(other.iRowFirst_, 0)),
      zText_(std::move(other.zText_)),
      pSpill_(std::move(other.pSpill_)),
      fdSpill_(std::exchange(other.fdSpill_, -1)),
      nFileBytes_(std::exchange(other.nFileBytes_, 0)),
      nSpilled_(std::exchange(other.nSpilled_, 0)),
      nGranted_(std::exchange(other.nGranted_, 0)),
      pReadBack_(std::move(other.pReadBack_)),
      iReadBack_(std::exchange(other.iReadBack_, -1)) {}

// This object's grant is given back and its file closed before it takes the other's.
TableRows& TableRows::operator=(TableRows&& other) noexcept {
  if (this != &other) {
    drop_spill();
    aBlock_ = std::move(other.aBlock_);
    aRow_ = std::move(other.aRow_);
    iRowFirst_ = std::exchange(other.iRowFirst_, 0);
    zText_ = std::move(other.zText_);
    pSpill_ = std::move(other.pSpill_);
    fdSpill_ = std::exchange(other.fdSpill_, -1);
    nFileBytes_ = std::exchange(other.nFileBytes_, 0);
    nSpilled_ = std::exchange(other.nSpilled_, 0);
    nGranted_ = std::exchange(other.nGranted_, 0);
    pReadBack_ = std::move(other.pReadBack_);
    iReadBack_ = std::exchange(other.iReadBack_, -1);
  }
  return *this;
}

TableRows::~TableRows() {
  drop_spill();
}

void TableRows::drop_spill() {
  // Returns every granted byte through give_back, if that hook exists, then closes any spill file.
  if (nGranted_ > 0 && pSpill_ && pSpill_->give_back) pSpill_->give_back(nGranted_);
  nGranted_ = 0;
  if (fdSpill_ >= 0) ::close(fdSpill_);
  fdSpill_ = -1;
}

// Runs when a huge block has just been appended. The new block is marked granted when
// keep(kHugePage) grants a page. The previous block is written out only if it is huge, not granted
// and not yet spilled. The file opens at the first spill, and a failed open leaves the block in
// memory.
void TableRows::spill_full(size_t iFull) {
  Block& fresh = aBlock_.back();
  if (pSpill_->keep && pSpill_->keep(rt::kHugePage)) {
    fresh.bGranted = true;
    nGranted_ += rt::kHugePage;
  }
  Block& full = aBlock_[iFull];
  if (full.bGranted || full.spilled() || full.nCapacity != kHugeBlockCells) return;
  if (fdSpill_ < 0) {
    if (!pSpill_->open_file) return;
    fdSpill_ = pSpill_->open_file();
    if (fdSpill_ < 0) return;
  }
  // A block that cannot be written stays in memory.
  const size_t nBytes = full.storage.size();
  // pwrite may write less than asked, so the loop resumes at nDone. If a write fails, nFileBytes_
  // does not advance, so the next spill reuses that place in the file.
  for (size_t nDone = 0; nDone < nBytes;) {
    const ssize_t n = ::pwrite(fdSpill_, full.storage.data() + nDone, nBytes - nDone,
                               static_cast<off_t>(nFileBytes_ + static_cast<int64_t>(nDone)));
    if (n <= 0) return;
    nDone += static_cast<size_t>(n);
  }
  full.iFileAt = nFileBytes_;
  nFileBytes_ += static_cast<int64_t>(nBytes);
  // Replacing storage frees the block's memory. iFileAt, set just above, records where its bytes
  // now live.
  full.storage = rt::LargeBytes();
  ++nSpilled_;
}

// Keeps a one-block cache in pReadBack_, which is sized for a huge block. The tag is cleared
// before reading, so a read that throws leaves no stale tag. The returned block is overwritten
// when another block is read back.
const TableRows::Block& TableRows::read_back(size_t iBlock) const {
  if (iReadBack_ == static_cast<int64_t>(iBlock)) return *pReadBack_;
  const Block& block = aBlock_[iBlock];
  if (!pReadBack_) pReadBack_ = std::make_unique<Block>(kHugeBlockCells, rt::kHugePage);
  iReadBack_ = -1;
  const size_t nBytes = pReadBack_->storage.size();
  for (size_t nDone = 0; nDone < nBytes;) {
    const ssize_t n = ::pread(fdSpill_, pReadBack_->storage.data() + nDone, nBytes - nDone,
                              static_cast<off_t>(block.iFileAt + static_cast<int64_t>(nDone)));
    if (n <= 0) throw std::runtime_error("table rows: a block could not be read back");
    nDone += static_cast<size_t>(n);
  }
  pReadBack_->nCell = block.nCell;
  iReadBack_ = static_cast<int64_t>(iBlock);
  return *pReadBack_;
}

// Used before writing a cell. A spilled block's bytes are copied out of the cache into a block of
// its own. Its place in the file is not reclaimed, so nFileBytes_ stays the same.
TableRows::Block& TableRows::in_memory(size_t iBlock) {
  Block& block = aBlock_[iBlock];
  if (!block.spilled()) return block;
  const Block& back = read_back(iBlock);
  Block own(back.nCapacity, back.storage.size());
  std::memcpy(own.storage.data(), back.storage.data(), back.storage.size());
  own.nCell = block.nCell;
  block = std::move(own);
  --nSpilled_;
  iReadBack_ = -1;
  return block;
}

// Capacities go 64, 128 and on up to 16384, then a huge page. The unfinished row's cells move to
// the new block, so a row never straddles two blocks. Text cells hold zText_ offsets, so moving
// them keeps them valid. Example: if a 64-cell block is full and its row began at cell 40, 24
// cells move and the capacity is max(128, 50) = 128.
TableRows::Block& TableRows::block_for_cell() {
  if (!aBlock_.empty() && aBlock_.back().nCell < aBlock_.back().nCapacity) return aBlock_.back();
  size_t nMoved = 0;
  size_t nCapacity = kFirstBlockCells;
  if (!aBlock_.empty()) {
    const Block& last = aBlock_.back();
    nMoved = last.nCell - iRowFirst_;
    nCapacity =
        last.nCapacity < kBlockCells ? std::min(kBlockCells, 2 * last.nCapacity) : kHugeBlockCells;
  }
  nCapacity = std::max(nCapacity, 2 * (nMoved + 1));
  // A block of huge-page cells takes the whole page.
  const size_t nBytes = nCapacity == kHugeBlockCells ? rt::kHugePage : nCapacity * kCellBytes;
  Block block(nCapacity, nBytes);
  if (nMoved > 0) {
    Block& last = aBlock_.back();
    std::memcpy(block.cells(), last.cells() + iRowFirst_, nMoved * sizeof(uint64_t));
    std::memcpy(block.kinds(), last.kinds() + iRowFirst_, nMoved);
    block.nCell = nMoved;
    last.nCell = iRowFirst_;
  }
  iRowFirst_ = 0;
  aBlock_.push_back(std::move(block));
  if (pSpill_ && nCapacity == kHugeBlockCells && aBlock_.size() >= 2) {
    spill_full(aBlock_.size() - 2);
  }
  return aBlock_.back();
}

void TableRows::end_row() {
  // Gives even a first row with no cells a block index to record.
  if (aBlock_.empty()) block_for_cell();
  const Block& block = aBlock_.back();
  aRow_.push_back({static_cast<uint32_t>(aBlock_.size() - 1), static_cast<uint32_t>(iRowFirst_),
                   static_cast<uint32_t>(block.nCell - iRowFirst_)});
  iRowFirst_ = block.nCell;
}

// Returns the offset where the length bytes begin. A length of 5 takes a single byte, 0x05.
uint64_t TableRows::stored_text_cell(std::string_view zText) {
  const size_t iAt = zText_.size();
  size_t nChar = zText.size();
  while (nChar >= 0x80) {
    zText_ += static_cast<char>((nChar & 0x7F) | 0x80);
    nChar >>= 7;
  }
  zText_ += static_cast<char>(nChar);
  zText_ += zText;
  return iAt;
}

void TableRows::add(const Cell& cell) {
  if (const auto* pInt = std::get_if<int32_t>(&cell)) {
    add_int(*pInt);
  } else if (const auto* pDouble = std::get_if<double>(&cell)) {
    add_double(*pDouble);
  } else {
    add_text(std::get<std::string>(cell));
  }
}

// aRow_.at throws for a bad row. in_memory loads a spilled block before the write. An int is
// stored zero-extended through uint32_t, and -0.0 compares equal to 0, so it is stored as +0.0.
void TableRows::set(size_t iRow, size_t iCol, const Cell& cell) {
  const RowPlace place = aRow_.at(iRow);
  if (iCol >= place.nCell) throw std::out_of_range("table row: no cell " + std::to_string(iCol));
  Block& block = in_memory(place.iBlock);
  const size_t iCell = place.iFirst + iCol;
  if (const auto* pInt = std::get_if<int32_t>(&cell)) {
    block.cells()[iCell] = static_cast<uint32_t>(*pInt);
    block.kinds()[iCell] = static_cast<uint8_t>(CellKind::kInt);
  } else if (const auto* pDouble = std::get_if<double>(&cell)) {
    block.cells()[iCell] = std::bit_cast<uint64_t>(*pDouble == 0 ? 0.0 : *pDouble);
    block.kinds()[iCell] = static_cast<uint8_t>(CellKind::kDouble);
  } else {
    const auto [bits, kind] = text_cell(std::get<std::string>(cell));
    block.cells()[iCell] = bits;
    block.kinds()[iCell] = kind;
  }
}

}  // namespace rt::output
