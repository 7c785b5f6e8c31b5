// The module's outer shell: the load entry `mcn_main`, the records through which the host finds the
// procedure, and the procedure entry `qelvu`. Defines what frame/entry.h declares.
#include "frame/entry.h"

#include <cstring>

#include "frame/driver.h"
#include "host/instance.h"
#include "host/services.h"
#include "record/bridge.h"
#include "record/fixed_width.h"

// The anchors this entry sets are defined with the service stubs that read them (host/anchors.cpp).
extern "C" {
frame::ProcControlNode pcn_QELVU = {
    0xFFFFFFFFFFFF0000ULL, 1024, 1024, {'q', 'e', 'l', 'v', 'u', ' ', ' ', ' '}, 0, &qelvu,
    {3, 9683, 4430236, 15}};

frame::ProcControlNode* const mcn_pcns[2] = {&pcn_QELVU, nullptr};

const frame::ImageInformation vi_mcn = {"QEL_Image_Information=",
                                        frame::kImageMagic,
                                        0,
                                        8,
                                        "0.1",
                                        "vu-0.1.0",
                                        __DATE__ " " __TIME__,
                                        mcn_pcns,
                                        "Multiple imputation procedure VU.",
                                        "001"};

const frame::ImageInformation* mcn_main(host::HostAnchor* pGcbAnchor, void* pPidbAnchor) {
  v_global_gcb_anchor = pGcbAnchor;
  v_global_pidb_anchor = pPidbAnchor;
  frame::himodcn();
  Exported_HJHandle = pGcbAnchor->pKernel;
  return &vi_mcn;
}

void qelvu() {
  frame::run_procedure();
}
}

namespace frame {

void himodcn() {}

namespace {

constexpr uint64_t kZeroFilledGeneral = 0x3006;
constexpr int kDebugLocalBuffer = 200;
constexpr int kDebugLargestRoom = 1 << 30;

host::ProcContext* proc_context() {
  return v_global_gcb_anchor->pTask->pRecord->pContext;
}

// Sets the trace switches from the DEBUG option text (upper-cased copy searched for SYN, SEM).
// A value that fills the 200-byte local buffer may have been cut by the option service, so it is
// read again into buffers from the general allocator, twice as large each time, until it fits.
void read_debug_switches(host::ProcInstance* pInstance) {
  char aLocal[kDebugLocalBuffer + 1] = {};
  if (host::xoptcgt("DEBUG", aLocal, sizeof aLocal) != 0) return;
  host::MemoryPool* pGeneral = v_global_gcb_anchor->pGeneralPool;
  char* pValue = aLocal;
  int nRoom = static_cast<int>(sizeof aLocal);
  int nLen = record::wzstlen(pValue);
  while (nLen == nRoom - 1 && nRoom <= kDebugLargestRoom / 2) {
    const int nLarger = nRoom * 2;
    auto* pLarger =
        static_cast<char*>(record::vmalcp_handler(pGeneral, nLarger, kZeroFilledGeneral));
    if (pLarger == nullptr) break;  // search what was read
    if (pValue != aLocal) record::vmfree_handler(pGeneral, pValue, 0, 4);
    pValue = pLarger;
    nRoom = nLarger;
    if (host::xoptcgt("DEBUG", pValue, nRoom) != 0) break;
    nLen = record::wzstlen(pValue);
  }
  if (nLen > 0 && !record::vzatl(' ', pValue, nLen)) {
    record::wztxxlt(2, pValue, pValue, nLen);
    pInstance->synTrace = record::wzstndx(pValue, nLen, "SYN", 3) >= 0 ? 1 : 0;
    pInstance->semTrace = record::wzstndx(pValue, nLen, "SEM", 3) >= 0 ? 1 : 0;
  }
  if (pValue != aLocal) record::vmfree_handler(pGeneral, pValue, 0, 4);
}

}  // namespace

void xinit() {
  host::MemoryPool* pGeneral = v_global_gcb_anchor->pGeneralPool;
  auto* pInstance = static_cast<host::ProcInstance*>(
      record::vmalcp_handler(pGeneral, sizeof(host::ProcInstance), kZeroFilledGeneral));
  if (pInstance == nullptr) {
    // Nothing of the run can work without its instance: end it as any other lack of memory.
    record::out_of_memory("the procedure instance", sizeof(host::ProcInstance));
    return;
  }
  proc_context()->pProcInstance = pInstance;

  void* pHostContext = v_global_gcb_anchor->pTask->pHostContext;
  host::xpopen(pHostContext);
  host::xpoutl(pHostContext, pInstance->outputLine);
  pInstance->printLine = host::xpprnl(0);
  pInstance->logLine = host::xplogl(0);
  pInstance->messageLine = host::xpmsgl(0);
  host::xpselec(0, -2);

  read_debug_switches(pInstance);
}

}  // namespace frame
