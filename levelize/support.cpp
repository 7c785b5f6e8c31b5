// Private to the levelization: pool allocation of typed arrays, the missing value and small helpers
// on variables shared by the level pass, the readers and the design. Defines what
// levelize/support.h declares.
#include "levelize/support.h"

#include <algorithm>

#include "host/codes.h"
#include "record/bridge.h"

namespace levelize {

void* pool_bytes(host::MemoryPool* pPool, int64_t nBytes, uint64_t flags) {
  if (nBytes <= 0) return nullptr;
  // A null pool is handled like a refused request: p stays null and the out-of-memory report runs,
  // so a pool is needed even for a nonzero request.
  void* p = pPool != nullptr ? record::vmalcp_handler(pPool, nBytes, flags) : nullptr;
  if (p == nullptr) record::out_of_memory("the levels and design columns of a model", nBytes);
  return p;
}

void pool_free(host::MemoryPool* pPool, void* p) {
  if (pPool != nullptr && p != nullptr) record::vmfree_handler(pPool, p, -1, 4);
}

bool is_numeric(const LevVariable& var) {
  return var.descriptor == nullptr || var.descriptor->type == host::kTypeNumeric;
}

int own_format_width(const LevVariable& var) {
  // A variable without a descriptor counts as eight wide. A format width counts only when a format
  // name is present too; otherwise the stored length is used.
  if (var.descriptor == nullptr) return 8;
  if (var.descriptor->formatNameLength > 0 && var.descriptor->formatWidth > 0) {
    return var.descriptor->formatWidth;
  }
  return var.descriptor->length;
}

int settled_width(const LevVariable& var) {
  // Any negative width, not only -1, falls through to the descriptor rules. For example, width 12
  // gives 12, while width -1 on an unformatted character variable of length 20 gives 20.
  if (var.width > 0) return var.width;
  if (var.width == 0) return 16;
  if (var.descriptor != nullptr && var.descriptor->formatNameLength > 0 &&
      var.descriptor->formatWidth > 0) {
    return var.descriptor->formatWidth;
  }
  return is_numeric(var) || var.descriptor == nullptr ? 16 : var.descriptor->length;
}

const char* variable_name(const LevVariable& var, int* pnLength) {
  if (var.descriptor == nullptr || var.descriptor->zName == nullptr) {
    *pnLength = 0;
    return "";
  }
  *pnLength = var.descriptor->nameLength;
  return var.descriptor->zName;
}

bool masked_out(const UsageMask* pMask, const char* aItem, int i) {
  // Only the character '1' makes the mask active, and only '0' skips an item. aItem must hold at
  // least i + 1 characters when the mask is active.
  return pMask != nullptr && pMask->active == '1' && aItem != nullptr && aItem[i] == '0';
}

int Compare(const void* pA, const void* pB, int64_t keyLength, int64_t keyOffset) {
  const auto* a = reinterpret_cast<const int32_t*>(static_cast<const char*>(pA) + keyOffset);
  const auto* b = reinterpret_cast<const int32_t*>(static_cast<const char*>(pB) + keyOffset);
  // keyLength counts bytes, and a tail of fewer than 4 bytes is ignored. For example, keyLength 10
  // compares two words. Because the words are signed, -1 sorts before 0.
  for (int64_t i = 0; i < keyLength / 4; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void raise_model_code(LevModel& model, host::ReturnCode code) {
  // Taking the maximum means a milder code never lowers a code already raised. For example, a
  // current code of 4 raised with 2 stays 4.
  model.returnCode = std::max(model.returnCode, host::code_value(code));
}

void raise_model_code(LevModel& model, host::ExitCode code) {
  model.returnCode = std::max(model.returnCode, host::code_value(code));
}

}  // namespace levelize
