// The pattern-group list of a BY group: its storage, grown by doubling (or sized once when the
// count is known) with each growth reserved from the step's memory account, and the positions
// made from a group's flags.
#include "normal/pattern_groups.h"

#include <algorithm>

namespace normal {

namespace {

// Groups a list holds room for at its first growth.
constexpr size_t kFirstGroups = 256;

}  // namespace

void PatternGroups::start(int32_t nFlag, int64_t nMean, bool bHoldMeans) {
  // Each BY group starts afresh (its sizes may differ): the storage of the previous one goes.
  std::vector<MissPatternGroup>().swap(aGroup_);
  std::vector<uint64_t>().swap(aFlag_);
  std::vector<double>().swap(aMean_);
  heldList_.release();
  heldMeans_.release();
  nWord_ = (static_cast<size_t>(std::max(nFlag, 1)) + 63) / 64;
  nMean_ = static_cast<size_t>(std::max<int64_t>(nMean, 0));
  bMeansHeld_ = bHoldMeans;
  bListCounted_ = true;
}

void PatternGroups::expect(int64_t nMore) {
  if (nMore > 0) make_room(aGroup_.size() + static_cast<size_t>(nMore));
}

MissPatternGroup& PatternGroups::add() {
  if (aGroup_.size() == aGroup_.capacity()) {
    make_room(std::max(kFirstGroups, 2 * aGroup_.capacity()));
  }
  aFlag_.resize(aFlag_.size() + nWord_, 0);
  if (bMeansHeld_) aMean_.resize(aMean_.size() + nMean_, 0.0);
  return aGroup_.emplace_back(MissPatternGroup{});
}

void PatternGroups::make_room(size_t nGroup) {
  const size_t nHave = aGroup_.capacity();
  if (nGroup <= nHave) return;
  const auto nMore = static_cast<int64_t>(nGroup - nHave);
  const auto nListBytes = static_cast<int64_t>(sizeof(MissPatternGroup) + 8 * nWord_);
  if (bListCounted_ && !heldList_.reserve(nMore * nListBytes)) bListCounted_ = false;
  if (bMeansHeld_ && !heldMeans_.reserve(nMore * static_cast<int64_t>(8 * nMean_))) drop_means();
  aGroup_.reserve(nGroup);
  aFlag_.reserve(nGroup * nWord_);
  if (bMeansHeld_) aMean_.reserve(nGroup * nMean_);
}

void PatternGroups::drop_means() {
  bMeansHeld_ = false;
  std::vector<double>().swap(aMean_);
  heldMeans_.release();
}

void PatternGroups::positions(int32_t iGroup, int32_t nVar, std::span<int32_t> positionOf,
                              std::span<int32_t> variableAt) const {
  int32_t iNextObserved = 0;
  int32_t iNextMissing = aGroup_[static_cast<size_t>(iGroup)].nObserved;
  for (int32_t j = 0; j < nVar; ++j) {
    const int32_t pos = missing(iGroup, j) ? iNextMissing++ : iNextObserved++;
    positionOf[static_cast<size_t>(j)] = pos;
    variableAt[static_cast<size_t>(pos)] = j;
  }
}

}  // namespace normal
