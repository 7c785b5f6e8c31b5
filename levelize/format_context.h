#pragma once
// Private to the levelization: the format contexts of the threaded level pass. Each worker gets
// a format area with one kernel format object per class variable, so it can turn raw class
// values into the texts the host's own formatted reads give, on its own thread.
//
// format_context.cpp: `zhbnfmt`, `HJFormatToHBN`, `zhbnftrm`. The kernel "hjefmt" format objects
// (one per worker and class variable) are each left by the host's `xfrfilet` in the variable's host
// record: the data set's record from `xvname`, or the model's own without a data set. `zhbnftrm`
// releases them, undoes each record's threaded format with `xfrdel` and `xffile` 70 and clears its
// links. The widths follow the one rule `settled_width` that the level pass uses; a converted
// number text never runs past its width.

#include <cstdint>

#include "host/kernel_handle.h"
#include "levelize/levelize.h"

namespace levelize {

struct FormatCtx;

// One worker's slot of the contexts. The worker stores a raw value (rawNumeric, or rawText with
// nRawText bytes) and calls HJFormatToHBN; pOutText then holds nOutText bytes of formatted text.
struct FormatArea {
  char* pOutText;     // the formatted text (largest formatted width bytes of room)
  int32_t nOutText;   // its length: the variable's formatted width, 0 after a failure
  double rawNumeric;  // in: a numeric variable's raw value
  char* pRawText;     // in: a character variable's raw bytes (largest storage length of room)
  int32_t nRawText;
  char* pWide;                       // 4-byte output of a format (largest formatted width chars)
  host::KernelFormat** aFormat;      // per class variable
  host::KernelConverter* pToOutput;  // 4-byte text to the session encoding, made on first need
  FormatCtx* pCtx;
};

// The contexts of one threaded pass, all in the kernel pool "Format pool".
struct FormatCtx {
  char aEncoding[8];  // the session encoding (kernel option "HJNLS.HBN_SESSION_CEI")
  int32_t nWorker;
  int32_t nVar;
  int32_t maxWidth;    // largest formatted width
  int32_t maxStorage;  // largest raw length
  int32_t* aType;      // per variable: 1 numeric, 2 character
  int32_t* aWidth;     // formatted width (the levelization's one width rule, settled_width)
  int32_t* aFormatWidth;
  int32_t* aFormatDecimals;
  int32_t* aVarNumber;
  // Per variable: the host record whose threaded-format links xfrfilet set (the data set's
  // record of the variable, or the model's own when the levelization reads no data set).
  host::HostVariableRecord** apRecord;
  host::Handle dataSet;
  host::KernelPool* pPool;
  const host::KernelFormatExtension* pFormatExt;  // "hjefmt"
  const host::KernelTextServices* pText;
  FormatArea* aArea;                          // per worker
  host::KernelFormatContext* pFormatContext;  // made with the host's text handle
  void* pTextHandle;                          // wztxgrlh
};

// zhbnfmt statuses.
inline constexpr int kFormatMade = 0;
inline constexpr int kFormatNoResource = 1;
inline constexpr int kFormatBadArgument = 2;
inline constexpr int kFormatNoEncoding = 3;

// Makes the contexts for nWorker workers and the nVar class variables aVar (their descriptors
// give type, length and format; their widths are settled as the level pass settles them).
// *pStatus := kFormat*; on any status but kFormatMade nothing is left behind and null returned.
FormatCtx* zhbnfmt(host::Handle dataSet, const LevVariable* aVar, int nVar, int nWorker,
                   int* pStatus);
// Formats the raw value in `area` for class variable iVar: 0 done; 1 no context or no converter;
// 2 iVar outside 0..nVar - 1 (the output untouched); 3 the format produced no text; 4 the text
// could not be converted to the session encoding (output length 0). Numbers are right-aligned in
// the formatted width; a converted text never runs past the room left after the leading blanks.
int HJFormatToHBN(FormatArea* pArea, int iVar);
// Releases the contexts and clears *ppCtx; nothing when it is null.
void zhbnftrm(FormatCtx** ppCtx);

}  // namespace levelize
