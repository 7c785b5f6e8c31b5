// The host's threaded-format services: xfrfilet prepares variables for formatting on worker
// threads (a threaded-format file per variable, holding a format-context object of the
// formatting extension, and format objects made from it), xfrdel releases a file, and wztxgrlh
// hands out the text handle that format contexts are made with.

#include <mutex>
#include <set>

#include "host/data.h"
#include "host/kernel_handle.h"
#include "runtime/base/services.h"
#include "runtime/kernel/kernel.h"

namespace rt::kernel {
namespace {

// A variable prepared for threaded formatting: the extension and the format-context object its
// format objects are made in.
struct ThreadedFormatFile {
  const host::KernelFormatExtension* pExtension;
  host::KernelFormatContext* pContext;
  host::Handle dataSet;
  int32_t varNumber;
};

std::mutex gFileMutex;
std::set<const ThreadedFormatFile*> gFiles;

// The session's text, which the text handle names.
struct TextHandle {
  char aEncoding[8];
};
TextHandle gTextHandle = {{'U', 'T', 'F', '-', '8', 0, 0, 0}};

}  // namespace

int64_t threaded_format_files() {
  std::lock_guard lock(gFileMutex);
  return static_cast<int64_t>(gFiles.size());
}

}  // namespace rt::kernel

namespace rt::svc {

using rt::kernel::ThreadedFormatFile;

void* wztxgrlh(int) {
  return &rt::kernel::gTextHandle;
}

int xfrfilet(void*, void* pTextHandle, host::Handle dataSet, int code,
             host::HostVariableRecord* aRecord, int n, int,
             const host::KernelFormatExtension* pFormatExtension) {
  if (code != 70 || aRecord == nullptr || n < 1 || pFormatExtension == nullptr) return 1;
  for (int i = 0; i < n; ++i) {
    host::HostVariableRecord& record = aRecord[i];
    auto* pFile = static_cast<ThreadedFormatFile*>(record.pThreadedFormatFile);
    const bool bNew = pFile == nullptr;
    if (bNew) {
      host::KernelFormatContext* pContext = pFormatExtension->createContext(pTextHandle);
      if (pContext == nullptr) return 2;
      pFile = new ThreadedFormatFile{pFormatExtension, pContext, dataSet, record.varNumber};
    }
    host::KernelFormat* pFormat = pFile->pExtension->makeFormat(pFile->pContext, &record);
    if (pFormat == nullptr) {
      if (bNew) {
        pFile->pExtension->releaseContext(pFile->pContext);
        delete pFile;
      }
      return 2;
    }
    if (bNew) {
      std::lock_guard lock(rt::kernel::gFileMutex);
      rt::kernel::gFiles.insert(pFile);
      record.pThreadedFormatFile = pFile;
    }
    record.pThreadedFormat = pFormat;
  }
  return 0;
}

int xfrdel(void*, void* pFile, int) {
  if (pFile == nullptr) return 0;
  auto* pThreadedFile = static_cast<ThreadedFormatFile*>(pFile);
  {
    std::lock_guard lock(rt::kernel::gFileMutex);
    if (rt::kernel::gFiles.erase(pThreadedFile) == 0) return 1;
  }
  pThreadedFile->pExtension->releaseContext(pThreadedFile->pContext);
  delete pThreadedFile;
  return 0;
}

}  // namespace rt::svc
