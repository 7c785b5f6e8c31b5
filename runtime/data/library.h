#pragma once
// The data library's C++ interface for the runtime itself (the parse engine, set-up): open a data
// set for input, list its variables, create an output data set, give an input its BY variables,
// and find the session's last data set written. Handles belong to the running step: the step's
// end closes them (outputs are renamed into place only when the step succeeded). Every function
// needs a running step (rt::current_session().step()).
//
// Names: a library reference (libref) and a member are plain names (a letter or "_", then
// letters, digits and "_", at most 32), compared without case, so no program text can name a
// file outside a library. The empty libref and "USER" name the user library (--user), "WORK" the
// run's work folder, any other libref a library given by LIBNAME or --lib. Member M of a library
// is the file m.csv in its folder, with m.meta.json when present.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/message_names.h"
#include "host/types.h"
#include "runtime/report/report.h"

namespace rt::data {

// A data set name as shown in messages: "LIB.MEMBER", upper case; a data set given by a file
// path has no libref and shows as the path in single quotes.
struct DataSetName {
  std::string zLibref;  // upper case; "USER" for the user library; empty for a file path
  std::string zMember;  // upper case; the path as written for a file path
  std::string text() const {
    return zLibref.empty() ? "'" + zMember + "'" : zLibref + "." + zMember;
  }
};

// A handle of the running step, or an error text ready for an ERROR line (naming the data set,
// and for unreadable data the line and column); handle 0 then. Message 212/1 logs such a text:
// session.log_message(msg::data::kSet, msg::data::kMessage,
// {host::MsgArg::text(result.zError.c_str())}).
struct OpenResult {
  host::Handle handle = 0;
  std::string zError;
  explicit operator bool() const { return handle != 0; }
};

// Opens libref.member for input: reads the whole data set (CSV and metadata). zType, the TYPE=
// data set option, gives the data set's type over its metadata's (empty: the metadata's). Errors:
// a name that is not plain, an unassigned libref, a missing file, data that cannot be read, a
// TYPE= longer than 8.
OpenResult open_input(std::string_view zLibref, std::string_view zMember,
                      std::string_view zType = {});

// Opens the data set a program names by a quoted file path, as written (relative to the
// current folder): a file "....csv", with its metadata file "....meta.json" when present; as
// open_input otherwise.
OpenResult open_input_file(std::string_view zPath, std::string_view zType = {});

// Data set options of an output data set.
struct OutputOptions {
  std::string zType;   // TYPE=, at most 8 characters; empty: none
  std::string zLabel;  // LABEL=; empty: none
};
// Creates libref.member for output. Its variables are defined through the put services
// (xvputi ...); it replaces the old data set only when the step ends successfully. Errors: a
// name that is not plain, an unassigned libref, a folder that does not exist, a TYPE= longer
// than 8.
OpenResult create_output(std::string_view zLibref, std::string_view zMember,
                         const OutputOptions& options = {});

// Creates the data set of a quoted file path ("....csv"); as create_output otherwise.
OpenResult create_output_file(std::string_view zPath, const OutputOptions& options = {});

// One variable of a data set, in data set order.
struct VariableInfo {
  std::string zName;  // as written
  bool bCharacter = false;
  int nLength = 8;
  std::string zLabel;
  std::string zFormat;    // as written ("BEST12.", "8.2"); empty: none
  std::string zInformat;  // empty: none
};
// The variables of an input or output data set; empty for a handle that is not open.
std::vector<VariableInfo> list_variables(host::Handle dataSet);

// The folder of library `zLibref` ("WORK", "USER" or an assigned libref), or false with an
// error text; the name must be plain.
bool library_folder_of(std::string_view zLibref, std::string& zFolder, std::string& zError);

// The name of an open data set; nullopt for a handle that is not open.
std::optional<DataSetName> data_set_name(host::Handle dataSet);

struct Table;
// The observations of a data set open for input (all of them, whatever its BY groups), read
// whole into memory on the first call (for small data sets, such as annotations); null for a
// handle that is not an open input, or after logging the ERROR of a file that cannot be read
// back (the step fails). Owned by the running step.
const Table* input_table(host::Handle dataSet);

// One BY variable as the BY statement gives it.
struct ByVariable {
  std::string zName;
  bool bDescending = false;
};
// Gives an input data set its BY variables (before its first BY group is asked for). Empty
// text when accepted; else an error text naming the variable that the data set lacks or that is
// named twice.
std::string set_by(host::Handle dataSet, std::span<const ByVariable> aBy, bool bNotSorted);

// The BY values of the group of input dataSet that xbynext made current, as its BY line shows them,
// without beginning the group in the report and the log as xbyline does (a group's output kept
// in a hold begins it at its release); empty without BY variables; nullopt when the handle names
// no input or no group is current.
std::optional<std::vector<output::ByValue>> current_by_values(host::Handle dataSet);

// The last data set an earlier step of the session wrote (also the macro variable SYSLAST:
// "LIB.MEMBER", or a file path in single quotes); nullopt when none has been written. The
// default input data set of a step: open it with open_input, or open_input_file when it has no
// libref.
std::optional<DataSetName> last_data_set();

}  // namespace rt::data
