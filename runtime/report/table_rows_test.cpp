// The compact rows of a displayed table: what goes in comes out, across blocks, long texts, a
// replaced cell, a copy that goes on growing and blocks kept in a file.

#include "runtime/report/table_rows.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/base/number_text.h"

namespace rt::output {
namespace {

// Row iRow of a table of nCol columns: an integer, a text of iRow % 300 characters (lengths past
// 127 take a second length byte) and doubles.
std::vector<Cell> numbered_row(size_t iRow, size_t nCol) {
  std::vector<Cell> aCell = {static_cast<int32_t>(iRow) - 5,
                             std::string(iRow % 300, static_cast<char>('a' + iRow % 26))};
  for (size_t iCol = 2; iCol < nCol; ++iCol) aCell.emplace_back(iRow + iCol / 8.0);
  return aCell;
}

void expect_rows(const TableRows& rows, size_t nRow, size_t nCol) {
  ASSERT_EQ(rows.size(), nRow);
  for (size_t iRow = 0; iRow < nRow; ++iRow) {
    const std::vector<Cell> want = numbered_row(iRow, nCol);
    const TableRows::Row row = rows[iRow];
    ASSERT_EQ(row.size(), nCol) << iRow;
    for (size_t iCol = 0; iCol < nCol; ++iCol) ASSERT_EQ(row[iCol], want[iCol]) << iRow;
  }
}

TEST(TableRows, RowsComeBackAsAddedWhateverTheirWidthAndCount) {
  // Narrow rows filling many blocks, then huge-page blocks (past about 33,000 cells, 233,000
  // cells each: the 12,000 rows cross from one into the next); rows wider than a block (20,000
  // cells) that move into a block of their own while being built. The texts of every length
  // from 0 to 299 are held in their cells up to 8 bytes, apart beyond.
  struct Case {
    const char* zName;
    size_t nRow, nCol;
  };
  const Case kCases[] = {
      {"oneRow", 1, 3}, {"manyNarrow", 5000, 43}, {"hugeBlocks", 12000, 43}, {"wide", 7, 20000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    TableRows rows;
    for (size_t iRow = 0; iRow < c.nRow; ++iRow) rows.push_back(numbered_row(iRow, c.nCol));
    expect_rows(rows, c.nRow, c.nCol);
    size_t nSeen = 0;
    for (const TableRows::Row row : rows) nSeen += row.size() == c.nCol ? 1 : 0;
    EXPECT_EQ(nSeen, c.nRow);
  }
}

TEST(TableRows, TypedReadersAndCellsAgree) {
  TableRows rows;
  const double missingA = special_missing('A');
  rows.add_int(-7);
  rows.add_double(missingA);
  rows.add_text("  x ");
  rows.add_text("");
  rows.end_row();
  rows.end_row();  // an empty row
  const TableRows::Row row = rows.at(0);
  EXPECT_EQ(row.kind(0), CellKind::kInt);
  EXPECT_EQ(row.integer(0), -7);
  EXPECT_EQ(row.number(0), -7.0);
  // A NaN keeps its bits: missing value codes live in them.
  EXPECT_EQ(std::bit_cast<uint64_t>(row.number(1)), std::bit_cast<uint64_t>(missingA));
  EXPECT_EQ(row.integer(1), 0);
  EXPECT_EQ(row.text(2), "  x ");
  EXPECT_TRUE(std::isnan(row.number(2)));
  EXPECT_EQ(row.text(3), "");
  EXPECT_EQ(row.text(0), "");
  EXPECT_EQ(rows[1].size(), 0u);
  EXPECT_THROW(rows.at(2), std::out_of_range);
  EXPECT_THROW(row.at(4), std::out_of_range);
}

TEST(TableRows, SetReplacesOneCellAndACopyGrowsOnItsOwn) {
  TableRows rows{{int32_t{1}, std::string("a"), 2.0}, {int32_t{3}, std::string("b"), 4.0}};
  rows.set(0, 1, std::string(200, 'z'));
  rows.set(1, 0, 0.5);
  rows.set(1, 2, std::string("c"));
  EXPECT_EQ(rows[0].text(1), std::string(200, 'z'));
  EXPECT_EQ(rows[0][2], Cell(2.0));
  EXPECT_EQ(rows[1][0], Cell(0.5));
  EXPECT_EQ(rows[1].text(2), "c");
  EXPECT_EQ(rows[1].text(1), "b");
  EXPECT_THROW(rows.set(2, 0, 1.0), std::out_of_range);
  EXPECT_THROW(rows.set(0, 3, 1.0), std::out_of_range);

  TableRows copy = rows;
  for (size_t iRow = 0; iRow < 100; ++iRow) copy.push_back(numbered_row(iRow, 3));
  EXPECT_EQ(rows.size(), 2u);
  ASSERT_EQ(copy.size(), 102u);
  EXPECT_EQ(copy[0].text(1), std::string(200, 'z'));
  EXPECT_EQ(copy[101][1], numbered_row(99, 3)[1]);
}

// A policy that grants the first nGrant blocks, counting what it grants and gets back, and puts
// the others in an unnamed file (or in none, with bNoFile).
struct CountingPolicy {
  size_t nGrant = 0;
  bool bNoFile = false;
  size_t nAsked = 0, nGranted = 0, nGivenBack = 0;
  TableRows::SpillPolicy policy() {
    TableRows::SpillPolicy p;
    p.keep = [this](size_t nBytes) {
      if (nAsked++ >= nGrant) return false;
      nGranted += nBytes;
      return true;
    };
    p.give_back = [this](size_t nBytes) { nGivenBack += nBytes; };
    p.open_file = [this]() -> int {
      if (bNoFile) return -1;
      std::string zPath = (std::filesystem::temp_directory_path() / "rows.XXXXXX").string();
      const int fd = ::mkstemp(zPath.data());
      if (fd >= 0) ::unlink(zPath.c_str());
      return fd;
    };
    return p;
  }
};

// Rows kept in a file past what the policy grants come back as added, in order and out of order
// (a block read back replaces the one read before), through a copy (which holds them all in
// memory) and after a cell of a block in the file is replaced; the bytes granted are given back
// when the rows go. 20,000 rows of 43 cells (an integer, a short text, doubles) fill about four
// blocks of huge-page size: granting none puts all but the one being filled in the file (the
// small blocks before the first huge one stay in memory), granting one keeps that one; without a
// file every block stays in memory.
TEST(TableRows, RowsKeptInAFileComeBackAsAdded) {
  constexpr size_t kRows = 20000, kCols = 43;
  const auto add_row = [](TableRows& rows, size_t iRow) {
    rows.add_int(static_cast<int32_t>(iRow));
    rows.add_text(std::string(1 + iRow % 8, static_cast<char>('a' + iRow % 26)));
    for (size_t iCol = 2; iCol < kCols; ++iCol) rows.add_double(iRow + iCol / 8.0);
    rows.end_row();
  };
  // Whether row iRow reads as added (0.25 in the cell a test replaced).
  const auto row_is = [](const TableRows::Row& row, size_t iRow, double replaced = -1) {
    bool bSame = row.size() == kCols && row.integer(0) == static_cast<int32_t>(iRow) &&
                 row.text(1) == std::string(1 + iRow % 8, static_cast<char>('a' + iRow % 26));
    for (size_t iCol = 2; iCol < kCols; ++iCol) {
      const double want = iCol == 2 && replaced >= 0 ? replaced : iRow + iCol / 8.0;
      bSame = bSame && row.number(iCol) == want;
    }
    return bSame;
  };
  struct Case {
    const char* zName;
    size_t nGrant;
    bool bNoFile;
    bool bWantSpilled;
  };
  const Case kCases[] = {{"noneGranted", 0, false, true},
                         {"oneGranted", 1, false, true},
                         {"allGranted", 100, false, false},
                         {"noFile", 0, true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    CountingPolicy counting{c.nGrant, c.bNoFile};
    {
      TableRows rows;
      rows.spill(counting.policy());
      for (size_t iRow = 0; iRow < kRows; ++iRow) add_row(rows, iRow);
      EXPECT_EQ(rows.spilled(), c.bWantSpilled);
      ASSERT_EQ(rows.size(), kRows);
      for (size_t iRow = 0; iRow < kRows; ++iRow) ASSERT_TRUE(row_is(rows[iRow], iRow)) << iRow;
      // Back and forth between blocks: the last row, the first, one in the middle.
      for (const size_t iRow : {kRows - 1, size_t{0}, kRows / 2, size_t{7}, kRows - 2}) {
        ASSERT_TRUE(row_is(rows[iRow], iRow)) << iRow;
      }
      const TableRows copy = rows;
      EXPECT_FALSE(copy.spilled());
      ASSERT_EQ(copy.size(), kRows);
      for (size_t iRow = 0; iRow < kRows; ++iRow) ASSERT_TRUE(row_is(copy[iRow], iRow)) << iRow;
      rows.set(kRows / 4, 2, 0.25);
      EXPECT_TRUE(row_is(rows[kRows / 4], kRows / 4, 0.25));
      EXPECT_TRUE(row_is(rows[kRows - 1], kRows - 1));
      EXPECT_TRUE(row_is(rows[kRows / 4 + 1], kRows / 4 + 1));
      EXPECT_TRUE(row_is(rows[kRows / 4], kRows / 4, 0.25));
      EXPECT_EQ(counting.nGranted, std::min(c.nGrant, counting.nAsked) * rt::kHugePage);
      EXPECT_EQ(counting.nGivenBack, 0u);
    }
    EXPECT_GE(counting.nAsked, 3u);
    EXPECT_EQ(counting.nGivenBack, counting.nGranted);
  }
}

}  // namespace
}  // namespace rt::output
