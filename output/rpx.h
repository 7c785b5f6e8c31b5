#pragma once
// The module's side of the output-delivery protocol: attribute records, method calls through
// `wobmth` whose failures go to `zrpxexit`, the steps of declaring a data object with columns
// bound to `RowBuffer` slots, and of writing a table (open, rows, end, close). Every routine of
// subsystem 4 (and the MNAR tables and plots) declares and writes its tables through these.
//
// A failing method call exits with code 120 after the status text, except for the tolerated status.
// The columns are bound to `RowBuffer` slots of the `RunState` (`rs.out.rowBuffer`); a table is
// opened with its template path. Set-up calls `make_output_manager` (`xobinit`, the manager, method
// 439) and `query_graphics_mode` (attribute 1334). RunState fields: reads `out.rowBuffer` widths
// and the table handles `out.rpx*`; writes `out.rpxContext`, `out.rpxOutput`, `out.rpxTable` and
// the handles of the objects it declares. Host services: `xobinit`, `rpxtxt`, `rpxmsg`, `rpxmsgs`,
// `xprrlog` (through `zrpxexit`). Tests: `output_test` (the protocol against the runtime's
// manager).

#include <cstdint>
#include <span>

#include "host/rpx_protocol.h"
#include "record/run_state.h"

namespace output {

using host::RpxAttribute;
using record::HostObject;
using record::RunState;

// Attribute records by type: each returns the record of attribute `code` holding the value (a
// pointer is kept, not copied, and must live until the method call that reads it).
RpxAttribute int_attr(uint16_t code, int32_t value);                 // type 3
RpxAttribute flag_attr(uint16_t code, int32_t value);                // type 13
RpxAttribute literal_attr(uint16_t code, const char* pText, int n);  // type 20
RpxAttribute text_attr(uint16_t code, void* pTextValue);             // type 66
RpxAttribute handle_attr(uint16_t code, HostObject* pObject);        // type 12
RpxAttribute slot_attr(uint16_t code, const void* pSlot);            // type 17
RpxAttribute doubles_attr(uint16_t code, const double* aValue);      // type 11
RpxAttribute names_attr(uint16_t code, const char* aName);           // type 6

// Text values for text attributes: message n of a set, with arguments, a literal (its bytes up to
// n, trailing blanks kept), and a NUL-terminated literal. Each returns the host's text value
// (rpxmsg, rpxmsgs, rpxtxt).
void* message_text(int set, int number);
void* message_text(int set, int number, std::span<const host::MsgArg> args);
void* literal_text(const char* pText, int n);
void* literal_text(const char* zText);

// Calls `method` of the object with the attributes; a negative result goes to `zrpxexit`, which
// ends the run with exit code 120 unless it is the tolerated status. Returns the result.
int call(HostObject* pObject, int method, std::span<RpxAttribute> aAttr);
// The release entry of the object's class with code 4; a negative result goes to `zrpxexit`.
void release(HostObject* pObject);

// Set-up: initialises `rpxContext` (`xobinit`), creates the output manager `rpxOutput` on it and
// starts it (method 439, its first record zero-filled). Failures go to `zrpxexit`.
void make_output_manager(RunState& rs);
// The graphics mode the output manager answers for attribute 1334; a failed query goes to
// `zrpxexit`.
record::GraphicsMode query_graphics_mode(RunState& rs);

// Declaring a data object (method 147), its columns (338) and the end of its declaration (298).
// With `bRelease` an object already in `*ppObject` is released first. The label is message
// `labelMessage` of set 0.
void create_object(RunState& rs, HostObject** ppObject, const char* zName, int labelMessage,
                   bool bRelease);

// One column: name, label text (null: none), group (null: none).
struct ColumnSpec {
  const char* pName;
  int nName;
  void* pLabel = nullptr;
  const char* zGroup = nullptr;
};
// A character column of `width` characters bound to a field of `nField` characters; the width is
// clamped to the field (and to at least 1).
void add_char_column(HostObject* pObject, const ColumnSpec& spec, char* pField, int nField,
                     int width);
// A double column; `bConfidence` marks a confidence-limit column (272 = 8, 337 = 3).
void add_double_column(HostObject* pObject, const ColumnSpec& spec, double* pSlot,
                       bool bConfidence = false);
// An integer column.
void add_int_column(HostObject* pObject, const ColumnSpec& spec, int32_t* pSlot);
// Sets dynamic variables of the object (pairs of 311 and 287 records); failures go to
// `zrpxexit`.
void set_dynamics(HostObject* pObject, std::span<RpxAttribute> aPair);
// Ends the declaration of the object's columns (method 298); failures go to `zrpxexit`.
void end_declaration(HostObject* pObject);

// The transformation dynamics at open: none, "printFoot" only, or "printFoot" and "VTransforms".
enum class OpenDynamics { kNone, kPrintFoot, kPrintFootAndList };
// Opens the table of `pObject` from template `zPath` with the dynamics and keeps the handle in
// `rpxTable`; `printFoot` is the flag value.
void open_table(RunState& rs, HostObject* pObject, const char* zPath,
                OpenDynamics dynamics = OpenDynamics::kNone, int32_t printFoot = 0);
// Opens the table of `pObject` as open_table does, with the text value `pNote` shown under it
// ("printFoot" set and the note as the "VTransforms" text; the template must show footnotes).
void open_table_with_note(RunState& rs, HostObject* pObject, const char* zPath, void* pNote);
// Emits the current contents of the bound slots as one row.
void emit_row(HostObject* pObject);
// Ends the rows (299 with 300 = 1) and closes the open table (428).
void close_table(RunState& rs, HostObject* pObject);

// Text slots: blank-fill, and copy a text blank-padded into a field (cut at the field).
void blank(char* pField, int nField);
void put_text(char* pField, int nField, const char* pText, int nText);

// The de-standardised value shown for a mean: x * scale + location, exactly 0 within
// 1.110223024625157e-13 * scale of 0.
double shown_mean(double x, double scale, double location);
// The de-standardised value of covariance element (a, b), either order: c times the scale of the
// larger index, then times that of the smaller, so that (a, b) and (b, a) give the same double.
double shown_covariance(double c, std::span<const double> aScale, int32_t a, int32_t b);

}  // namespace output
