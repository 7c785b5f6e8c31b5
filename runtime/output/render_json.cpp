// The JSON renderer: raw values for scripts and for the end-to-end tests.

#include <cmath>

#include <nlohmann/json.hpp>

#include "runtime/output/render.h"

namespace rt::output {

namespace {

const char* kind_name(CellKind kind) {
  switch (kind) {
    case CellKind::kInt:
      return "int";
    case CellKind::kDouble:
      return "double";
    case CellKind::kChar:
      return "char";
  }
  return "double";
}

using nlohmann::json;

// A double as JSON writes it, a zero as 0 whatever its sign (so that one value has one text).
double json_number(double value) {
  return value == 0 ? 0.0 : value;
}

// BY values as an array of {name, value}.
json by_json(const std::vector<ByValue>& aBy) {
  json by = json::array();
  for (const ByValue& value : aBy) by.push_back({{"name", value.zName}, {"value", value.zValue}});
  return by;
}

// A table's dynamics as an object: integers as numbers, texts as strings.
json dynamics_json(const Table& table) {
  json dynamics = json::object();
  for (const auto& [zName, value] : table.aDynamic) {
    if (const auto* pInt = std::get_if<int32_t>(&value)) {
      dynamics[zName] = *pInt;
    } else {
      dynamics[zName] = std::get<std::string>(value);
    }
  }
  return dynamics;
}

// A table's columns: name, label, kind, and the width of a text column and the group when set.
json columns_json(const Table& table) {
  json columns = json::array();
  for (const Column& column : table.aColumn) {
    json c = {{"name", column.zName}, {"label", column.zLabel}, {"kind", kind_name(column.kind)}};
    if (column.kind == CellKind::kChar) c["width"] = column.width;
    if (!column.zGroup.empty()) c["group"] = column.zGroup;
    columns.push_back(c);
  }
  return columns;
}

// Sets t["rows"] to the raw cell values, row by row, and t["missing"] to where a number is not
// finite (null in its row) with its missing-value code, "+inf" or "-inf".
void rows_json(const Table& table, json& t) {
  json rows = json::array();
  json missing = json::array();
  for (size_t iRow = 0; iRow < table.aRow.size(); ++iRow) {
    json row = json::array();
    const TableRows::Row cells = table.aRow[iRow];
    for (size_t iCol = 0; iCol < cells.size(); ++iCol) {
      if (cells.kind(iCol) == CellKind::kInt) {
        row.push_back(cells.integer(iCol));
        continue;
      }
      if (cells.kind(iCol) == CellKind::kChar) {
        row.push_back(cells.text(iCol));
        continue;
      }
      const double value = cells.number(iCol);
      if (std::isfinite(value)) {
        row.push_back(json_number(value));
        continue;
      }
      row.push_back(nullptr);
      missing.push_back(
          {{"row", iRow},
           {"column", iCol},
           {"code", std::isnan(value) ? missing_code(value) : (value > 0 ? "+inf" : "-inf")}});
    }
    rows.push_back(row);
  }
  t["rows"] = rows;
  t["missing"] = missing;
}

// One table with its identity, place in the run, dynamics, columns and rows.
json table_json(const Table& table) {
  json t;
  t["path"] = table.zPath;
  t["name"] = table.zName;
  t["label"] = table.zLabel;
  t["hidden"] = table.bHidden;
  t["step"] = table.iStep;
  t["byGroup"] = table.iGroup;
  t["by"] = by_json(table.aBy);
  t["dynamics"] = dynamics_json(table);
  t["columns"] = columns_json(table);
  rows_json(table, t);
  return t;
}

// A graph axis: label, range, step and ticks.
json axis_json(const GraphAxis& axis) {
  json ticks = json::array();
  for (const double tick : axis.aTick) ticks.push_back(json_number(tick));
  return json{{"label", axis.zLabel},
              {"min", json_number(axis.min)},
              {"max", json_number(axis.max)},
              {"step", json_number(axis.step)},
              {"ticks", ticks}};
}

// One graph with its identity, place in the run, file, legend and axes.
json graph_json(const Graph& graph) {
  json g;
  g["path"] = graph.zPath;
  g["name"] = graph.zName;
  g["label"] = graph.zLabel;
  g["title"] = graph.zTitle;
  g["caption"] = graph.zCaption;
  g["group"] = graph.zGroupName;
  g["groupLabel"] = graph.zGroupLabel;
  g["step"] = graph.iStep;
  g["byGroup"] = graph.iGroup;
  g["by"] = by_json(graph.aBy);
  g["tables"] = graph.aTable;
  g["file"] = graph.zFile.empty() ? json(nullptr) : json(graph.zFile);
  g["note"] = graph.zNote;
  g["legend"] = graph.aLegend;
  g["x"] = axis_json(graph.x);
  g["y"] = axis_json(graph.y);
  return g;
}

}  // namespace

std::string render_json(const Report& report) {
  json document;
  document["steps"] = json::array();
  for (const StepHeading& step : report.steps()) {
    json entry = {{"procedure", step.zProcedure}, {"line", step.iLine}};
    if (step.bEnded) {
      // How the step ended, so that a pipeline can act on it without reading the log.
      entry["returnCode"] = step.bExitCode ? json(nullptr) : json(step.code);
      entry["exitCode"] = step.bExitCode ? json(step.code) : json(nullptr);
      entry["errors"] = step.aError;
      entry["warnings"] = step.aWarning;
    }
    document["steps"].push_back(entry);
  }
  json aTable = json::array();
  for (const Table& table : report.tables()) aTable.push_back(table_json(table));
  document["tables"] = aTable;
  json aGraph = json::array();
  for (const Graph& graph : report.graphs()) aGraph.push_back(graph_json(graph));
  document["graphs"] = aGraph;
  // Doubles are written with the shortest text that reads back to the same value.
  return document.dump(1) + "\n";
}

}  // namespace rt::output
