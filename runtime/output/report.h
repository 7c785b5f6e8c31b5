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

// A graph handed over by the device-graphics services: its title, the catalog entry file it was
// written to and, for an SVG device, the document itself; placed after the tables added before
// it.
struct Graph {
  std::string zTitle;
  std::string zFile;
  std::string zSvg;
  bool bDevice = false;
  int iStep = 0;
  int iGroup = 0;
  std::vector<ByValue> aBy;
  size_t nTablesBefore = 0;  // tables of the report when the graph was added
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

  // Adds a graph, stamping it like a table; returns it.
  const Graph& add_graph(Graph graph);
  const std::vector<Graph>& graphs() const { return aGraph_; }

  const std::vector<StepHeading>& steps() const { return aStep_; }
  const std::vector<Table>& tables() const { return aTable_; }
  bool empty() const { return aTable_.empty(); }
  // The hidden tables of the current step named `zName` (the plots read their rows).
  std::vector<const Table*> hidden(const std::string& zName) const;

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
