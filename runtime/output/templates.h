#pragma once
// The look of every displayed table, one definition per template path, all in templates.cpp:
// title, column headers and numeric formats, spanning headers over column groups, which leading
// columns head the rows, and whether the table is hidden (data for a graph). The module only
// names a template path; an unknown path is an error of the open, never a silent default.

#include <span>
#include <string_view>
#include <vector>

namespace rt::output {

// A column's look: header (empty: the column's label, else its name) and format ("BEST10.",
// "8.4", ...; empty: the template's default; "mark": an integer column not shown, whose
// non-zero values mark their rows; "level": a CLASS variable's level, numeric ones in the
// template's default format, blank on a row that involves no level of it). `zName` "*" matches
// every column of the group `zGroup`.
struct ColumnLook {
  const char* zName;
  const char* zHeader;
  const char* zFormat;
  const char* zGroup = "";
};

// A header spanning a column group (`zGroup`) or the run of columns from `zFirst` to `zLast`.
// A header starting with '$' is the value of the dynamic of that name.
struct SpanLook {
  const char* zHeader;
  const char* zGroup;
  const char* zFirst = "";
  const char* zLast = "";
};

struct TemplateLook {
  const char* zPath;
  const char* zTitle;
  const char* zDoubleFormat;  // format of double columns without their own
  int nRowHeading;            // leading columns repeated in every panel of a wide table
  std::vector<ColumnLook> aColumn;
  std::vector<SpanLook> aSpan;
  bool bHidden = false;
  bool bFootnote = false;  // shows "VTransforms" under the table when "printFoot" is set
  // With "printFoot" set and no "VTransforms" text: the note under a table whose rows are marked
  // by a "mark" column (an integer column shown as a "*" after the row's first text cell).
  const char* zMarkNote = "";
};

// The template of a path (letters compared without case); null when there is none.
const TemplateLook* find_template(std::string_view zPath);
// Every template, in definition order.
std::span<const TemplateLook> all_templates();

}  // namespace rt::output
