#pragma once
// The output-delivery protocol between the module and the host's output manager: the 32-byte
// attribute record of every method call, its types, the attribute codes and method numbers in
// use, and the statuses the manager answers with. A host format; offsets pinned.

#include <cstddef>
#include <cstdint>

namespace host {

struct HostObject;

// One attribute of a method call; an array of them is the call's argument block. The host reads
// it and, for an output handle, writes the handle into `value`.
struct RpxAttribute {
  uint16_t code;      // 0: attribute code
  uint8_t type;       // 2: attribute type (RpxType)
  uint8_t unset[5];   // 3
  uint64_t value;     // 8: int32 in the low bytes (type 3), pointer or handle (5 double bits)
  uint64_t extra;     // 16: text length (type 20), count (27), int32 flag (13)
  const void* pText;  // 24: text (type 20) or array (type 27)
};
static_assert(sizeof(RpxAttribute) == 32);
static_assert(offsetof(RpxAttribute, type) == 2);
static_assert(offsetof(RpxAttribute, value) == 8);
static_assert(offsetof(RpxAttribute, extra) == 16);
static_assert(offsetof(RpxAttribute, pText) == 24);

// Attribute types.
namespace rpxtype {
inline constexpr uint8_t kInt = 3;           // int32 at 8
inline constexpr uint8_t kDouble = 5;        // double at 8
inline constexpr uint8_t kNames = 6;         // fixed-width names array at 8
inline constexpr uint8_t kPointer = 7;       // pointer at 8
inline constexpr uint8_t kDoubles = 11;      // array of doubles at 8
inline constexpr uint8_t kHandle = 12;       // object handle at 8, in or out
inline constexpr uint8_t kFlag = 13;         // int32 at 16
inline constexpr uint8_t kSlot = 17;         // address of a bound row slot at 8
inline constexpr uint8_t kLiteral = 20;      // length at 16, text at 24
inline constexpr uint8_t kHandleArray = 27;  // count at 16, handles at 24
inline constexpr uint8_t kText = 66;         // text value at 8 (rpxtxt, rpxmsg, rpxmsgs)
inline constexpr uint8_t kHandleOut = 67;    // address that receives a handle, at 8
}  // namespace rpxtype

// Attribute codes.
namespace rpxcode {
inline constexpr uint16_t kPositional = 0;
inline constexpr uint16_t kColumnKind = 103;  // 3 integer, 5 double, 6 character
inline constexpr uint16_t kStorage = 105;
inline constexpr uint16_t kPool = 118;  // the pool an object is made on (type 7)
inline constexpr uint16_t kName = 138;  // also the key of an associative array (164, 175)
inline constexpr uint16_t kClass = 143;
inline constexpr uint16_t kOutHandle = 144;
inline constexpr uint16_t kSubclass = 146;
inline constexpr uint16_t kMinusOne = 148;
inline constexpr uint16_t kIndex = 157;    // 1-based index into a list (175; type 3)
inline constexpr uint16_t kCount = 158;    // element count of a list (query; type 13)
inline constexpr uint16_t kElement = 159;  // element added (164) or found (175): type 7 or 12
inline constexpr uint16_t kCaption = 267;
inline constexpr uint16_t kColumnFormat = 272;
inline constexpr uint16_t kMatrixFlag278 = 278;
inline constexpr uint16_t kMatrixFlag280 = 280;
inline constexpr uint16_t kSlot = 285;
inline constexpr uint16_t kGroupFlag = 286;
inline constexpr uint16_t kDynamicValue = 287;
inline constexpr uint16_t kLength = 289;
inline constexpr uint16_t kLabel = 296;
inline constexpr uint16_t kEndRows = 300;
inline constexpr uint16_t kDynamicName = 311;
inline constexpr uint16_t kColumnStyle = 337;
inline constexpr uint16_t kGroupOrPath = 339;  // column group (338), template path (422, 388)
inline constexpr uint16_t kMatrixFlag366 = 366;
inline constexpr uint16_t kMatrixFlag371 = 371;
inline constexpr uint16_t kMessageSet = 383;
inline constexpr uint16_t kMatrixValues = 389;
inline constexpr uint16_t kRows = 390;
inline constexpr uint16_t kColumns = 391;
inline constexpr uint16_t kColumnNames = 399;
inline constexpr uint16_t kColumnNameWidth = 400;
inline constexpr uint16_t kColumnNameStride = 401;
inline constexpr uint16_t kRowNames = 409;
inline constexpr uint16_t kRowNameWidth = 410;
inline constexpr uint16_t kRowNameStride = 411;
inline constexpr uint16_t kTitleText = 577;
inline constexpr uint16_t kHiddenOut = 784;
inline constexpr uint16_t kGraphicsMode = 1334;
inline constexpr uint16_t kGraphTables = 2829;  // hidden tables of a graph (type 27)
inline constexpr uint16_t kHidden = 2640;
inline constexpr uint16_t kManagerFlag = 5595;
}  // namespace rpxcode

// Method numbers.
namespace rpxmethod {
inline constexpr int kAdd = 164;  // add an element to a collection
inline constexpr int kCreate = 147;
inline constexpr int kLookUp = 175;  // an element of a collection, by key or by 1-based index
inline constexpr int kEndRows = 299;
inline constexpr int kEndDeclaration = 298;
inline constexpr int kOpenGroup = 300;
inline constexpr int kSetDynamic = 316;
inline constexpr int kEmitRow = 329;
inline constexpr int kAddColumn = 338;
inline constexpr int kMatrix = 388;
inline constexpr int kOpenTable = 422;
inline constexpr int kCloseTable = 428;
inline constexpr int kStart = 439;
inline constexpr int kRenderGraph = 2826;
}  // namespace rpxmethod

// Codes of the direct class entries.
inline constexpr int kQueryCode = 2;
inline constexpr int kReleaseCode = 4;

// Column kinds (attribute 103).
inline constexpr int kColumnInt = 3;
inline constexpr int kColumnDouble = 5;
inline constexpr int kColumnChar = 6;

// Statuses of the output manager. The one tolerated status (bits 0x3FF800 equal to 0x1F800, low
// 11 bits 0x35) lets the caller go on; every other negative status ends the run.
inline constexpr int kRpxTolerated = static_cast<int>(0x8001F835);
inline constexpr int kRpxNullObject = static_cast<int>(0x8002F001);
inline constexpr int kRpxBadArguments = static_cast<int>(0x8002F002);
inline constexpr int kRpxUnknownTemplate = static_cast<int>(0x8002F003);
inline constexpr int kRpxBadState = static_cast<int>(0x8002F004);
inline constexpr int kRpxFailed = static_cast<int>(0x8002F005);

// Whether a status is the tolerated one.
inline bool rpx_tolerated(int status) {
  const auto bits = static_cast<uint32_t>(status);
  return (bits & 0x3FF800u) == 0x1F800u && (bits & 0x7FFu) == 0x35u;
}

}  // namespace host
