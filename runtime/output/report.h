#pragma once
// The displayed tables of a session as the output manager hands them over when they close: per
// procedure step and BY group, each table with its template path, name, label, dynamics, typed
// columns and the rows snapshotted at each emit. The listing is written as each table closes; the
// HTML page and the JSON document are made from the whole report at the end of the program.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rt::output {

enum class CellKind { kInt, kDouble, kChar };

// One declared column: name, label (empty when none), group (empty when none), kind and, for a
// character column, its width.
struct Column {
  std::string zName;
  std::string zLabel;
  std::string zGroup;
  CellKind kind = CellKind::kDouble;
  int width = 0;
};

// A cell: an integer, a double (missing values are the host's NaNs) or a text (trailing blanks
// removed).
using Cell = std::variant<int32_t, double, std::string>;

// A dynamic variable of a template: an integer or a text.
using Dynamic = std::variant<int32_t, std::string>;

// A BY variable and its shown value.
struct ByValue {
  std::string zName;
  std::string zValue;
};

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
  std::vector<std::vector<Cell>> aRow;
  // An integer dynamic (0 when absent or a text); a text dynamic (empty when absent).
  int32_t int_dynamic(const std::string& zName) const;
  std::string text_dynamic(const std::string& zName) const;
};

// One scaled axis of a graph: label, range, step and tick values (plots/scale.h).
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
  std::string zFile;           // the file written beside the listing; empty when none
  GraphAxis x, y;
  std::string zNote;                 // a note drawn on the graph, empty when none
  std::vector<std::string> aLegend;  // the legend's entries in line order; empty without one
  bool bDevice = false;              // drawn by the device-graphics services
  size_t nTablesBefore = 0;          // tables of the report when it was made: its place among them
};
// A procedure step as the report heads it.
struct StepHeading {
  int iLine = 0;
  std::string zProcedure = "VU";
};

class Report {
 public:
  // A new step begins (its tables follow); BY group state is reset.
  void begin_step(int iLine);
  // The BY group of the running step now shown; its values head the group's tables.
  void begin_by_group(std::vector<ByValue> aBy);
  // Adds a closed table, stamping it with the current step and BY group; returns it.
  const Table& add(Table table);

  const std::vector<StepHeading>& steps() const { return aStep_; }
  const std::vector<Table>& tables() const { return aTable_; }
  bool empty() const { return aTable_.empty() && aGraph_.empty(); }
  // The hidden tables of the current step named `zName` (the plots read their rows).
  std::vector<const Table*> hidden(const std::string& zName) const;
  // Adds a graph, stamping it with the current step, BY group and place; returns it.
  const Graph& add_graph(Graph graph);
  const std::vector<Graph>& graphs() const { return aGraph_; }

 private:
  std::vector<StepHeading> aStep_;
  std::vector<Table> aTable_;
  std::vector<Graph> aGraph_;
  int iGroup_ = 0;
  std::vector<ByValue> aBy_;
};

// The text of a missing value's code: "." or ".A" to ".Z", "._".
std::string missing_code(double value);

}  // namespace rt::output
