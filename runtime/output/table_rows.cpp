// The rows of a displayed table in three blocks. Defines what runtime/output/table_rows.h declares.
#include "runtime/output/table_rows.h"

#include <bit>
#include <cmath>
#include <stdexcept>

namespace rt::output {

int32_t TableRows::Row::integer(size_t iCol) const {
  if (kind(iCol) != CellKind::kInt) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(p_->aCell_[iFirst_ + iCol]));
}

double TableRows::Row::number(size_t iCol) const {
  switch (kind(iCol)) {
    case CellKind::kInt:
      return integer(iCol);
    case CellKind::kDouble:
      return std::bit_cast<double>(p_->aCell_[iFirst_ + iCol]);
    case CellKind::kChar:
      break;
  }
  return NAN;
}

std::string_view TableRows::Row::text(size_t iCol) const {
  if (kind(iCol) != CellKind::kChar) return {};
  const size_t iText = p_->aCell_[iFirst_ + iCol];
  const size_t iStart = iText == 0 ? 0 : p_->aTextEnd_[iText - 1];
  return std::string_view(p_->zText_).substr(iStart, p_->aTextEnd_[iText] - iStart);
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

void TableRows::add_int(int32_t value) {
  aCell_.push_back(static_cast<uint32_t>(value));
  aKind_.push_back(CellKind::kInt);
}

void TableRows::add_double(double value) {
  aCell_.push_back(std::bit_cast<uint64_t>(value));
  aKind_.push_back(CellKind::kDouble);
}

void TableRows::add_text(std::string_view zText) {
  aCell_.push_back(aTextEnd_.size());
  aKind_.push_back(CellKind::kChar);
  zText_ += zText;
  aTextEnd_.push_back(zText_.size());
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

void TableRows::set(size_t iRow, size_t iCol, const Cell& cell) {
  const Row row = at(iRow);
  if (iCol >= row.size()) throw std::out_of_range("table row: no cell " + std::to_string(iCol));
  const size_t iCell = row.iFirst_ + iCol;
  if (const auto* pInt = std::get_if<int32_t>(&cell)) {
    aCell_[iCell] = static_cast<uint32_t>(*pInt);
    aKind_[iCell] = CellKind::kInt;
  } else if (const auto* pDouble = std::get_if<double>(&cell)) {
    aCell_[iCell] = std::bit_cast<uint64_t>(*pDouble);
    aKind_[iCell] = CellKind::kDouble;
  } else {
    aCell_[iCell] = aTextEnd_.size();
    aKind_[iCell] = CellKind::kChar;
    zText_ += std::get<std::string>(cell);
    aTextEnd_.push_back(zText_.size());
  }
}

void TableRows::reserve(size_t nRow, size_t nCol, size_t nText, size_t nChar) {
  aCell_.reserve(aCell_.size() + nRow * nCol);
  aKind_.reserve(aKind_.size() + nRow * nCol);
  aRowEnd_.reserve(aRowEnd_.size() + nRow);
  aTextEnd_.reserve(aTextEnd_.size() + nText);
  zText_.reserve(zText_.size() + nChar);
}

}  // namespace rt::output
