#pragma once
// The displayed tables of a session as the output manager hands them over when they close: per
// procedure step and BY group, each table with its template path, name, label, dynamics, typed
// columns and the rows snapshotted at each emit. The listing is written as each table closes; the
// HTML page and the JSON document are made from the whole report at the end of the program, so the
// report keeps every table only when one of them is made.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/report/table_rows.h"

namespace rt::output {

// One declared column: name, label (empty when none), group (empty when none), kind and, for a
// character column, its width.
struct Column {
  std::string zName;
  std::string zLabel;
  std::string zGroup;
  CellKind kind = CellKind::kDouble;
  int width = 0;
};

// A dynamic variable of a template: an integer or a text.
using Dynamic = std::variant<int32_t, std::string>;

// A BY variable and its shown value.
struct ByValue {
  std::string zName;
  std::string zValue;
};

// The BY line of a group: its variables as name=value, separated by blanks ("g=1 h=a"); empty
// without BY variables.
std::string by_line(const std::vector<ByValue>& aBy);

struct Table {
  std::string zPath;   // template path, as "anlt.vu.ModelInfo"
  std::string zName;   // data object name ("Corr" for the correlation matrix)
  std::string zLabel;  // data object label
  bool bHidden = false;
  int iStep = 0;   // index of the step in Report::steps()
  int iGroup = 0;  // BY group of the step, from 1; 0 without BY variables
  std::vector<ByValue> aBy;
  std::map<std::string, Dynamic> aDynamic;  // the object's and the open's dynamics
  std::vector<Column> aColumn;
  TableRows aRow;  // the rows emitted, in order
  // An integer dynamic (0 when absent or a text); a text dynamic (empty when absent).
  int32_t int_dynamic(const std::string& zName) const;
  std::string text_dynamic(const std::string& zName) const;
};

// One scaled axis of a graph: label, range, step and tick values (host/axis_scale.h).
struct GraphAxis {
  std::string zLabel;
  double min = 0;
  double max = 0;
  double step = 0;
  std::vector<double> aTick;
};

// A graph of the report: one the procedure asked for (method 2826) over hidden tables of its step,
// or one handed over by the device-graphics services (bDevice: only its title, file and drawing).
struct Graph {
  std::string zPath;   // graph template, as "Anlt.VU.Graphics.TracePlot"
  std::string zName;   // "TracePlot", "ACFPlot"
  std::string zLabel;  // the graph's label ("Trace Plot")
  std::string zTitle;  // the title drawn on it
  // The sentence shown under it in the HTML page: what the graph shows (the whole description for
  // a device graph), never the title again; empty when there is none.
  std::string zCaption;
  std::string zGroupName, zGroupLabel;  // its output group (the parameter), empty when none
  int iStep = 0;
  int iGroup = 0;
  std::vector<ByValue> aBy;
  std::vector<size_t> aTable;  // its hidden tables, indexes into Report::tables()
  std::string zSvg;            // the drawing
  std::string zPng;            // a device graph's drawing as PNG bytes (zSvg empty then)
  std::string zFile;           // the file written beside the listing; empty when none
  GraphAxis x, y;
  std::string zNote;                 // a note drawn on the graph, empty when none
  std::vector<std::string> aLegend;  // the legend's entries in line order; empty without one
  bool bDevice = false;              // drawn by the device-graphics services
  size_t nTablesBefore = 0;          // tables of the report when it was made: its place among them
};
// A procedure step as the report heads it, and how it ended.
struct StepHeading {
  int iLine = 0;
  std::string zProcedure = "VU";
  // Set by end_step: whether it ended, with a return code (0, 4, 112) or an exit code (bExitCode),
  // and the texts of its ERROR and WARNING lines in log order, without their prefixes.
  bool bEnded = false;
  bool bExitCode = false;
  int code = 0;
  std::vector<std::string> aError, aWarning;
};

class Report {
 public:
  // Whether the report keeps every table and graph to the end of the program, as the HTML page and
  // the JSON document are made from them (the default; the `vu` command keeps them only when one
  // of the documents is asked for). When not, a shown table is freed once the listing has it
  // (`release_shown`), a hidden table at the next BY group or step, and a graph is counted only.
  void set_keep_all(bool bKeepAll) { bKeepAll_ = bKeepAll; }
  bool keeps_all() const { return bKeepAll_; }

  // A new step begins (its tables follow); BY group state is reset.
  void begin_step(int iLine);
  // The step begun last ended with `code`, an exit code when bExitCode, else a return code, after
  // writing the ERROR and WARNING lines given.
  void end_step(int code, bool bExitCode, std::vector<std::string> aError,
                std::vector<std::string> aWarning);
  // The BY group of the running step now shown; its values head the group's tables.
  void begin_by_group(std::vector<ByValue> aBy);
  // The BY values of the group now shown; empty without BY variables.
  const std::vector<ByValue>& current_by() const { return aBy_; }
  // Adds a closed table, stamping it with the current step and BY group; returns it (valid until
  // the next change of the report).
  const Table& add(Table table);
  // Frees the table just added when it is a shown one and the report does not keep every table.
  void release_shown();

  const std::vector<StepHeading>& steps() const { return aStep_; }
  // The tables kept: every table added when the report keeps all, else those not freed yet.
  const std::vector<Table>& tables() const { return aTable_; }
  // The number of tables added so far, kept or freed.
  size_t table_count() const { return nTable_; }
  // Table i of table_count() in the order added; null when it has been freed or i is out of range.
  const Table* table(size_t i) const;
  bool empty() const { return nTable_ == 0 && nGraph_ == 0; }
  // The hidden tables of the current step named `zName` (the plots read their rows).
  std::vector<const Table*> hidden(const std::string& zName) const;
  // Adds a graph, stamping it with the current step, BY group and place; kept only when the report
  // keeps all.
  void add_graph(Graph graph);
  // The graphs kept (all of them when the report keeps all).
  const std::vector<Graph>& graphs() const { return aGraph_; }
  // The number of graphs added so far, kept or not.
  size_t graph_count() const { return nGraph_; }

 private:
  // Frees the tables kept for the BY group or step that ends, unless the report keeps all.
  void release_group();

  bool bKeepAll_ = true;
  std::vector<StepHeading> aStep_;
  std::vector<Table> aTable_;
  // Without keeping all: the place of each table of aTable_ among every table added (ascending).
  std::vector<size_t> aTableIndex_;
  size_t nTable_ = 0;
  std::vector<Graph> aGraph_;
  size_t nGraph_ = 0;
  int iGroup_ = 0;
  std::vector<ByValue> aBy_;
};

// The text of a missing value's code: "." or ".A" to ".Z", "._".
std::string missing_code(double value);

}  // namespace rt::output
