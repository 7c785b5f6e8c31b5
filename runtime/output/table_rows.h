#pragma once
// The rows of a displayed table in three blocks instead of one allocation per row: every cell is
// 8 bytes of row-major storage (a double, an integer, or the number of a text) with its kind in a
// byte beside it, and the texts lie end to end in one string. The output manager appends a row
// cell by cell as the procedure emits it; renderers and tests read rows through `Row` views.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rt::output {

enum class CellKind : uint8_t { kInt, kDouble, kChar };

// A cell: an integer, a double (missing values are the host's NaNs) or a text (trailing blanks
// removed).
using Cell = std::variant<int32_t, double, std::string>;

class TableRows {
 public:
  // Row iRow of the table: a view valid until the rows change.
  class Row {
   public:
    size_t size() const { return nCell_; }
    CellKind kind(size_t iCol) const { return p_->aKind_[iFirst_ + iCol]; }
    // An integer cell's value (0 for another kind).
    int32_t integer(size_t iCol) const;
    // A double cell's value, an integer cell's as a double; NaN for a text.
    double number(size_t iCol) const;
    // A text cell's characters (empty for a number); valid until the rows change.
    std::string_view text(size_t iCol) const;
    // The cell as a value (a copy: a cell is changed through TableRows::set).
    const Cell operator[](size_t iCol) const;
    // The same, std::out_of_range when iCol is not below size().
    const Cell at(size_t iCol) const;

   private:
    friend class TableRows;
    Row(const TableRows* p, size_t iFirst, size_t nCell) : p_(p), iFirst_(iFirst), nCell_(nCell) {}
    const TableRows* p_;
    size_t iFirst_;
    size_t nCell_;
  };

  class Iterator {
   public:
    Row operator*() const { return (*p_)[iRow_]; }
    Iterator& operator++() {
      ++iRow_;
      return *this;
    }
    bool operator==(const Iterator& other) const = default;

   private:
    friend class TableRows;
    Iterator(const TableRows* p, size_t iRow) : p_(p), iRow_(iRow) {}
    const TableRows* p_;
    size_t iRow_;
  };

  TableRows() = default;
  TableRows(std::initializer_list<std::vector<Cell>> aRow);

  size_t size() const { return aRowEnd_.size(); }
  bool empty() const { return aRowEnd_.empty(); }
  Row operator[](size_t iRow) const {
    const size_t iFirst = iRow == 0 ? 0 : aRowEnd_[iRow - 1];
    return Row(this, iFirst, aRowEnd_[iRow] - iFirst);
  }
  // The same, std::out_of_range when iRow is not below size().
  Row at(size_t iRow) const;
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  // Appends a whole row.
  void push_back(std::span<const Cell> aCell);
  void push_back(std::initializer_list<Cell> aCell) {
    push_back(std::span<const Cell>(aCell.begin(), aCell.size()));
  }
  // Appends one cell to the row being built; end_row() closes it (the cells added since the last
  // close form the next row).
  void add_int(int32_t value);
  void add_double(double value);
  void add_text(std::string_view zText);
  void add(const Cell& cell);
  void end_row() { aRowEnd_.push_back(aKind_.size()); }
  // Replaces cell iCol of row iRow (a replaced text's characters stay in the text block unused).
  void set(size_t iRow, size_t iCol, const Cell& cell);
  // Room for nRow more rows of nCol cells, nText of them texts of nChar characters in all.
  void reserve(size_t nRow, size_t nCol, size_t nText, size_t nChar);

 private:
  // A cell's 8 bytes: the double's bits, the integer, or the text's number in aTextEnd_.
  std::vector<uint64_t> aCell_;
  std::vector<CellKind> aKind_;
  std::vector<size_t> aRowEnd_;   // per row: one past its last cell in aCell_
  std::string zText_;             // every text's characters, in the order added
  std::vector<size_t> aTextEnd_;  // per text: one past its last character in zText_
};

}  // namespace rt::output
