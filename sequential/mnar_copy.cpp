// The MNAR records of a BY group run apart: the group's own copy (own_group_mnar) and the
// snapshot of a run state's records (MnarSnapshot). Called by frame/group_state.cpp.
#include "sequential/mnar_copy.h"

#include <cstring>
#include <type_traits>

#include "sequential/mnar.h"

namespace sequential {

namespace {

// Where a block of MNAR records sits: its field, and the position and adjustment it belongs to
// (-1: none).
struct BlockName {
  const char* zField;
  int32_t iPosition = -1;
  int32_t iAdjust = -1;
};

std::string to_string(const BlockName& name) {
  std::string z = "methods.";
  if (name.iPosition < 0) return z + name.zField;
  z += "mnarSpecs[" + std::to_string(name.iPosition) + "].";
  if (name.iAdjust >= 0) z += "aAdjust[" + std::to_string(name.iAdjust) + "].";
  return z + name.zField;
}

// Calls v(name, pointer, count) for every block of MNAR records of rs, the pointer by reference
// (so that v may move it), in one fixed order: a block is visited before the blocks its entries
// point at, which are then reached through the pointer as v left it.
template <typename RunStateT, typename Visitor>
void each_mnar_block(RunStateT& rs, Visitor&& v) {
  auto& methods = rs.methods;
  if (!methods.useMnar || methods.mnarSpecs == nullptr) return;
  if (methods.mnarRun != nullptr) {
    v(BlockName{"mnarRun"}, methods.mnarRun, 1);
    v(BlockName{"mnarParmsSources"}, methods.mnarParmsSources, methods.mnarRun->nParms);
  }
  v(BlockName{"mnarSpecs"}, methods.mnarSpecs, rs.vars.nVarAll);
  auto selection = [&](MnarObsSelection& s, int32_t j, int32_t k, const char* zText,
                       const char* zNumeric) {
    v(BlockName{zText, j, k}, s.aText, s.nText);
    v(BlockName{zNumeric, j, k}, s.aNumeric, s.nNumeric);
  };
  for (int32_t j = 0; j < rs.vars.nVarAll; ++j) {
    MnarVariableSpec& spec = methods.mnarSpecs[j];
    selection(spec.modelObs, j, -1, "modelObs.aText", "modelObs.aNumeric");
    v(BlockName{"aAdjust", j}, spec.aAdjust, spec.nCapacity);
    for (int32_t k = 0; k < spec.nAdjust; ++k) {
      MnarAdjustment& a = spec.aAdjust[k];
      selection(a.obs, j, k, "obs.aText", "obs.aNumeric");
      v(BlockName{"aShift", j, k}, a.aShift, a.nImputeAllocated);
      v(BlockName{"aScale", j, k}, a.aScale, a.nImputeAllocated);
    }
  }
}

}  // namespace

bool mnar_copies_apart(const record::RunState& rs) {
  const record::RunMethods& methods = rs.methods;
  return !methods.useMnar || methods.mnarRun == nullptr || methods.mnarRun->nParms == 0;
}

bool own_group_mnar(record::RunState& c, host::MemoryPool* pPool) {
  bool bCopied = true;
  each_mnar_block(c, [&](const BlockName&, auto*& p, int32_t n) {
    if (!bCopied || p == nullptr || n <= 0) return;
    using T = std::remove_pointer_t<std::remove_reference_t<decltype(p)>>;
    const auto nBytes = static_cast<int64_t>(sizeof(T)) * n;
    auto* pCopy = static_cast<T*>(pPool->allocate(pPool, nBytes, 0x2000));
    if (pCopy == nullptr) {
      bCopied = false;
      return;
    }
    std::memcpy(static_cast<void*>(pCopy), p, static_cast<size_t>(nBytes));
    p = pCopy;
  });
  return bCopied;
}

MnarSnapshot::MnarSnapshot(const record::RunState& rs) {
  each_mnar_block(rs, [&](const BlockName&, const auto* p, int32_t n) {
    const auto* pByte = reinterpret_cast<const char*>(p);
    const size_t nBytes = p == nullptr || n <= 0 ? 0 : sizeof *p * static_cast<size_t>(n);
    aBytes_.emplace_back(pByte, pByte + nBytes);
  });
}

std::vector<std::string> MnarSnapshot::changed(const record::RunState& rs) const {
  std::vector<std::string> aName;
  size_t k = 0;
  each_mnar_block(rs, [&](const BlockName& name, const auto* p, int32_t n) {
    const size_t nBytes = p == nullptr || n <= 0 ? 0 : sizeof *p * static_cast<size_t>(n);
    if (k >= aBytes_.size() || aBytes_[k].size() != nBytes ||
        (nBytes != 0 && std::memcmp(aBytes_[k].data(), p, nBytes) != 0)) {
      aName.push_back(to_string(name));
    }
    ++k;
  });
  if (k != aBytes_.size()) aName.emplace_back("the layout of the MNAR records");
  return aName;
}

}  // namespace sequential
