#pragma once
// The rows of a displayed table without an allocation per row: every cell is 8 bytes (a double,
// an integer, a text of at most 8 bytes itself, or where a longer text starts) with its kind in a
// byte beside it, in blocks of many rows that are never moved once filled (a large table's blocks
// are 2 MB on huge pages), and the longer texts lie end to end in one string, each after its
// length. The output manager appends a row cell by cell as the procedure emits it; renderers and
// tests read rows through `Row` views.
//
// A table may keep its full blocks of huge-page size in a file instead (`spill`): a table whose
// rows the listing alone reads, past what the step's memory account grants. Each block past the
// first huge one asks the policy for its bytes; refused, the block before it, once full, is written
// to the file and its memory freed, so that such a table holds the blocks granted, the one being
// filled and one read back. A row of a block in the file is read back when asked for, into the
// rows' one block for it: its view is then valid until a row of another block in the file is
// read, so such rows are read by one thread at a time (the listing of a spilled table is made on
// one), in order mostly.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/base/large_memory.h"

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
    CellKind kind(size_t iCol) const {
      return pKind_[iCol] >= kStoredText ? CellKind::kChar : static_cast<CellKind>(pKind_[iCol]);
    }
    // An integer cell's value (0 for another kind).
    int32_t integer(size_t iCol) const {
      if (kind(iCol) != CellKind::kInt) return 0;
      return static_cast<int32_t>(static_cast<uint32_t>(pCell_[iCol]));
    }
    // A double cell's value, an integer cell's as a double; NaN for a text.
    double number(size_t iCol) const {
      switch (kind(iCol)) {
        case CellKind::kInt:
          return integer(iCol);
        case CellKind::kDouble:
          return std::bit_cast<double>(pCell_[iCol]);
        case CellKind::kChar:
          break;
      }
      return std::numeric_limits<double>::quiet_NaN();
    }
    // A text cell's characters (empty for a number); valid until the rows change.
    std::string_view text(size_t iCol) const {
      if (pKind_[iCol] >= kInlineText) {
        return std::string_view(reinterpret_cast<const char*>(pCell_ + iCol),
                                pKind_[iCol] - kInlineText);
      }
      return stored_text(iCol);
    }
    // A text of at most 8 bytes held in its cell: its bytes as one word (zeros after its end)
    // and its length; false for any other cell.
    bool short_text(size_t iCol, uint64_t& bits, size_t& nByte) const {
      if (pKind_[iCol] < kInlineText) return false;
      bits = pCell_[iCol];
      nByte = pKind_[iCol] - kInlineText;
      return true;
    }
    // The cell as a value (a copy: a cell is changed through TableRows::set).
    const Cell operator[](size_t iCol) const;
    // The same, std::out_of_range when iCol is not below size().
    const Cell at(size_t iCol) const;

   private:
    friend class TableRows;
    // A text cell's characters from the text string (empty for a number).
    std::string_view stored_text(size_t iCol) const;
    Row(const TableRows* p, const uint64_t* pCell, const uint8_t* pKind, size_t nCell)
        : p_(p), pCell_(pCell), pKind_(pKind), nCell_(nCell) {}
    const TableRows* p_;
    const uint64_t* pCell_;
    const uint8_t* pKind_;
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

  // Where full blocks may go instead of memory: `keep` is asked for the bytes of each new block
  // of huge-page size past the first (true: granted, and `give_back` gets them when the rows are
  // freed); `open_file` makes the file the refused ones go to when first needed (a descriptor open
  // for reading and writing, which the rows then own; -1 when it cannot be made: the blocks stay
  // in memory).
  struct SpillPolicy {
    std::function<bool(size_t nBytes)> keep;
    std::function<void(size_t nBytes)> give_back;
    std::function<int()> open_file;
  };

  TableRows() = default;
  TableRows(std::initializer_list<std::vector<Cell>> aRow);
  // A copy holds every row in memory.
  TableRows(const TableRows& other);
  TableRows& operator=(const TableRows& other);
  TableRows(TableRows&& other) noexcept;
  TableRows& operator=(TableRows&& other) noexcept;
  ~TableRows();

  // From now on, full blocks the policy refuses go to its file (see the top of this header).
  void spill(SpillPolicy policy) { pSpill_ = std::make_unique<SpillPolicy>(std::move(policy)); }
  // Whether any block lies in the file: its rows are then read by one thread at a time.
  bool spilled() const { return nSpilled_ > 0; }

  size_t size() const { return aRow_.size(); }
  bool empty() const { return aRow_.empty(); }
  Row operator[](size_t iRow) const {
    const RowPlace& place = aRow_[iRow];
    const Block& block =
        aBlock_[place.iBlock].spilled() ? read_back(place.iBlock) : aBlock_[place.iBlock];
    return Row(this, block.cells() + place.iFirst, block.kinds() + place.iFirst, place.nCell);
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
  void add_int(int32_t value) {
    add_cell(static_cast<uint32_t>(value), static_cast<uint8_t>(CellKind::kInt));
  }
  // A zero is kept as 0 whatever its sign: a cell's value has one text in every renderer.
  void add_double(double value) {
    add_cell(std::bit_cast<uint64_t>(value == 0 ? 0.0 : value),
             static_cast<uint8_t>(CellKind::kDouble));
  }
  void add_text(std::string_view zText) {
    const auto [bits, kind] = text_cell(zText);
    add_cell(bits, kind);
  }
  void add(const Cell& cell);
  void end_row();
  // Replaces cell iCol of row iRow (a replaced text's characters stay in the text block unused).
  void set(size_t iRow, size_t iCol, const Cell& cell);

 private:
  // The kind bytes beyond CellKind: a text held in its cell, of (kind - kInlineText) bytes, and a
  // text in zText_ (kStoredText).
  static constexpr uint8_t kStoredText = static_cast<uint8_t>(CellKind::kChar);
  static constexpr uint8_t kInlineText = kStoredText + 1;
  // Cells of whole rows: nCapacity cells, then their kinds, in one piece of storage made at the
  // block's making that never grows, so views of earlier rows stay valid while rows are added.
  struct Block {
    Block(size_t nCells, size_t nBytes) : storage(nBytes), nCapacity(nCells) {}
    Block(const Block& other);
    Block(Block&&) noexcept = default;
    Block& operator=(Block&&) noexcept = default;
    uint64_t* cells() const { return reinterpret_cast<uint64_t*>(storage.data()); }
    uint8_t* kinds() const {
      return reinterpret_cast<uint8_t*>(storage.data()) + nCapacity * sizeof(uint64_t);
    }
    // Whether its cells lie in the spill file (at iFileAt) rather than in storage.
    bool spilled() const { return iFileAt >= 0; }
    rt::LargeBytes storage;
    size_t nCapacity;
    size_t nCell = 0;
    int64_t iFileAt = -1;
    bool bGranted = false;  // its bytes were granted by the spill policy
  };
  struct RowPlace {
    uint32_t iBlock = 0;
    uint32_t iFirst = 0;  // its first cell in the block
    uint32_t nCell = 0;
  };
  // The block that takes the next cell: a new one when the last is full, with the cells of the
  // row being built moved into it so that a row never spans two blocks.
  Block& block_for_cell();
  void add_cell(uint64_t bits, uint8_t kind) {
    if (aBlock_.empty() || aBlock_.back().nCell == aBlock_.back().nCapacity) block_for_cell();
    Block& block = aBlock_.back();
    block.cells()[block.nCell] = bits;
    block.kinds()[block.nCell] = kind;
    ++block.nCell;
  }
  // A text's cell: its bytes and kind (a short text held in the cell, a longer one stored).
  std::pair<uint64_t, uint8_t> text_cell(std::string_view zText) {
    if (zText.size() > sizeof(uint64_t)) return {stored_text_cell(zText), kStoredText};
    uint64_t bits = 0;
    std::memcpy(&bits, zText.data(), zText.size());
    return {bits, static_cast<uint8_t>(kInlineText + zText.size())};
  }
  // Appends a text to zText_ after its length; returns where it starts.
  uint64_t stored_text_cell(std::string_view zText);
  // A new block of huge-page size was made after aBlock_[iFull], full: asks the policy for the new
  // one's bytes and writes the full one to the file when it is neither granted nor the first.
  void spill_full(size_t iFull);
  // Block iBlock, in the file, read into pReadBack_ (std::runtime_error when the read fails).
  const Block& read_back(size_t iBlock) const;
  // Block iBlock back in its own storage for good (a cell of it changes).
  Block& in_memory(size_t iBlock);
  // Gives back the bytes granted and closes the file.
  void drop_spill();

  std::vector<Block> aBlock_;
  std::vector<RowPlace> aRow_;
  size_t iRowFirst_ = 0;  // in the last block: the first cell of the row being built
  // Every text's length (7 bits a byte, the high bit set on all but the last) and characters.
  std::string zText_;
  std::unique_ptr<SpillPolicy> pSpill_;  // null: every block stays in memory
  int fdSpill_ = -1;                     // the spill file, made at the first block written
  int64_t nFileBytes_ = 0;               // its length
  size_t nSpilled_ = 0;                  // blocks in it
  size_t nGranted_ = 0;                  // bytes the policy granted
  // The block of the file read last and its index (-1: none).
  mutable std::unique_ptr<Block> pReadBack_;
  mutable int64_t iReadBack_ = -1;
};

}  // namespace rt::output
