#pragma once
// Records of the data library that cross the module boundary: the data set handle the module
// reads flags and cursors from, the request block of the observation services, the access
// descriptors of variable reads and writes, and the host's description of one variable. The
// module reads and writes these directly, so every offset is pinned.

#include <cstddef>
#include <cstdint>

#include "host/types.h"
#include "host/values.h"

namespace host {

struct KernelFormat;

struct DataRequest;
struct AccessDescriptor;

// A routine the host hands out inside a record: the module calls it directly.
using DataRoutine = int (*)(DataRequest* pRequest);
// An object whose first word is a routine (the reader and writer of a data set handle).
struct DataRoutineObject {
  DataRoutine routine;
};

// Flags of a data set handle.
inline constexpr uint32_t kDataSetByGroups = 0x01;   // observations come through xybyget
inline constexpr uint32_t kDataSetReportAll = 0x02;  // every read status goes to xofprc
inline constexpr uint32_t kDataSetOutput = 0x04;     // opened for output

// What a data set handle (host::Handle) points to.
struct DataSetRecord {
  uint32_t flags;                    // 0: kDataSet* bits
  int32_t status;                    // 4: status of the last read or append, 0 when good
  const DataRoutineObject* pReader;  // 8: reads the next observation of the BY group
  const DataRoutineObject* pWriter;  // 16: appends the row xyvput moved (output data sets)
  const void* pCurrent;              // 24: the current observation, null when none
  const void* pByRecord;             // 32: the observation xybyget left, null at a group's end
  int64_t nObsRead;                  // 40: observations read through the handle
  void* pHost;                       // 48: the runtime's own state
};
static_assert(offsetof(DataSetRecord, status) == 4);
static_assert(offsetof(DataSetRecord, pReader) == 8);
static_assert(offsetof(DataSetRecord, pWriter) == 16);
static_assert(offsetof(DataSetRecord, pCurrent) == 24);
static_assert(offsetof(DataSetRecord, pByRecord) == 32);
static_assert(offsetof(DataSetRecord, nObsRead) == 40);

// Request codes and flags of a DataRequest.
inline constexpr int32_t kRequestFirst = 1;   // position at the first observation
inline constexpr int32_t kRequestAppend = 4;  // append the current row
inline constexpr int32_t kRequestNext = 11;   // read the next observation
inline constexpr uint32_t kRequestReport = 0x40;

// Request block of the observation services. Callers pass a zeroed block of at least 112 bytes
// (224 for xopnt and xoget); the host reads and writes only the fields below.
struct DataRequest {
  Handle dataSet;       // 0: the data set handle
  int32_t code;         // 8: kRequest* code
  uint32_t flags;       // 12: kRequestReport ...
  const void* pRecord;  // 16: the observation read, null when none
  uint8_t reserved[112 - 24];
};
static_assert(sizeof(DataRequest) == 112);
static_assert(offsetof(DataRequest, code) == 8);
static_assert(offsetof(DataRequest, flags) == 12);
static_assert(offsetof(DataRequest, pRecord) == 16);

// A get or put descriptor (xvgeti, xvputi): a handle is the address of this record. A
// descriptor with its own routine is read or written through it instead of xyvget or xyvput;
// the host's descriptors have none.
using AccessRoutine = int (*)(AccessDescriptor* pDescriptor, void* pRecord);
struct AccessDescriptor {
  AccessRoutine ownRoutine;  // 0: null for the host's descriptors
  void* pHost;               // 8: the runtime's own state
};
static_assert(offsetof(AccessDescriptor, pHost) == 8);

// Kinds of a get descriptor field (xvgetd).
inline constexpr int kValueStored = 0;     // the value as stored
inline constexpr int kValueFormatted = 4;  // the formatted value in the field's width
inline constexpr int kValueRaw = 8;        // the raw value: 8 bytes, or the character length

// Variable types of a HostVariableRecord.
inline constexpr uint8_t kTypeNumeric = 1;
inline constexpr uint8_t kTypeCharacter = 2;

// The host's description of one variable (232 bytes): xvname hands out the host's record of an
// input variable, xvnamei initialises a blank one, xvputd defines an output variable from one.
// Texts are not NUL-terminated: each has its length beside it.
struct HostVariableRecord {
  int32_t varNumber;  // 0x00: 1-based number in its data set, 0 for a record made by xvnamei
  uint8_t reserved0[0x18 - 0x04];
  int16_t formatWidth;       // 0x18: 0 when the format has no width (or there is none)
  int16_t formatDecimals;    // 0x1A
  int16_t informatWidth;     // 0x1C
  int16_t informatDecimals;  // 0x1E
  uint8_t reserved1[0x38 - 0x20];
  int32_t length;       // 0x38: bytes: 8 for a number, the length of a character variable
  int32_t zero;         // 0x3C: set to 0 with the length
  int16_t nameLength;   // 0x40
  int16_t labelLength;  // 0x42: 0 when the variable has no label
  uint8_t type;         // 0x44: kTypeNumeric or kTypeCharacter
  uint8_t reserved2[0x48 - 0x45];
  int32_t storageLength;  // 0x48: bytes the host stores (the length)
  uint8_t reserved3[0x68 - 0x4C];
  const char* zName;   // 0x68
  const char* zLabel;  // 0x70
  uint8_t reserved4[0xA0 - 0x78];
  const char* zFormatName;     // 0xA0: "BEST", "F", "E", "$" ..., without width
  const char* zInformatName;   // 0xA8
  int16_t formatNameLength;    // 0xB0: 0 when the variable has no format
  int16_t informatNameLength;  // 0xB2
  uint8_t reserved5[0xB8 - 0xB4];
  // The host's links for formatting the variable on worker threads (xfrfilet, xfrdel): the
  // variable's threaded-format file and the format object xfrfilet made last; null when none.
  void* pThreadedFormatFile;      // 0xB8
  KernelFormat* pThreadedFormat;  // 0xC0
  uint8_t reserved6[232 - 0xC8];
};
static_assert(sizeof(HostVariableRecord) == 232);
static_assert(offsetof(HostVariableRecord, formatWidth) == 0x18);
static_assert(offsetof(HostVariableRecord, formatDecimals) == 0x1A);
static_assert(offsetof(HostVariableRecord, informatWidth) == 0x1C);
static_assert(offsetof(HostVariableRecord, informatDecimals) == 0x1E);
static_assert(offsetof(HostVariableRecord, length) == 0x38);
static_assert(offsetof(HostVariableRecord, zero) == 0x3C);
static_assert(offsetof(HostVariableRecord, nameLength) == 0x40);
static_assert(offsetof(HostVariableRecord, labelLength) == 0x42);
static_assert(offsetof(HostVariableRecord, type) == 0x44);
static_assert(offsetof(HostVariableRecord, storageLength) == 0x48);
static_assert(offsetof(HostVariableRecord, zName) == 0x68);
static_assert(offsetof(HostVariableRecord, zLabel) == 0x70);
static_assert(offsetof(HostVariableRecord, zFormatName) == 0xA0);
static_assert(offsetof(HostVariableRecord, zInformatName) == 0xA8);
static_assert(offsetof(HostVariableRecord, formatNameLength) == 0xB0);
static_assert(offsetof(HostVariableRecord, informatNameLength) == 0xB2);
static_assert(offsetof(HostVariableRecord, pThreadedFormatFile) == 0xB8);
static_assert(offsetof(HostVariableRecord, pThreadedFormat) == 0xC0);

// Storage bound to a put descriptor's fields, given for a block of rows (xyvputn): nRows images
// of the bound storage [pBound, pBound + nBytes), one every `stride` bytes from pRows, so that a
// field bound at address A takes row r's value from pRows + r * stride + (A - pBound).
struct BoundBlock {
  const void* pBound;  // 0: the storage as xvputd bound it
  int64_t nBytes;      // 8
  const void* pRows;   // 16: row 0's image
  int64_t stride;      // 24: bytes from one row's image to the next
};
static_assert(sizeof(BoundBlock) == 32);
static_assert(offsetof(BoundBlock, nBytes) == 8);
static_assert(offsetof(BoundBlock, pRows) == 16);
static_assert(offsetof(BoundBlock, stride) == 24);

// xvputi flags: kPutTwin makes a twin of the output's put descriptor, once its variables are
// ended: the xvputd and xvputcv calls that follow name the output's variables again, in their
// order, each binding storage of the twin's own; xvpute ends it (non-zero unless it bound them
// all), xvgett releases it. A BY group run in a copy of the run state writes its rows through
// twins bound to that copy.
inline constexpr int kPutTwin = 1;

// xyvputn statuses besides 0 (every row written).
inline constexpr int kBlockFailed = 2;     // the rows could not all be written: the set failed
inline constexpr int kBlockUndefined = 3;  // the put descriptor's variables are not ended
inline constexpr int kBlockRowByRow = 4;   // a field needs xyvput's row-by-row path
inline constexpr int kBlockRefused = 5;    // xyvhold: the account refused the held rows' memory

// xyvkeep modes: what the blocks of a sequence of rows do with the texts of their numbers.
inline constexpr int kTextsOff = 0;    // neither keep nor reuse them
inline constexpr int kTextsKeep = 1;   // keep them by place, and reuse those kept before
inline constexpr int kTextsReuse = 2;  // reuse those kept before, keep none

// The label record of xoinfo code 22: a length and 256 blank-padded characters.
struct LabelRecord {
  int16_t nLength;
  char aText[kLabelMax];
};
static_assert(offsetof(LabelRecord, aText) == 2);

// xoinfo codes.
inline constexpr int kInfoObservations = 3;  // int64: observation count (-1 when unknown)
inline constexpr int kInfoType = 13;         // 8 characters: the data set type, blank-padded
inline constexpr int kInfoSetType = 21;      // in: 8 characters: sets the type (output)
inline constexpr int kInfoSetLabel = 22;     // in: LabelRecord: sets the label (output)
inline constexpr int kInfoStatus = 23;       // int32: 1 when good, else a failure status
inline constexpr int kInfoName = 81;         // LabelRecord: "LIB.MEMBER"
inline constexpr int kInfoVariables = 95;    // int32: number of variables
inline constexpr int kInfoByGroups = 96;     // int64: BY groups of an input (1 without BY)
inline constexpr int kInfoNameLabel = 167;   // LabelRecord: "LIB.MEMBER" and the label

// The status word of xoinfo code 23: kStatusGood, or a failure with bit 31 set, which never
// equals 1 under the mask 0x803FFFFF.
inline constexpr int32_t kStatusGood = 1;
inline constexpr int32_t kStatusFailed = static_cast<int32_t>(0x80000001u);

}  // namespace host
