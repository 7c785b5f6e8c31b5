// Format contexts of the threaded level pass: one kernel format object per worker and class
// variable (the "hjefmt" extension), text buffers and a lazily made converter to the session
// encoding per worker. Made by zlevrinit after the workers exist, released by CleanupLThreads.

#include "levelize/format_context.h"

#include <algorithm>
#include <cstring>

#include "host/anchor.h"
#include "host/data.h"
#include "host/services.h"
#include "levelize/level_threads.h"
#include "levelize/support.h"

namespace levelize {

namespace {

template <typename T>
T* kernel_array(host::KernelPool* pPool, int64_t n) {
  if (n < 1) n = 1;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): T may be a pointer; its size is the one wanted
  const int64_t nBytes = n * static_cast<int64_t>(sizeof(T));
  return static_cast<T*>(kernel().allocate(pPool, nBytes, host::kKernelZeroFill));
}

void* host_context() {
  const host::TaskBlock* pTask = v_global_gcb_anchor->pTask;
  return pTask != nullptr ? pTask->pHostContext : nullptr;
}

// The host record of a class variable: the data set's, or the model's own when there is no
// data set (the levelization reads through its callbacks) or the data set does not know it.
host::HostVariableRecord* host_record(host::Handle dataSet, host::HostVariableRecord* pOwn) {
  host::HostVariableRecord* pRecord = nullptr;
  if (dataSet != 0 && host::xvname(dataSet, pOwn->varNumber, &pRecord) == 0 && pRecord != nullptr) {
    return pRecord;
  }
  return pOwn;
}

// Everything made so far goes; the link answers null with the status.
FormatCtx* fail(FormatCtx* pCtx, int* pStatus, int status) {
  zhbnftrm(&pCtx);
  *pStatus = status;
  return nullptr;
}

}  // namespace

FormatCtx* zhbnfmt(host::Handle dataSet, const LevVariable* aVar, int nVar, int nWorker,
                   int* pStatus) {
  *pStatus = kFormatBadArgument;
  if (aVar == nullptr || nVar < 1 || nWorker < 1) return nullptr;
  const host::Kernel& k = kernel();
  host::KernelPool* pPool = k.createPool("Format pool");
  if (pPool == nullptr) {
    *pStatus = kFormatNoResource;
    return nullptr;
  }
  auto* pCtx = kernel_array<FormatCtx>(pPool, 1);
  if (pCtx == nullptr) {
    k.deletePool(pPool);
    *pStatus = kFormatNoResource;
    return nullptr;
  }
  FormatCtx& ctx = *pCtx;
  ctx.pPool = pPool;
  ctx.nWorker = nWorker;
  ctx.nVar = nVar;
  ctx.dataSet = dataSet;
  ctx.aArea = kernel_array<FormatArea>(pPool, nWorker);
  ctx.aType = kernel_array<int32_t>(pPool, nVar);
  ctx.aWidth = kernel_array<int32_t>(pPool, nVar);
  ctx.aFormatWidth = kernel_array<int32_t>(pPool, nVar);
  ctx.aFormatDecimals = kernel_array<int32_t>(pPool, nVar);
  ctx.aVarNumber = kernel_array<int32_t>(pPool, nVar);
  ctx.apRecord = kernel_array<host::HostVariableRecord*>(pPool, nVar);
  if (ctx.aArea == nullptr || ctx.aType == nullptr || ctx.aWidth == nullptr ||
      ctx.aFormatWidth == nullptr || ctx.aFormatDecimals == nullptr || ctx.aVarNumber == nullptr ||
      ctx.apRecord == nullptr) {
    return fail(pCtx, pStatus, kFormatNoResource);
  }

  ctx.pText = k.pText;
  if (ctx.pText == nullptr) return fail(pCtx, pStatus, kFormatNoResource);
  if (k.readOption(U"HJNLS.HBN_SESSION_CEI", 21, ctx.aEncoding, 8) != 0) {
    return fail(pCtx, pStatus, kFormatNoEncoding);
  }
  ctx.pFormatExt = static_cast<const host::KernelFormatExtension*>(k.loadExtension(U"hjefmt", 6));
  if (ctx.pFormatExt == nullptr) return fail(pCtx, pStatus, kFormatNoResource);
  ctx.pTextHandle = host::wztxgrlh(0);
  ctx.pFormatContext = ctx.pFormatExt->createContext(ctx.pTextHandle);
  if (ctx.pFormatContext == nullptr) return fail(pCtx, pStatus, kFormatNoResource);

  for (int i = 0; i < nVar; ++i) {
    const host::HostVariableRecord* pRecord = aVar[i].descriptor;
    if (pRecord == nullptr) return fail(pCtx, pStatus, kFormatBadArgument);
    ctx.aType[i] = pRecord->type == host::kTypeNumeric ? 1 : 2;
    ctx.aWidth[i] = settled_width(aVar[i]);
    ctx.aFormatWidth[i] = pRecord->formatWidth;
    ctx.aFormatDecimals[i] = pRecord->formatDecimals;
    ctx.aVarNumber[i] = pRecord->varNumber;
    ctx.apRecord[i] = host_record(dataSet, aVar[i].descriptor);
    ctx.maxWidth = std::max(ctx.maxWidth, ctx.aWidth[i]);
    ctx.maxStorage = std::max(ctx.maxStorage, pRecord->storageLength);
  }
  for (int w = 0; w < nWorker; ++w) {
    FormatArea& area = ctx.aArea[w];
    area.pCtx = pCtx;
    area.aFormat = kernel_array<host::KernelFormat*>(pPool, nVar);
    char* pText = kernel_array<char>(pPool, int64_t{ctx.maxStorage} + ctx.maxWidth);
    area.pWide = kernel_array<char>(pPool, 4 * int64_t{ctx.maxWidth});
    if (area.aFormat == nullptr || pText == nullptr || area.pWide == nullptr) {
      return fail(pCtx, pStatus, kFormatNoResource);
    }
    area.pRawText = pText;
    area.pOutText = pText + ctx.maxStorage;
    // Each call of xfrfilet leaves a new format object of the variable in its record.
    for (int i = 0; i < nVar; ++i) {
      host::HostVariableRecord* pRecord = ctx.apRecord[i];
      if (host::xfrfilet(host_context(), ctx.pTextHandle, dataSet, 70, pRecord, 1, 0,
                         ctx.pFormatExt) != 0) {
        return fail(pCtx, pStatus, kFormatNoResource);
      }
      area.aFormat[i] = pRecord->pThreadedFormat;
      if (area.aFormat[i] == nullptr) return fail(pCtx, pStatus, kFormatNoResource);
    }
  }
  *pStatus = kFormatMade;
  return pCtx;
}

int HJFormatToHBN(FormatArea* pArea, int iVar) {
  if (pArea == nullptr || pArea->pCtx == nullptr) return 1;
  FormatArea& area = *pArea;
  const FormatCtx& ctx = *area.pCtx;
  if (iVar < 0 || iVar >= ctx.nVar) return 2;
  area.nOutText = 0;
  host::KernelFormat* pFormat = area.aFormat[iVar];
  const host::KernelFormatExtension& ext = *ctx.pFormatExt;
  const int32_t width = ctx.aWidth[iVar];

  if (ctx.aType[iVar] != 1) {
    const int64_t n = ext.format(pFormat, width, ctx.aFormatDecimals[iVar], area.pRawText,
                                 area.nRawText, area.pOutText, ctx.maxWidth);
    if (n <= 0) return 3;
    area.nOutText = static_cast<int32_t>(n);
    return 0;
  }
  const int64_t n = ext.format(
      pFormat, width, ctx.aFormatDecimals[iVar], &area.rawNumeric, 8,
      ext.convertsOutput(pFormat) != 0 ? area.pWide : area.pOutText,
      ext.convertsOutput(pFormat) != 0 ? 4 * int64_t{ctx.maxWidth} : int64_t{ctx.maxWidth});
  if (n <= 0) return 3;
  if (ext.convertsOutput(pFormat) == 0) {
    area.nOutText = static_cast<int32_t>(n);
    return 0;
  }
  if (area.pToOutput == nullptr) {
    area.pToOutput = ctx.pText->makeOutputConverter(ctx.aEncoding, ctx.aType[iVar]);
    if (area.pToOutput == nullptr) return 1;
  }
  // Right-aligned: the blanks first, then the converted text, which may take no more than the
  // room left in the formatted width (a multi-byte character would otherwise run past it).
  const int64_t nBlank = std::max<int64_t>(width - n, 0);
  std::memset(area.pOutText, ' ', static_cast<size_t>(nBlank));
  int64_t nOut = 0;
  const int32_t status = ctx.pText->convert(area.pToOutput, area.pWide, 4 * n,
                                            area.pOutText + nBlank, width - nBlank, &nOut);
  if (status != 0 && status != host::kConvertTruncated) return 4;
  std::memset(area.pOutText + nBlank + nOut, ' ', static_cast<size_t>(width - nBlank - nOut));
  area.nOutText = width;
  return 0;
}

void zhbnftrm(FormatCtx** ppCtx) {
  if (ppCtx == nullptr || *ppCtx == nullptr) return;
  FormatCtx& ctx = **ppCtx;
  const host::Kernel& k = kernel();
  for (int w = 0; ctx.aArea != nullptr && w < ctx.nWorker; ++w) {
    FormatArea& area = ctx.aArea[w];
    for (int i = 0; area.aFormat != nullptr && i < ctx.nVar; ++i) {
      ctx.pFormatExt->releaseFormat(area.aFormat[i]);
    }
    if (area.pToOutput != nullptr) ctx.pText->releaseConverter(area.pToOutput);
  }
  if (ctx.pFormatExt != nullptr) {
    ctx.pFormatExt->releaseContext(ctx.pFormatContext);
    // Each variable's threaded format is undone: its file released, its record's links cleared.
    for (int i = 0; ctx.apRecord != nullptr && i < ctx.nVar; ++i) {
      host::HostVariableRecord* pRecord = ctx.apRecord[i];
      if (pRecord == nullptr) continue;
      host::xfrdel(host_context(), pRecord->pThreadedFormatFile, 0);
      pRecord->pThreadedFormatFile = nullptr;
      pRecord->pThreadedFormat = nullptr;
      host::xffile(ctx.dataSet, 70, &pRecord->varNumber, 1);
    }
    k.unloadExtension(ctx.pFormatExt);
  }
  host::KernelPool* pPool = ctx.pPool;
  *ppCtx = nullptr;
  k.deletePool(pPool);
}

}  // namespace levelize
