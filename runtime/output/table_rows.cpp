// The rows of a displayed table in blocks of cells and one string of texts. Defines what
// runtime/output/table_rows.h declares.
#include "runtime/output/table_rows.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace rt::output {

namespace {

// Cells of the first block, and of every block once the blocks have doubled up to it (16,384
// cells are 144 KiB, a few hundred rows of a wide table): a small table stays small.
constexpr size_t kFirstBlockCells = 64;
// Block capacity stops doubling at this size.
constexpr size_t kBlockCells = 16384;

}  // namespace

// An integer cell keeps its value as zero-extended 32 bits, and casting back through `uint32_t`
// restores the sign. Any other kind reads as 0.
int32_t TableRows::Row::integer(size_t iCol) const {
  if (kind(iCol) != CellKind::kInt) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(pCell_[iCol]));
}

// Integers widen exactly, doubles are reinterpreted from their stored bits, and text cells give
// NaN.
double TableRows::Row::number(size_t iCol) const {
  switch (kind(iCol)) {
    case CellKind::kInt:
      return integer(iCol);
    case CellKind::kDouble:
      return std::bit_cast<double>(pCell_[iCol]);
    case CellKind::kChar:
      break;
  }
  return NAN;
}

// The cell holds the offset of a length prefix in `zText_`, written 7 bits per byte, low bits
// first, with the high bit meaning more bytes follow. For example, 200 characters are prefixed by
// 0xC8, 0x01, and the text starts right after the prefix.
std::string_view TableRows::Row::text(size_t iCol) const {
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

// Bounds-checked against the row's own cell count, not the column count.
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

// Keeps every row inside one block. When the last block is full, the cells of the unfinished row
// are moved into a new block and cut from the old one. The new capacity is 64 at first, then
// double the previous one up to the 16,384 cap, but never less than twice the moved cells plus
// one. For example, a full 64-cell block whose row began at cell 60 moves 4 cells into a 128-cell
// block.
TableRows::Block& TableRows::block_for_cell() {
  if (!aBlock_.empty() && aBlock_.back().aCell.size() < aBlock_.back().aCell.capacity()) {
    return aBlock_.back();
  }
  Block block;
  size_t nMoved = 0;
  size_t nCapacity = kFirstBlockCells;
  if (!aBlock_.empty()) {
    const Block& last = aBlock_.back();
    nMoved = last.aCell.size() - iRowFirst_;
    nCapacity = std::max(nCapacity, std::min(kBlockCells, 2 * last.aCell.capacity()));
  }
  nCapacity = std::max(nCapacity, 2 * (nMoved + 1));
  block.aCell.reserve(nCapacity);
  block.aKind.reserve(nCapacity);
  if (nMoved > 0) {
    Block& last = aBlock_.back();
    const auto iFrom = static_cast<ptrdiff_t>(iRowFirst_);
    block.aCell.assign(last.aCell.begin() + iFrom, last.aCell.end());
    block.aKind.assign(last.aKind.begin() + iFrom, last.aKind.end());
    last.aCell.resize(iRowFirst_);
    last.aKind.resize(iRowFirst_);
  }
  // The moved partial row now starts the new block.
  iRowFirst_ = 0;
  aBlock_.push_back(std::move(block));
  return aBlock_.back();
}

void TableRows::add_cell(uint64_t bits, CellKind kind) {
  Block& block = block_for_cell();
  block.aCell.push_back(bits);
  block.aKind.push_back(kind);
}

void TableRows::end_row() {
  // A first row with no cells still needs a block to index.
  if (aBlock_.empty()) block_for_cell();
  const Block& block = aBlock_.back();
  // Records the block, first cell and count; the next row begins at the current end.
  aRow_.push_back({static_cast<uint32_t>(aBlock_.size() - 1), static_cast<uint32_t>(iRowFirst_),
                   static_cast<uint32_t>(block.aCell.size() - iRowFirst_)});
  iRowFirst_ = block.aCell.size();
}

// Appends the length prefix and the bytes to the one growing string and returns the prefix's
// offset as the cell's bits.
uint64_t TableRows::text_bits(std::string_view zText) {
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

void TableRows::add_int(int32_t value) {
  // Going through `uint32_t` keeps a negative value such as -1 from filling the upper 32 bits; it
  // is stored as 0xFFFFFFFF.
  add_cell(static_cast<uint32_t>(value), CellKind::kInt);
}

void TableRows::add_double(double value) {
  // The raw bit pattern keeps NaN payloads, so missing-value codes survive.
  add_cell(std::bit_cast<uint64_t>(value), CellKind::kDouble);
}

void TableRows::add_text(std::string_view zText) {
  add_cell(text_bits(zText), CellKind::kChar);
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

// Replaces both the bits and the kind, so a cell may change kind. A new text is appended to the
// string rather than written over the old one.
void TableRows::set(size_t iRow, size_t iCol, const Cell& cell) {
  const RowPlace place = aRow_.at(iRow);
  if (iCol >= place.nCell) throw std::out_of_range("table row: no cell " + std::to_string(iCol));
  Block& block = aBlock_[place.iBlock];
  const size_t iCell = place.iFirst + iCol;
  if (const auto* pInt = std::get_if<int32_t>(&cell)) {
    block.aCell[iCell] = static_cast<uint32_t>(*pInt);
    block.aKind[iCell] = CellKind::kInt;
  } else if (const auto* pDouble = std::get_if<double>(&cell)) {
    block.aCell[iCell] = std::bit_cast<uint64_t>(*pDouble);
    block.aKind[iCell] = CellKind::kDouble;
  } else {
    block.aCell[iCell] = text_bits(std::get<std::string>(cell));
    block.aKind[iCell] = CellKind::kChar;
  }
}

}  // namespace rt::output
