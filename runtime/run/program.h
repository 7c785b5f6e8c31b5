#pragma once
// Programs: global statements (OPTIONS, LIBNAME, %LET, %PUT, comments) and procedure steps
// (PROC VU ... RUN;). The program is split into statements, and the statements run in order:
// global statements at once, a step's statements are gathered and run as one step when RUN;,
// QUIT;, the next PROC or the end of the program closes it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/step.h"

namespace rt {

class Session;
struct SessionSettings;

// One statement of a program: its text without the ';', comments blanked out (newlines kept),
// where it starts, and where it ends in the source (just past its ';').
struct Statement {
  std::string zText;
  int iLine = 1;
  int iColumn = 1;
  size_t iBegin = 0;
  size_t iEnd = 0;
};

struct SplitResult {
  std::vector<Statement> aStatement;
  // Set when the source could not be split: catalogue number of set 1 and the line it names.
  int errorMessage = 0;
  int errorLine = 0;
};

// Splits a program into statements: quotes ('...', "..." with doubled quotes inside) and
// /* ... */ comments are respected; a statement that begins with '*' is a comment statement and
// is dropped.
SplitResult split_statements(std::string_view zSource);

// Replaces &name (optionally ended by '.') outside single quotes with the macro variable's value;
// unresolved references stay as written and are reported through `onUnresolved`.
std::string resolve_macros(const std::string& zText, const Session& session,
                           const std::function<void(const std::string&)>& onUnresolved);
// The same with the values of `lookup` (nullopt: undefined).
using MacroLookup = std::function<std::optional<std::string>(const std::string&)>;
std::string resolve_macros(const std::string& zText, const MacroLookup& lookup,
                           const std::function<void(const std::string&)>& onUnresolved);

// A file of a data set that a program names, and whether the program writes it or reads it.
struct KnownDataSetFile {
  std::string zPath;
  bool bWritten = false;  // an output's (OUT=, OUTEM=, OUTEST=, OUTITER=), else an input's
};

// The files of the data sets a program reads or writes that are known before it runs: the data
// sets of each step's DATA=, INEST=, INITIAL=INPUT=, PRIOR=INPUT= and MNAR PARMS()= options (read)
// and OUT=, OUTEM=, OUTEST= and OUTITER=, with or without its list (written), by a one-level name
// (settings.zUserLibrary), a two-level name (settings.aLibrary and the program's LIBNAME
// statements before it) or a quoted path, with the macro variables of aMacro and the program's
// %LET statements resolved; each data set's CSV file and metadata file, whether it exists or not.
// What cannot be placed before the run (a WORK member, an unknown libref or macro variable, the
// last data set written as a step's default input) is left out: the step's open checks those.
std::vector<KnownDataSetFile> known_data_set_files(
    std::string_view zSource, const SessionSettings& settings,
    const std::vector<std::pair<std::string, std::string>>& aMacro);

// The exit status of `vu` for a program run: 0 when every step ended with return code 0 or 4, 1
// when a step ended with 112, 2 when a step was ended by an exit code or the host, or the program
// had an error outside the steps; 3 in place of 0 when a WARNING was written while the system
// option STRICT was 1 (set when the program ends, after the documents are written).
struct ProgramOutcome {
  int status = 0;
  int nStep = 0;
  void add_step(const StepResult& result);
  void add_error() { status = std::max(status, 2); }
};

// Runs a program in the session. `runStep` runs one procedure step (text from the procedure
// keyword on, and its line); by default `run_step`.
using StepRunner = std::function<StepResult(Session&, const std::string&, int)>;
ProgramOutcome run_program(Session& session, std::string_view zSource,
                           const StepRunner& runStep = &run_step);

}  // namespace rt
