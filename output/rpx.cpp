// The module's side of the output-delivery protocol: attribute records, method calls through
// `wobmth` whose failures go to `zrpxexit`, the steps of declaring a data object with columns bound
// to `RowBuffer` slots, and of writing a table (open, rows, end, close). Defines what output/rpx.h
// declares.
#include "output/rpx.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/message_names.h"
#include "host/services.h"
#include "record/bridge.h"
#include "record/host_bridge.h"

namespace output {

using record::RunOutput;
namespace code = host::rpxcode;
namespace type = host::rpxtype;
namespace method = host::rpxmethod;

namespace {

// Starts from a value-initialised record, so every field the typed helpers below leave unset
// (value, extra, pText) goes to the host as zero. Each helper then fills only the field its type
// is read from.
RpxAttribute record(uint16_t iCode, uint8_t iType) {
  RpxAttribute a{};
  a.code = iCode;
  a.type = iType;
  return a;
}

// Pointer-valued attributes carry the address in the 64-bit value field. The host reads the
// pointee during the method call, so the object must still live then.
uint64_t address(const void* p) {
  return reinterpret_cast<uint64_t>(p);
}

}  // namespace

// The int32 passes through uint32_t, so it fills only the low 32 bits of value:
// int_attr(code::kMinusOne, -1) stores 4294967295, not a 64-bit -1.
RpxAttribute int_attr(uint16_t iCode, int32_t value) {
  RpxAttribute a = record(iCode, type::kInt);
  a.value = static_cast<uint32_t>(value);
  return a;
}
// Unlike int_attr, the flag goes into extra, the same field query_graphics_mode reads the host's
// answer back from.
RpxAttribute flag_attr(uint16_t iCode, int32_t value) {
  RpxAttribute a = record(iCode, type::kFlag);
  a.extra = static_cast<uint32_t>(value);
  return a;
}
// A negative length is sent as 0. The text is referred to, not copied, and need not be
// NUL-terminated.
RpxAttribute literal_attr(uint16_t iCode, const char* pText, int n) {
  RpxAttribute a = record(iCode, type::kLiteral);
  a.extra = static_cast<uint64_t>(std::max(n, 0));
  a.pText = pText;
  return a;
}
// The text value from message_text or literal_text goes by address, as do the handle, slot,
// doubles and names values of the helpers that follow.
RpxAttribute text_attr(uint16_t iCode, void* pTextValue) {
  RpxAttribute a = record(iCode, type::kText);
  a.value = address(pTextValue);
  return a;
}
RpxAttribute handle_attr(uint16_t iCode, HostObject* pObject) {
  RpxAttribute a = record(iCode, type::kHandle);
  a.value = address(pObject);
  return a;
}
RpxAttribute slot_attr(uint16_t iCode, const void* pSlot) {
  RpxAttribute a = record(iCode, type::kSlot);
  a.value = address(pSlot);
  return a;
}
RpxAttribute doubles_attr(uint16_t iCode, const double* aValue) {
  RpxAttribute a = record(iCode, type::kDoubles);
  a.value = address(aValue);
  return a;
}
RpxAttribute names_attr(uint16_t iCode, const char* aName) {
  RpxAttribute a = record(iCode, type::kNames);
  a.value = address(aName);
  return a;
}

void* message_text(int set, int number) {
  return host::rpxmsg(set, number);
}
// The span's size is narrowed to int for rpxmsgs; an empty span passes count 0.
void* message_text(int set, int number, std::span<const host::MsgArg> args) {
  return host::rpxmsgs(set, number, args.data(), static_cast<int>(args.size()));
}
void* literal_text(const char* pText, int n) {
  return host::rpxtxt(pText, n);
}
// The length comes from strlen, so the terminating NUL is not part of the text and zText must not
// be null.
void* literal_text(const char* zText) {
  return host::rpxtxt(zText, static_cast<int>(std::strlen(zText)));
}

// Every method goes through here. An empty span is sent as a null pointer with count 0, and the
// status is returned unchanged, so a negative status that zrpxexit lets through (the repeated
// column of the tolerated-status test) still reaches the caller.
int call(HostObject* pObject, int iMethod, std::span<RpxAttribute> aAttr) {
  const int status = record::wobmth(pObject, nullptr, iMethod, static_cast<int>(aAttr.size()),
                                    aAttr.empty() ? nullptr : aAttr.data());
  if (status < 0) record::zrpxexit(status);
  // A table or graph delivered: on a thread that holds its output, its place among the messages.
  if (status == 0 && (iMethod == method::kCloseTable || iMethod == method::kMatrix ||
                      iMethod == method::kRenderGraph)) {
    // Only a zero status of closing a table, a matrix or a graph marks output. Rows, declarations
    // and any other status leave no mark.
    record::mark_output();
  }
  return status;
}

// The class's release routine is called directly, not through call(), so a release never marks
// output. A null object or one without a class is not called and yields kRpxNullObject, which goes
// through the same negative check.
void release(HostObject* pObject) {
  const int status =
      pObject == nullptr || pObject->pClass == nullptr
          ? host::kRpxNullObject
          : pObject->pClass->release.routine(pObject, pObject->pClass->release.pContext,
                                             host::kReleaseCode, 0, nullptr);
  if (status < 0) record::zrpxexit(status);
}

// The context from xobinit is the object the manager is created on, so its status is checked
// before anything is sent to it.
void make_output_manager(RunState& rs) {
  RunOutput& out = rs.out;
  const int status = host::xobinit(&out.rpxContext, 0);
  if (status < 0) record::zrpxexit(status);
  // aCreate[2] is an out record: it goes with a null handle, and the create method writes the new
  // manager's handle into its value. The read two lines down takes it by index, so reordering
  // these records breaks that read.
  RpxAttribute aCreate[] = {literal_attr(code::kClass, "rpx", 3),
                            literal_attr(code::kSubclass, "manager", 7),
                            handle_attr(code::kOutHandle, nullptr),
                            int_attr(code::kMessageSet, 661), flag_attr(code::kManagerFlag, 1)};
  call(out.rpxContext, method::kCreate, aCreate);
  out.rpxOutput = reinterpret_cast<HostObject*>(aCreate[2].value);
  // The first record is the manager's own; it goes zero-filled.
  RpxAttribute aStart[] = {
      RpxAttribute{}, int_attr(code::kMinusOne, -1),
      text_attr(code::kTitleText, message_text(msg::labels::kSet, msg::labels::kVuProcedure))};
  // Later create_object and open_table calls send their methods to this rpxOutput, so set-up must
  // run before any object is declared.
  call(out.rpxOutput, method::kStart, aStart);
}

record::GraphicsMode query_graphics_mode(RunState& rs) {
  HostObject* pManager = rs.out.rpxOutput;
  RpxAttribute aQuery[] = {flag_attr(code::kGraphicsMode, 0)};
  // The query goes to the class's routine directly rather than through call(), so it marks no
  // output. A null manager, or one without a class, yields kRpxNullObject instead.
  const int status =
      pManager == nullptr || pManager->pClass == nullptr
          ? host::kRpxNullObject
          : pManager->pClass->query.routine(pManager, pManager->pClass->query.pContext,
                                            host::kQueryCode, 1, aQuery);
  if (status < 0) record::zrpxexit(status);
  // The host writes the mode into the record's extra; only its low 32 bits are taken before the
  // cast to GraphicsMode.
  return static_cast<record::GraphicsMode>(static_cast<int32_t>(aQuery[0].extra & 0xFFFFFFFFu));
}

void create_object(RunState& rs, HostObject** ppObject, const char* zName, int labelMessage,
                   bool bRelease) {
  // With bRelease an existing object is released before its handle is dropped. Without it the old
  // handle is simply overwritten and that object stays with the host.
  if (bRelease && *ppObject != nullptr) release(*ppObject);
  *ppObject = nullptr;
  RpxAttribute aCreate[] = {literal_attr(code::kClass, "rpx", 3),
                            literal_attr(code::kSubclass, "data", 4),
                            handle_attr(code::kOutHandle, nullptr),
                            int_attr(code::kMinusOne, -1),
                            text_attr(code::kName, literal_text(zName)),
                            text_attr(code::kLabel, message_text(msg::labels::kSet, labelMessage))};
  // As with the manager, aCreate[2] comes back holding the new data object's handle. The object
  // stays in declaration until end_declaration, and opening a table on it before then ends the
  // run.
  call(rs.out.rpxOutput, method::kCreate, aCreate);
  *ppObject = reinterpret_cast<HostObject*>(aCreate[2].value);
}

namespace {

// Records go in a fixed order: kind, name, optional label, slot address, length (character columns
// only), optional group, then the confidence format and style. The slot is bound by address, so
// each emit_row reads whatever it holds at that moment.
void add_column(HostObject* pObject, int kind, const ColumnSpec& spec, const void* pSlot, int width,
                bool bConfidence) {
  std::vector<RpxAttribute> aAttr = {int_attr(code::kColumnKind, kind),
                                     text_attr(code::kName, literal_text(spec.pName, spec.nName))};
  if (spec.pLabel != nullptr) aAttr.push_back(text_attr(code::kLabel, spec.pLabel));
  aAttr.push_back(slot_attr(code::kSlot, pSlot));
  // The host refuses a character column without a positive length; add_char_column's clamp keeps
  // this width at least 1.
  if (kind == host::kColumnChar) aAttr.push_back(int_attr(code::kLength, width));
  if (spec.zGroup != nullptr) {
    aAttr.push_back(text_attr(code::kGroupOrPath, literal_text(spec.zGroup)));
  }
  if (bConfidence) {
    aAttr.push_back(int_attr(code::kColumnFormat, 8));
    aAttr.push_back(int_attr(code::kColumnStyle, 3));
  }
  call(pObject, method::kAddColumn, aAttr);
}

}  // namespace

void add_char_column(HostObject* pObject, const ColumnSpec& spec, char* pField, int nField,
                     int width) {
  // Width 200 on a 32-byte field gives 32, and width 0 gives 1. nField must be at least 1, as
  // std::clamp needs its low bound not above its high one.
  add_column(pObject, host::kColumnChar, spec, pField, std::clamp(width, 1, nField), false);
}
void add_double_column(HostObject* pObject, const ColumnSpec& spec, double* pSlot,
                       bool bConfidence) {
  add_column(pObject, host::kColumnDouble, spec, pSlot, 0, bConfidence);
}
void add_int_column(HostObject* pObject, const ColumnSpec& spec, int32_t* pSlot) {
  add_column(pObject, host::kColumnInt, spec, pSlot, 0, false);
}

void set_dynamics(HostObject* pObject, std::span<RpxAttribute> aPair) {
  call(pObject, method::kSetDynamic, aPair);
}

void end_declaration(HostObject* pObject) {
  call(pObject, method::kEndDeclaration, {});
}

void open_table(RunState& rs, HostObject* pObject, const char* zPath, OpenDynamics dynamics,
                int32_t printFoot) {
  RunOutput& out = rs.out;
  // aAttr[0] is the out record for the new table's handle; aAttr[1] names the object whose columns
  // the table shows.
  std::vector<RpxAttribute> aAttr = {handle_attr(code::kPositional, nullptr),
                                     handle_attr(code::kPositional, pObject),
                                     text_attr(code::kGroupOrPath, literal_text(zPath))};
  if (dynamics != OpenDynamics::kNone) {
    aAttr.push_back(text_attr(code::kDynamicName, literal_text("printFoot")));
    aAttr.push_back(flag_attr(code::kDynamicValue, printFoot));
  }
  // The list text's length is clamped to 0 up to the size of transformListText. A negative length
  // therefore sends an empty text, and an overlong one stops at the buffer's end.
  if (dynamics == OpenDynamics::kPrintFootAndList) {
    aAttr.push_back(text_attr(code::kDynamicName, literal_text("VTransforms")));
    aAttr.push_back(
        text_attr(code::kDynamicValue,
                  literal_text(rs.opt.transformListText,
                               std::clamp(rs.opt.transformListLength, 0,
                                          static_cast<int32_t>(sizeof rs.opt.transformListText)))));
  }
  // rpxTable stays null while the open runs. It then takes what the method wrote into aAttr[0],
  // which is still null if nothing was written.
  out.rpxTable = nullptr;
  call(out.rpxOutput, method::kOpenTable, aAttr);
  out.rpxTable = reinterpret_cast<HostObject*>(aAttr[0].value);
}

// The same open with both dynamics always sent: printFoot fixed at 1, and pNote, already a host
// text value, sent as the VTransforms text.
void open_table_with_note(RunState& rs, HostObject* pObject, const char* zPath, void* pNote) {
  RunOutput& out = rs.out;
  RpxAttribute aAttr[] = {handle_attr(code::kPositional, nullptr),
                          handle_attr(code::kPositional, pObject),
                          text_attr(code::kGroupOrPath, literal_text(zPath)),
                          text_attr(code::kDynamicName, literal_text("printFoot")),
                          flag_attr(code::kDynamicValue, 1),
                          text_attr(code::kDynamicName, literal_text("VTransforms")),
                          text_attr(code::kDynamicValue, pNote)};
  out.rpxTable = nullptr;
  call(out.rpxOutput, method::kOpenTable, aAttr);
  out.rpxTable = reinterpret_cast<HostObject*>(aAttr[0].value);
}

void emit_row(HostObject* pObject) {
  call(pObject, method::kEmitRow, {});
}

// Rows are ended on the data object first, then the table is closed on the manager by the handle
// open_table kept. That close is what call() marks as delivered output, and rpxTable is then
// cleared so no later close reuses it.
void close_table(RunState& rs, HostObject* pObject) {
  RpxAttribute aEnd[] = {int_attr(code::kEndRows, 1)};
  call(pObject, method::kEndRows, aEnd);
  RpxAttribute aClose[] = {handle_attr(code::kPositional, rs.out.rpxTable)};
  call(rs.out.rpxOutput, method::kCloseTable, aClose);
  rs.out.rpxTable = nullptr;
}

void blank(char* pField, int nField) {
  if (nField > 0) std::memset(pField, ' ', static_cast<size_t>(nField));
}

// The whole field is blanked first, then min(nText, nField) bytes are copied with no NUL. "Ozone"
// into a 32-byte field gives Ozone and 27 blanks; a 40-byte text keeps its first 32 bytes.
void put_text(char* pField, int nField, const char* pText, int nText) {
  blank(pField, nField);
  const int nCopy = std::clamp(nText, 0, std::max(nField, 0));
  if (nCopy > 0) std::memcpy(pField, pText, static_cast<size_t>(nCopy));
}

// The zero band grows with scale. x = 1e-14, scale 2, location 0 gives 2e-14, inside 2.22e-13, so
// the result is 0. A NaN fails the comparison and comes back NaN.
double shown_mean(double x, double scale, double location) {
  const double value = x * scale + location;
  return std::abs(value) <= 1.110223024625157e-13 * scale ? 0.0 : value;
}

// Example: (0, 2) and (2, 0) both compute c * aScale[2] * aScale[0]. With the two roundings in one
// fixed order, both elements of a symmetric matrix print identically.
double shown_covariance(double c, std::span<const double> aScale, int32_t a, int32_t b) {
  return c * aScale[static_cast<size_t>(std::max(a, b))] *
         aScale[static_cast<size_t>(std::min(a, b))];
}

}  // namespace output
