// The BY group's records held in memory by the FCS passes (held_records.h): loading them from
// VUPSORT and VUPFCS within the SORTSIZE budget, and giving the run its record buffer back.

#include "sequential/held_records.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "host/services.h"
#include "host/utility.h"
#include "normal/data_input.h"
#include "numeric/lane_versions.h"
#include "numeric/packed.h"
#include "sequential/logistic.h"
#include "sequential/model_table.h"

namespace sequential {

namespace {

// Kept crossproducts are summed afresh over all rows once the rows moved since the last full sum
// exceed this many times the fitting rows. Each move adds one rounding to the entries it
// touches, so after U moves the error grows like sqrt(U) roundings where a fresh sum over n rows
// has sqrt(n): at 64 n moves the kept sums are within 8 times the error of a fresh sum. (Twenty
// imputed variables with a fifth of their values missing move each fitting row about four
// times a cycle; each imputation's first cycle sums afresh in any case.)
constexpr int64_t kMovesPerRow = 64;

// The start of row i of a packed lower triangle.
int64_t triangle(int64_t i) {
  return numeric::zisub(i, 0);
}

// Reads n records of nLength bytes from the start of hFile into pTo, many records to a read;
// false on a short file.
bool read_all(host::Handle hFile, char* pTo, int64_t n, int64_t nLength) {
  constexpr int64_t kChunkBytes = int64_t{16} << 20;
  const int64_t nPerRead = std::max<int64_t>(kChunkBytes / nLength, 1);
  host::xcpoint(hFile, host::kUtilityRewind);
  for (int64_t i = 0; i < n; i += nPerRead) {
    const int64_t nBytes = std::min(nPerRead, n - i) * nLength;
    if (host::xcread(hFile, pTo + i * nLength, static_cast<int>(nBytes)) != host::kUtilityOk) {
      return false;
    }
  }
  return true;
}

// Reads n VUPFCS records of nFileLength bytes from the start of hFile into the held flags at pTo
// (hold_flags), many records to a read; false on a short file.
bool read_flags(host::Handle hFile, char* pTo, int64_t n, int64_t nFileLength) {
  constexpr int64_t kChunkBytes = int64_t{1} << 20;
  const int64_t nPerRead = std::max<int64_t>(kChunkBytes / nFileLength, 1);
  std::vector<char> aChunk(static_cast<size_t>(std::min(nPerRead, n) * nFileLength));
  host::xcpoint(hFile, host::kUtilityRewind);
  for (int64_t i = 0; i < n; i += nPerRead) {
    const int64_t nRead = std::min(nPerRead, n - i);
    if (host::xcread(hFile, aChunk.data(), static_cast<int>(nRead * nFileLength)) !=
        host::kUtilityOk) {
      return false;
    }
    hold_flags(aChunk.data(), nRead, nFileLength, pTo + i * (nFileLength / 4));
  }
  return true;
}

// Copies n bytes from byte iAt of the pieces aPiece (back to back from byte 0) to pTo; false when
// they hold fewer.
bool copy_pieces(std::span<const HoldSource::Piece> aPiece, int64_t iAt, char* pTo, int64_t n) {
  int64_t iBegin = 0;
  for (const HoldSource::Piece& piece : aPiece) {
    if (n == 0) return true;
    const int64_t iEnd = iBegin + piece.n;
    if (iAt < iEnd) {
      const int64_t nTake = std::min(n, iEnd - iAt);
      std::memcpy(pTo, piece.p + (iAt - iBegin), static_cast<size_t>(nTake));
      pTo += nTake;
      iAt += nTake;
      n -= nTake;
    }
    iBegin = iEnd;
  }
  return n == 0;
}

// The pieces of member h's first nBytes bytes where they lie; false when its bytes are in its
// file or fewer.
bool view_member(host::Handle h, int64_t nBytes, std::vector<HoldSource::Piece>& aPiece) {
  aPiece.clear();
  for (int64_t iAt = 0; iAt < nBytes;) {
    char* p = nullptr;
    int64_t n = 0;
    if (host::xcview(h, iAt, &p, &n) != host::kUtilityOk || n <= 0) return false;
    aPiece.push_back({p, std::min(n, nBytes - iAt)});
    iAt += n;
  }
  return true;
}

// Reads n VUPFCS records of nFileLength bytes from the pieces aPiece into the held flags at pTo
// (hold_flags), as read_flags does from the member.
bool copy_flags(std::span<const HoldSource::Piece> aPiece, char* pTo, int64_t n,
                int64_t nFileLength) {
  constexpr int64_t kChunkBytes = int64_t{1} << 20;
  const int64_t nPerRead = std::max<int64_t>(kChunkBytes / nFileLength, 1);
  std::vector<char> aChunk(static_cast<size_t>(std::min(nPerRead, n) * nFileLength));
  for (int64_t i = 0; i < n; i += nPerRead) {
    const int64_t nRead = std::min(nPerRead, n - i);
    if (!copy_pieces(aPiece, i * nFileLength, aChunk.data(), nRead * nFileLength)) return false;
    hold_flags(aChunk.data(), nRead, nFileLength, pTo + i * (nFileLength / 4));
  }
  return true;
}

}  // namespace

void hold_flags(const char* aFile, int64_t nRecord, int64_t nFileLength, char* aHeld) {
  const int64_t nPosition = nFileLength / 4;
  for (int64_t i = 0; i < nRecord; ++i) {
    const char* pFile = aFile + i * nFileLength;
    char* pHeld = aHeld + i * nPosition;
    for (int64_t p = 0; p < nPosition; ++p) {
      pHeld[p] = static_cast<char>(record::FcsFlagRecord::flag(pFile, static_cast<int32_t>(p)));
    }
  }
}

bool write_held_records(HeldRecords& held, host::Handle hFile) {
  constexpr int64_t kChunkBytes = int64_t{16} << 20;
  const int64_t nPerWrite = std::max<int64_t>(kChunkBytes / std::max<int64_t>(held.nLength, 1), 1);
  for (int64_t i = 0; i < held.nRecord; i += nPerWrite) {
    const int64_t nBytes = std::min(nPerWrite, held.nRecord - i) * held.nLength;
    if (host::xcwrite(hFile, held.record(i), static_cast<int>(nBytes)) < 0) return false;
  }
  return true;
}

int64_t held_budget() {
  return normal::memory_budget();
}

namespace {

// Ends a holding, keeping the memory of the records, of their flags and of the donor searches.
void end_hold(record::RunState& rs, HeldRecords& held) {
  restore_record_buffer(rs);
  held.bActive = false;
  held.bOutHeld = false;
  decltype(held.aByObservation)().swap(held.aByObservation);
  decltype(held.aMissing)().swap(held.aMissing);
  decltype(held.aMissingClass)().swap(held.aMissingClass);
  decltype(held.aMissingClassBytes)().swap(held.aMissingClassBytes);
  held.nRecord = 0;
  held.aKept = {};
  held.shared.bValid = false;
  held.shared.bRefused = false;
  held.shared.bMoving = false;
  held.shared.aDrawn.clear();
  // Swapped with an empty vector: assigning {} would keep its memory, whose bytes the account
  // has back once drawnMemory is released.
  std::vector<uint64_t>().swap(held.shared.aFlagBits);
  held.shared.nPending = 0;
  held.shared.drawnMemory.release();
  held.aClassMoving.clear();
  held.iClassMoved = -1;
  held.aFcsToDraw.clear();
  held.aClassTexts.clear();
}

// Whether a model of the group imputes a donor's value over the held records by a donor search
// (REGPMM; PROPENSITY, a MONOTONE method only, draws its donors from its own rows).
bool holds_donor_model(const record::RunState& rs) {
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    const int32_t method = rs.methods.methodInEffect[p];
    if (method != 0 && model_is(method, &ImputationModel::bDonorValue) &&
        model_is(method, &ImputationModel::bDrawsHeld) &&
        !model_is(method, &ImputationModel::bMonotoneOnly)) {
      return true;
    }
  }
  return false;
}

// Moves the members the hold copies (VUPSORT, VUPFCS) and the completed records of an earlier
// imputation (VUPSOUT, which OUT= has read) to their files, so that the step's memory account
// has their bytes for the hold: the passes read and rewrite every held record many times an
// imputation, the members are read once, so the budget serves the hold first.
void move_sources_to_files(const record::RunState& rs) {
  for (const host::Handle h : {rs.files.fileSort, rs.files.fileFcs, rs.files.fileSortOut}) {
    if (h != 0) host::xcfile(h);
  }
}

// Reserves the hold's bytes, first from what the account has left, else, when they are within
// the budget, once its sources have left memory (move_sources_to_files), else once the host has
// given back the memory it keeps for speed alone (`xorels`), OUT='s kept number texts first and
// then the rows of DATA= held since its open: both serve OUT= once an imputation, where the held
// records serve every pass. A hold larger than the budget leaves them all where they are.
// Reserves the hold's bytes and its donor room from the account (or the thread's share) as it
// stands; false, with neither taken, when refused.
bool reserve_as_stands(HeldRecords& held, int64_t nBytes, int64_t nDonorRoom) {
  if (!held.memory.reserve(nBytes)) return false;
  if (nDonorRoom == 0 || held.donorRoom.reserve(nDonorRoom)) return true;
  held.memory.release();
  return false;
}

bool reserve_hold(const record::RunState& rs, HeldRecords& held, int64_t nBytes,
                  int64_t nDonorRoom) {
  auto take = [&] { return reserve_as_stands(held, nBytes, nDonorRoom); };
  if (take()) return true;
  if (nBytes + nDonorRoom > held_budget()) return false;
  move_sources_to_files(rs);
  if (take()) return true;
  for (const host::Handle h : {rs.sets.outSet, rs.sets.dataSet}) {
    if (h != 0 && host::xorels(h) == 0 && take()) return true;
  }
  return false;
}

// The places of CLASS position p's raw field and formatted text in a record, as listed for
// MONOTONE's CLASS values (HeldRecords::MissingClass), before the record is known.
HeldRecords::MissingClass class_places(const record::RunState& rs, int32_t p) {
  const auto ip = static_cast<size_t>(p);
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t k = rs.vars.classIndex[ip];
  const int32_t iNum = rs.vars.numClassIndex[ip];
  const int32_t iChar = rs.vars.charClassIndex[ip];
  HeldRecords::MissingClass place{0, k, 0, 0, 0, 0};
  if (iNum >= 0) {
    place.iRawAt = static_cast<int32_t>(layout.iNumClass + 8 * int64_t{iNum});
    place.nRaw = 8;
  } else if (iChar >= 0) {
    place.iRawAt = static_cast<int32_t>(layout.iCharClass + rs.rec.charClassOffsets[iChar]);
    place.nRaw = rs.rec.charClassLengths[iChar];
  }
  place.iTextAt = static_cast<int32_t>(layout.iClassFmt + rs.rec.classFmtOffsets[k]);
  place.nText = rs.rec.classFmtWidths[k];
  return place;
}

// Lists the missing CLASS values of the positions aClassDrawn in the held records with their
// bytes as read, within the hold's reservation. False when refused.
bool list_missing_class(const record::RunState& rs, HeldRecords& held,
                        std::span<const int32_t> aClassDrawn) {
  if (aClassDrawn.empty()) return true;
  std::vector<HeldRecords::MissingClass> aPlace;
  for (const int32_t p : aClassDrawn) aPlace.push_back(class_places(rs, p));
  int64_t nEntry = 0;
  int64_t nBytes = 0;
  for (int64_t i = 0; i < held.nRecord; ++i) {
    for (size_t j = 0; j < aClassDrawn.size(); ++j) {
      if (class_value_known(rs, held.record(i), aClassDrawn[j])) continue;
      ++nEntry;
      nBytes += aPlace[j].nRaw + aPlace[j].nText;
    }
  }
  if (!held.memory.reserve(nEntry * static_cast<int64_t>(sizeof(HeldRecords::MissingClass)) +
                           nBytes)) {
    return false;
  }
  try {
    held.aMissingClass.reserve(static_cast<size_t>(nEntry));
    held.aMissingClassBytes.reserve(static_cast<size_t>(nBytes));
    for (int64_t i = 0; i < held.nRecord; ++i) {
      const char* pRecord = held.record(i);
      for (size_t j = 0; j < aClassDrawn.size(); ++j) {
        if (class_value_known(rs, pRecord, aClassDrawn[j])) continue;
        HeldRecords::MissingClass entry = aPlace[j];
        entry.iRecord = i;
        held.aMissingClass.push_back(entry);
        const char* pRaw = pRecord + entry.iRawAt;
        const char* pText = pRecord + entry.iTextAt;
        held.aMissingClassBytes.insert(held.aMissingClassBytes.end(), pRaw, pRaw + entry.nRaw);
        held.aMissingClassBytes.insert(held.aMissingClassBytes.end(), pText, pText + entry.nText);
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Holds VUPSORT's records (and VUPFCS's flags under FCS); the missing values of aDrawn (indexes
// in the records' values) and the missing CLASS values of the positions aClassDrawn are listed
// with their places. The records, their flags, the lists of the records to draw (FCS), of the
// missing values and CLASS values (MONOTONE) and of the records by observation number (MONOTONE
// with OUT=), and for a REGPMM model the donors' predictions and values and the room of one donor
// search, all within the step's memory account. With pSource, the records and flags are copied
// from its pieces and the bytes reserved as the account stands (no member is moved to its file:
// the caller may be a worker).
bool hold(record::RunState& rs, std::span<const int32_t> aDrawn,
          std::span<const int32_t> aClassDrawn, const HoldSource* pSource) {
  if (rs.methods.heldRecords) end_hold(rs, *rs.methods.heldRecords);
  const int64_t n = rs.stats.keptCount;
  const int64_t nLength = rs.rec.recordLength;
  // VUPFCS's records and the held flags (a byte a position).
  const int64_t nFlagFile = rs.methods.useFcs ? rs.rec.fcsFlagLength : 0;
  const int64_t nFlag = nFlagFile / 4;
  // MONOTONE's OUT= reads the held records by observation number (8 bytes a record).
  const int64_t nOrder = rs.methods.useMonotone && rs.sets.outSet != 0 ? 8 : 0;
  const bool bDonors = holds_donor_model(rs);
  // REGPMM: every record's prediction and its value and donor value, and the donors' values and
  // donor values in the search's order (40 bytes a record, aRecordPrediction, aRecordValues and
  // aOrderedDonorValues), or, for a search of the donors of the fit-row file, their predictions
  // and ranks while they are ordered and the values and donor values kept by rank (32).
  const int64_t nDonorValues = bDonors ? 40 : 0;
  if (n <= 0 || nLength <= 0 || nLength % 8 != 0 ||
      n > (int64_t{1} << 40) / (nLength + nFlag + nOrder + nDonorValues + 1)) {
    release_records(rs);
    return false;
  }
  if (!rs.methods.heldRecords) rs.methods.heldRecords = std::make_shared<HeldRecords>();
  HeldRecords& held = *rs.methods.heldRecords;
  // The reservation of the last hold goes with it; the memory of the last hold serves again when
  // it is large enough (the next imputation's hold of the same records); else it is freed before
  // the new is taken, so that the two are never held at once.
  held.memory.release();
  held.donorRoom.release();
  const int64_t nHoldBytes = n * (nLength + nFlag + nOrder + nDonorValues);
  const int64_t nDonorRoom = bDonors ? donor_search_bytes(n) : 0;
  const bool bReserved = pSource != nullptr ? reserve_as_stands(held, nHoldBytes, nDonorRoom)
                                            : reserve_hold(rs, held, nHoldBytes, nDonorRoom);
  if (!bReserved) {
    release_records(rs);
    return false;
  }
  if (held.aStore.capacity() < static_cast<size_t>(n * nLength / 8)) {
    decltype(held.aStore)().swap(held.aStore);
  }
  if (held.aFlags.capacity() < static_cast<size_t>(n * nFlag))
    decltype(held.aFlags)().swap(held.aFlags);
  try {
    held.aStore.resize(static_cast<size_t>(n * nLength / 8));
    held.aFlags.resize(static_cast<size_t>(n * nFlag));
  } catch (const std::bad_alloc&) {
    release_records(rs);
    return false;
  }
  held.nRecord = n;
  held.nLength = nLength;
  held.nFlagLength = nFlag;
  const bool bRead =
      pSource != nullptr
          ? copy_pieces(pSource->aSort, 0, held.record(0), n * nLength) &&
                (nFlag == 0 || copy_flags(pSource->aFlags, held.aFlags.data(), n, nFlagFile))
          : read_all(rs.files.fileSort, held.record(0), n, nLength) &&
                (nFlag == 0 || read_flags(rs.files.fileFcs, held.aFlags.data(), n, nFlagFile));
  if (!bRead) {
    release_records(rs);
    return false;
  }
  // The lists of the records to draw (made at each position's first draw), 8 bytes a flag set.
  int64_t nFlagged = 0;
  for (int64_t i = 0; i < n * nFlag; ++i) nFlagged += held.aFlags[static_cast<size_t>(i)];
  const record::RecordLayout& layout = rs.rec.layout;
  // The list of missing values takes as many places as values are missing, counted first, so
  // that the blocks taken after it fill the rest of its pages rather than fresh ones.
  size_t nMissing = 0;
  for (int64_t i = 0; i < n && !aDrawn.empty(); ++i) {
    const double* aValue = layout.values(held.record(i));
    for (const int32_t c : aDrawn) nMissing += static_cast<size_t>(std::isnan(aValue[c]));
  }
  if (!held.memory.reserve(8 * nFlagged +
                           static_cast<int64_t>(sizeof(HeldRecords::Missing) * nMissing))) {
    release_records(rs);
    return false;
  }
  try {
    held.aMissing.reserve(nMissing);
    for (int64_t i = 0; i < n && !aDrawn.empty(); ++i) {
      double* aValue = layout.values(held.record(i));
      for (const int32_t c : aDrawn) {
        if (std::isnan(aValue[c])) {
          held.aMissing.push_back({&aValue[c] - held.aStore.data(), aValue[c]});
        }
      }
    }
  } catch (const std::bad_alloc&) {
    release_records(rs);
    return false;
  }
  if (!list_missing_class(rs, held, aClassDrawn)) {
    release_records(rs);
    return false;
  }
  held.ownBuffer = rs.rec.recordBuffer;
  held.bActive = true;
  // Under FCS with STREAMS every CLASS variable's texts are numbered as the records as read first
  // show them, before any draw writes a level: the moves of written levels are summed text by
  // text in that order, so a hold whose texts a design indexed only after the filled-in pass
  // wrote its levels (a later imputation's on the step's thread, where the group's first hold and
  // a worker's had them indexed at set-up) took other last digits than the same imputation on a
  // worker. Without STREAMS no imputation runs on a worker, and the texts keep the order a design
  // first needs them in, with the last digits runs have always had.
  if (rs.methods.useFcs != 0 && rs.opt.bStreams != 0) {
    for (int32_t k = 0; k + 1 < std::ssize(rs.rec.classFmtOffsets); ++k) {
      held_class_texts(rs, held, k);
    }
  }
  return true;
}

}  // namespace

bool hold_records(record::RunState& rs) {
  return hold(rs, {}, {}, nullptr);
}

bool view_hold_source(record::RunState& rs, HoldSource& source) {
  const int64_t n = rs.stats.keptCount;
  const int64_t nFlagFile = rs.methods.useFcs ? rs.rec.fcsFlagLength : 0;
  source.aFlags.clear();
  return n > 0 && view_member(rs.files.fileSort, n * rs.rec.recordLength, source.aSort) &&
         (nFlagFile == 0 || view_member(rs.files.fileFcs, n * nFlagFile, source.aFlags));
}

bool hold_records_from(record::RunState& rs, const HoldSource& source) {
  return hold(rs, {}, {}, &source);
}

bool hold_monotone_records(record::RunState& rs, std::span<const int32_t> aDrawn,
                           std::span<const int32_t> aClassDrawn) {
  return hold(rs, aDrawn, aClassDrawn, nullptr);
}

bool copy_monotone_hold(record::RunState& rs, const HeldRecords& from) {
  if (!rs.methods.heldRecords) rs.methods.heldRecords = std::make_shared<HeldRecords>();
  HeldRecords& held = *rs.methods.heldRecords;
  end_hold(rs, held);
  held.memory.release();
  held.donorRoom.release();
  if (!held.memory.reserve(from.memory.bytes()) ||
      !held.donorRoom.reserve(from.donorRoom.bytes())) {
    release_records(rs);
    return false;
  }
  try {
    held.aStore.assign(from.aStore.begin(), from.aStore.end());
    held.aMissing.assign(from.aMissing.begin(), from.aMissing.end());
    held.aMissingClass.assign(from.aMissingClass.begin(), from.aMissingClass.end());
    held.aMissingClassBytes.assign(from.aMissingClassBytes.begin(), from.aMissingClassBytes.end());
    held.aByObservation.assign(from.aByObservation.begin(), from.aByObservation.end());
    held.aFlags = from.aFlags;
  } catch (const std::bad_alloc&) {
    release_records(rs);
    return false;
  }
  held.nRecord = from.nRecord;
  held.nLength = from.nLength;
  held.nFlagLength = from.nFlagLength;
  held.ownBuffer = rs.rec.recordBuffer;
  held.bActive = true;
  return true;
}

void restore_missing_values(HeldRecords& held) {
  for (const HeldRecords::Missing& missing : held.aMissing) {
    held.aStore[static_cast<size_t>(missing.iAt)] = missing.value;
  }
  const char* pBytes = held.aMissingClassBytes.data();
  for (const HeldRecords::MissingClass& missing : held.aMissingClass) {
    char* pRecord = held.record(missing.iRecord);
    std::memcpy(pRecord + missing.iRawAt, pBytes, static_cast<size_t>(missing.nRaw));
    pBytes += missing.nRaw;
    std::memcpy(pRecord + missing.iTextAt, pBytes, static_cast<size_t>(missing.nText));
    pBytes += missing.nText;
    // The text index of the record follows its text put back.
    if (held.aClassTexts.size() <= static_cast<size_t>(missing.k)) continue;
    HeldClassTexts& texts = held.aClassTexts[static_cast<size_t>(missing.k)];
    if (!texts.bUsable) continue;
    const std::string zText(pRecord + missing.iTextAt, static_cast<size_t>(missing.nText));
    const auto [at, bNew] =
        texts.idOfText.try_emplace(zText, static_cast<int32_t>(texts.aText.size()));
    if (bNew) texts.aText.push_back(zText);
    texts.aId[static_cast<size_t>(missing.iRecord)] = at->second;
  }
  if (!held.aMissingClass.empty()) forget_kept_products(held);
}

void release_records(record::RunState& rs) {
  HeldRecords* pHeld = rs.methods.heldRecords.get();
  if (pHeld == nullptr) return;
  end_hold(rs, *pHeld);
  // Swapped with empty vectors: assigning {} would empty them and keep their memory.
  decltype(pHeld->aStore)().swap(pHeld->aStore);
  decltype(pHeld->aFlags)().swap(pHeld->aFlags);
  pHeld->aDonorSearch = {};
  pHeld->aSearchMemory.clear();
  pHeld->iRoomPosition = -1;
  pHeld->memory.release();
  pHeld->donorRoom.release();
  decltype(pHeld->aRecordPrediction)().swap(pHeld->aRecordPrediction);
  decltype(pHeld->aRecordValues)().swap(pHeld->aRecordValues);
  decltype(pHeld->aOrderedDonorValues)().swap(pHeld->aOrderedDonorValues);
  decltype(pHeld->aListAt)().swap(pHeld->aListAt);
  decltype(pHeld->aListMu)().swap(pHeld->aListMu);
  decltype(pHeld->aListY)().swap(pHeld->aListY);
  decltype(pHeld->aListD)().swap(pHeld->aListD);
  pHeld->aListWalk = {};
}

void set_aside_records(record::RunState& rs) {
  if (HeldRecords* pHeld = rs.methods.heldRecords.get(); pHeld != nullptr) end_hold(rs, *pHeld);
}

bool out_from_held(record::RunState& rs) {
  const HeldRecords* pHeld = held_records(rs);
  return pHeld != nullptr && (rs.methods.useMonotone != 0 || pHeld->bOutHeld) &&
         rs.vars.nExcluded == 0;
}

bool keep_for_out(record::RunState& rs) {
  HeldRecords* pHeld = held_records(rs);
  if (pHeld == nullptr || rs.vars.nExcluded != 0 || pHeld->nRecord != rs.stats.keptCount ||
      !pHeld->memory.reserve(8 * pHeld->nRecord)) {
    return false;
  }
  pHeld->bOutHeld = true;
  return true;
}

bool order_by_observation(const record::RunState& rs, HeldRecords& held) {
  if (!held.aByObservation.empty()) return true;
  const int64_t n = held.nRecord;
  if (n != rs.stats.keptCount) return false;
  held.aByObservation.assign(static_cast<size_t>(n), -1);
  for (int64_t i = 0; i < n; ++i) {
    const double number = record::RecordLayout::head(held.record(i))->observationNumber;
    const auto iObs = static_cast<int64_t>(number);
    const bool bValid = number >= 0 && number < static_cast<double>(n) &&
                        static_cast<double>(iObs) == number &&
                        held.aByObservation[static_cast<size_t>(iObs)] < 0;
    if (!bValid) {
      held.aByObservation.clear();
      return false;
    }
    held.aByObservation[static_cast<size_t>(iObs)] = i;
  }
  return true;
}

void put_in_observation_order(HeldRecords& held) {
  const auto nLength = static_cast<size_t>(held.nLength);
  std::vector<char> aCarried(nLength);
  std::span<int64_t> aFrom(held.aByObservation.data(), held.aByObservation.size());
  // Each cycle of the order moves its records one place along it, the first one carried; a place
  // filled has its own index in aFrom.
  for (int64_t i = 0; i < static_cast<int64_t>(aFrom.size()); ++i) {
    if (aFrom[static_cast<size_t>(i)] == i) continue;
    std::memcpy(aCarried.data(), held.record(i), nLength);
    int64_t iTo = i;
    for (;;) {
      const int64_t iFrom = aFrom[static_cast<size_t>(iTo)];
      aFrom[static_cast<size_t>(iTo)] = iTo;
      if (iFrom == i) {
        std::memcpy(held.record(iTo), aCarried.data(), nLength);
        break;
      }
      std::memcpy(held.record(iTo), held.record(iFrom), nLength);
      iTo = iFrom;
    }
  }
}

HeldRecords* held_records(record::RunState& rs) {
  HeldRecords* pHeld = rs.methods.heldRecords.get();
  return pHeld != nullptr && pHeld->bActive ? pHeld : nullptr;
}

void restore_record_buffer(record::RunState& rs) {
  HeldRecords* pHeld = rs.methods.heldRecords.get();
  if (pHeld != nullptr && pHeld->bActive) rs.rec.recordBuffer = pHeld->ownBuffer;
}

namespace {

// The level of held record iRec's text of a bound CLASS entry (its texts followed).
int32_t held_level(const DirectClassVar& var, int64_t iRec) {
  return var.aLevelOfText[static_cast<size_t>(var.pTextId[iRec])];
}

// Whether every required CLASS level of held record iRec is known, the entry iSkip aside.
bool class_levels_known(const DirectDesign& d, int64_t iRec, size_t iSkip) {
  for (size_t i = 0; i < d.aClassVar.size(); ++i) {
    if (i != iSkip && d.aClassVar[i].bRequired && held_level(d.aClassVar[i], iRec) < 0) {
      return false;
    }
  }
  return true;
}

// Gives each CLASS entry of a kept design the level of every text of the hold, and lays out the
// sums of the moves by text (aTextAt, nTextSums).
void follow_kept_texts(HeldRecords& held, KeptProducts& kept) {
  kept.aTextAt.clear();
  kept.nTextSums = 0;
  for (DirectClassVar& var : kept.design.aClassVar) {
    const HeldClassTexts& texts = held.aClassTexts[static_cast<size_t>(var.k)];
    if (var.aLevelOfText.size() < texts.aText.size()) follow_held_texts(texts, var);
    kept.aTextAt.push_back(kept.nTextSums);
    kept.nTextSums += static_cast<int64_t>(var.aLevelOfText.size());
  }
}

// Adds to row `col` of the crossproducts the CLASS columns of sums by text: per entry (but
// iSkip), per text of a known level, the effect's columns of the level times the text's sum
// (aSums from the entry's aTextAt).
void add_text_sums(KeptProducts& kept, int32_t col, double scale, const double* aSums,
                   size_t iSkip) {
  const DirectDesign& d = kept.design;
  double* s = kept.aMatrix.data();
  for (size_t i = 0; i < d.aClassVar.size(); ++i) {
    const int32_t e = d.aEntryEffect[i];
    if (i == iSkip || e < 0) continue;
    const DirectClassEffect& effect = d.aClassEffect[static_cast<size_t>(e)];
    const DirectClassVar& var = d.aClassVar[i];
    const double* aSum = aSums + kept.aTextAt[i];
    for (size_t t = 0; t < var.aLevelOfText.size(); ++t) {
      const int32_t level = var.aLevelOfText[t];
      if (aSum[t] == 0.0 || level < 0) continue;
      const double* aTable =
          d.aClassTable.data() + effect.nTableAt + int64_t{level} * effect.nColumn;
      for (int32_t b = 0; b < effect.nColumn; ++b) {
        if (aTable[b] != 0.0)
          s[numeric::zisub(col, effect.firstColumn + b)] += scale * aTable[b] * aSum[t];
      }
    }
  }
}

// Adds the collected moves of written CLASS levels to the kept crossproducts (below); called
// before the crossproducts are read, kept anew or moved by a continuous variable.
void add_class_moves(HeldRecords& held);

}  // namespace

const KeptProducts* kept_products(HeldRecords& held, int32_t p) {
  add_class_moves(held);
  if (p < 0 || static_cast<size_t>(p) >= held.aKept.size()) return nullptr;
  const KeptProducts& kept = held.aKept[static_cast<size_t>(p)];
  if (!kept.bValid || kept.nUpdates > kMovesPerRow * std::max<int64_t>(kept.nRows, 1)) {
    return nullptr;
  }
  return &kept;
}

const SharedProducts* shared_products(HeldRecords& held, const record::RecordLayout& layout) {
  SharedProducts& shared = held.shared;
  if (shared.bRefused) return nullptr;
  if (shared.bValid && shared.nValue == layout.nValue &&
      shared.nUpdates <= kMovesPerRow * std::max<int64_t>(held.nRecord, 1)) {
    return &shared;
  }
  shared.bValid = false;
  // The drawn records' sums go with them (they are summed afresh beside the new ones).
  for (SharedProducts::Drawn& drawn : shared.aDrawn) drawn.bValid = false;
  const int64_t nValue = layout.nValue;
  const auto P = static_cast<int32_t>(nValue + 1);
  shared.nValue = nValue;
  shared.nUpdates = 0;
  shared.aMatrix.assign(static_cast<size_t>(triangle(P)), 0.0);
  // The rows laid out for the tile pass as they are read: the intercept, then every value.
  // Every value and weight summed is finite (a zero weight adds only zero terms), so the sums are
  // those of zscp row by row.
  const int32_t nPad = (P + 3) / 4 * 4;
  WeightedRowBlock block(std::clamp<int64_t>(held.nRecord, 1, 256), P, nPad, shared.aMatrix.data());
  block.set_every_row(0, 1.0);
  for (int64_t iRec = 0; iRec < held.nRecord; ++iRec) {
    char* pRecord = held.record(iRec);
    const double* aValue = layout.values(pRecord);
    const double w = layout.weight(pRecord);
    double* pRow = block.next_row();
    // x 0 is 0 for every finite x, else NaN: the probe stays 0 while the row can be summed.
    double probe = w * 0.0;
    for (int64_t j = 0; j < nValue; ++j) {
      pRow[j + 1] = aValue[j];
      probe += aValue[j] * 0.0;
    }
    if (std::isnan(probe)) {
      shared.bRefused = true;
      return nullptr;
    }
    block.push(w);
  }
  block.flush();
  shared.bValid = true;
  return &shared;
}

WeightedRowBlock::WeightedRowBlock(int64_t nBlockRows, int32_t P, int32_t nPad, double* aSum)
    : nBlockRows_(nBlockRows),
      P_(P),
      nPad_(nPad),
      aSum_(aSum),
      aBlock_(static_cast<size_t>(nBlockRows * nPad), 0.0),
      aWeight_(static_cast<size_t>(nBlockRows)) {}

void WeightedRowBlock::set_every_row(int32_t iColumn, double value) {
  for (int64_t r = 0; r < nBlockRows_; ++r)
    aBlock_[static_cast<size_t>(r * nPad_ + iColumn)] = value;
}

void WeightedRowBlock::push(double weight) {
  aWeight_[static_cast<size_t>(nBlock_)] = weight;
  if (++nBlock_ == nBlockRows_) flush();
}

void WeightedRowBlock::flush() {
  const bool bUnit =
      std::all_of(aWeight_.begin(), aWeight_.begin() + nBlock_, [](double w) { return w == 1.0; });
  if (!bUnit) {
    aWeighted_.resize(aBlock_.size());
    for (int64_t t = 0; t < nBlock_ * nPad_; ++t) {
      aWeighted_[static_cast<size_t>(t)] =
          aBlock_[static_cast<size_t>(t)] * aWeight_[static_cast<size_t>(t / nPad_)];
    }
  }
  numeric::zscp_laid_out_rows(bUnit ? aBlock_.data() : aWeighted_.data(), aBlock_.data(), nBlock_,
                              P_, nPad_, aSum_);
  nBlock_ = 0;
}

const double* drawn_products(HeldRecords& held, int32_t p, const record::RecordLayout& layout,
                             const std::vector<int64_t>& aToDraw) {
  SharedProducts& shared = held.shared;
  const int64_t nValue = layout.nValue;
  const auto P = static_cast<int32_t>(nValue + 1);
  if (!shared.bValid || shared.nValue != nValue || P > numeric::kScpRowsWidth || p < 0) {
    return nullptr;
  }
  const auto nDrawn = static_cast<int64_t>(aToDraw.size());
  if (shared.aDrawn.size() <= static_cast<size_t>(p))
    shared.aDrawn.resize(static_cast<size_t>(p) + 1);
  SharedProducts::Drawn& drawn = shared.aDrawn[static_cast<size_t>(p)];
  if (drawn.bValid && drawn.nUpdates <= kMovesPerRow * std::max<int64_t>(nDrawn, 1)) {
    return drawn.aMatrix.data();
  }
  drawn.bValid = false;
  const int64_t nPacked = triangle(P);
  if (drawn.aMatrix.empty()) {
    // At most a quarter of the budget, so that the models' other work keeps its room.
    const int64_t nBytes = 8 * (nPacked + nValue + 2);
    if (shared.drawnMemory.bytes() + nBytes > held_budget() / 4 ||
        !shared.drawnMemory.reserve(nBytes)) {
      return nullptr;
    }
    drawn.aMoves.assign(static_cast<size_t>(nValue + 2), 0.0);
  }
  drawn.aMatrix.assign(static_cast<size_t>(nPacked), 0.0);
  // The rows laid out for the tile pass: the intercept, then every value. Every value and weight
  // is finite while the shared sums are kept (they are summed only so, and a value drawn not
  // finite lets them go), so the tile pass takes the rows as they are.
  const int32_t nPad = (P + 3) / 4 * 4;
  WeightedRowBlock block(std::clamp<int64_t>(nDrawn, 1, 256), P, nPad, drawn.aMatrix.data());
  block.set_every_row(0, 1.0);
  for (const int64_t iRec : aToDraw) {
    char* pRecord = held.record(iRec);
    std::copy_n(layout.values(pRecord), nValue, block.next_row() + 1);
    block.push(layout.weight(pRecord));
  }
  block.flush();
  drawn.nRows = nDrawn;
  drawn.nUpdates = 0;
  drawn.bValid = true;
  return drawn.aMatrix.data();
}

void keep_products(HeldRecords& held, int32_t p, const DirectDesign& design, int32_t iResponse,
                   const double* aMatrix, int64_t nRows) {
  if (p < 0) return;
  add_class_moves(held);
  if (held.aKept.size() <= static_cast<size_t>(p)) held.aKept.resize(static_cast<size_t>(p) + 1);
  KeptProducts& kept = held.aKept[static_cast<size_t>(p)];
  kept.bValid = false;
  if (!design.bDirect || !design.bSingle) return;
  // A CLASS level's move reads the record's old row by its old text index, and changes only the
  // columns of the variable's own effect.
  const bool bClass = !design.aClassVar.empty();
  if (bClass && (!design.bOneVarEffects ||
                 std::any_of(design.aClassVar.begin(), design.aClassVar.end(),
                             [](const DirectClassVar& var) { return var.pTextId == nullptr; }))) {
    return;
  }
  kept.aColumnOf.clear();
  for (size_t e = 0; e < design.aSingle.size(); ++e) {
    const int32_t j = design.aSingle[e];
    if (j < 0) continue;
    if (kept.aColumnOf.size() <= static_cast<size_t>(j)) {
      kept.aColumnOf.resize(static_cast<size_t>(j) + 1, -1);
    }
    // A variable in two columns would move both: such a model is not kept.
    if (kept.aColumnOf[static_cast<size_t>(j)] >= 0) return;
    kept.aColumnOf[static_cast<size_t>(j)] = design.aColumn[e];
  }
  kept.bClass = bClass;
  kept.design = design;
  kept.iResponse = iResponse;
  kept.nParm = design.nColumn + 1;
  kept.aMatrix.assign(aMatrix, aMatrix + triangle(kept.nParm));
  kept.nRows = nRows;
  kept.nUpdates = 0;
  kept.iClassEntry = -1;
  kept.bValid = true;
  const auto nRow = static_cast<size_t>(kept.nParm);
  if (held.aKeptRow.size() < nRow) held.aKeptRow.resize(nRow);
  if (held.aKeptOld.size() < nRow) held.aKeptOld.resize(nRow);
}

namespace {

// The held records' VUPFCS flags as bits (SharedProducts::aFlagBits), once per hold, within the
// step's memory account (else they stay unmade and the flags are read one by one).
void make_flag_bits(HeldRecords& held) {
  SharedProducts& shared = held.shared;
  if (!shared.aFlagBits.empty() || held.nFlagLength <= 0 || held.nRecord <= 0) return;
  const int64_t nPosition = held.nFlagLength;
  const int64_t nWords = (nPosition + 63) / 64;
  if (!shared.drawnMemory.reserve(8 * nWords * held.nRecord)) return;
  shared.nFlagWords = nWords;
  shared.aFlagBits.assign(static_cast<size_t>(nWords * held.nRecord), 0);
  for (int64_t iRec = 0; iRec < held.nRecord; ++iRec) {
    const char* pFlags = held.flag_record(iRec);
    uint64_t* aBits = shared.aFlagBits.data() + iRec * nWords;
    for (int64_t q = 0; q < nPosition; ++q) {
      aBits[q / 64] |= uint64_t{HeldRecords::flag_of(pFlags, static_cast<int32_t>(q))} << (q % 64);
    }
  }
}

}  // namespace

void begin_kept_moves(HeldRecords& held, int32_t p, int32_t c, int64_t nValue) {
  add_class_moves(held);
  held.iMovedPosition = p;
  held.iMovedValue = c;
  held.nMoveValue = nValue;
  held.aMoving.clear();
  for (size_t q = 0; q < held.aKept.size(); ++q) {
    KeptProducts& kept = held.aKept[q];
    if (kept.bValid && q != static_cast<size_t>(p) &&
        static_cast<size_t>(c) < kept.aColumnOf.size() &&
        kept.aColumnOf[static_cast<size_t>(c)] >= 0) {
      held.aMoving.push_back(static_cast<int32_t>(q));
      if (kept.bClass) {
        follow_kept_texts(held, kept);
        kept.aTextMoves.assign(static_cast<size_t>(kept.nTextSums), 0.0);
      }
    }
  }
  SharedProducts& shared = held.shared;
  shared.bMoving = shared.bValid && shared.nValue == nValue;
  shared.aDrawnMoving.clear();
  shared.nPending = 0;
  if (shared.bMoving) {
    shared.aMoves.assign(static_cast<size_t>(nValue + 2), 0.0);
    shared.aPendingAt.resize(SharedProducts::kPending);
    shared.aPendingOld.resize(SharedProducts::kPending);
    shared.aDrawnBits.assign((shared.aDrawn.size() + 63) / 64, 0);
    for (size_t q = 0; q < shared.aDrawn.size(); ++q) {
      SharedProducts::Drawn& drawn = shared.aDrawn[q];
      if (!drawn.bValid) continue;
      shared.aDrawnMoving.push_back(static_cast<int32_t>(q));
      shared.aDrawnBits[q / 64] |= uint64_t{1} << (q % 64);
      std::fill(drawn.aMoves.begin(), drawn.aMoves.end(), 0.0);
    }
    if (!shared.aDrawnMoving.empty()) make_flag_bits(held);
  }
  // Each record's moves take nValue + 2 places, padded to whole column blocks.
  constexpr int64_t kColumns = HeldRecords::kMoveColumns;
  held.nMovePad = (nValue + 2 + kColumns - 1) / kColumns * kColumns;
  held.nBlockMoves = 0;
  held.aMoves.assign(held.aMoving.size() * static_cast<size_t>(held.nMovePad), 0.0);
  held.aMoveBlock.assign(static_cast<size_t>(HeldRecords::kMoveBlock * held.nMovePad), 0.0);
  held.aMoveMask.resize(static_cast<size_t>(HeldRecords::kMoveBlock) * held.aMoving.size());
  if (held.aKeptRow.size() < static_cast<size_t>(nValue)) {
    held.aKeptRow.resize(static_cast<size_t>(nValue));
  }
}

namespace {

// Adds the block of moves to each moving model's sums, record after record as they came: a
// column block of the sums at a time, held in registers over the block's records.
void add_block_moves(HeldRecords& held) {
  constexpr int64_t kColumns = HeldRecords::kMoveColumns;
  const int64_t nPad = held.nMovePad;
  const int64_t n = held.nBlockMoves;
  const auto nMoving = static_cast<int64_t>(held.aMoving.size());
  for (int64_t m = 0; m < nMoving; ++m) {
    double* aSum = held.aMoves.data() + m * nPad;
    const uint64_t* aMask = held.aMoveMask.data() + m;
    for (int64_t j0 = 0; j0 < nPad; j0 += kColumns) {
      std::array<double, kColumns> aAcc;
      std::copy_n(aSum + j0, kColumns, aAcc.begin());
      const double* aMove = held.aMoveBlock.data() + j0;
      for (int64_t k = 0; k < n; ++k) {
        const uint64_t mask = aMask[k * nMoving];
        const double* aRow = aMove + k * nPad;
        for (int64_t j = 0; j < kColumns; ++j) {
          aAcc[static_cast<size_t>(j)] +=
              std::bit_cast<double>(std::bit_cast<uint64_t>(aRow[j]) & mask);
        }
      }
      std::copy_n(aAcc.begin(), kColumns, aSum + j0);
    }
  }
  held.nBlockMoves = 0;
}

// Moves kept model q by held record iRec's change of value c from old to the value it holds
// (aValue, weight w), from the record's design row: the row and column of c against every other
// column, CLASS columns included. A record the model draws, or whose row cannot be used, does not
// move it; a row whose value was missing joins the fit.
void move_by_row(HeldRecords& held, int32_t q, int64_t iRec, const double* aValue, double w,
                 int32_t c, double old) {
  KeptProducts& kept = held.aKept[static_cast<size_t>(q)];
  double* aRow = held.aKeptRow.data();
  if (held.flag(iRec, q) || !direct_row(kept.design, aValue, aRow, iRec)) return;
  const int32_t K = kept.nParm - 1;
  aRow[K] = aValue[kept.iResponse];
  ++kept.nUpdates;
  double* s = kept.aMatrix.data();
  if (std::isnan(old)) {
    // The row could not be fitted before (its value was left missing): it joins the fit.
    ++kept.nRows;
    numeric::zscp(aRow, kept.nParm, s, w);
    return;
  }
  if (std::isnan(w) || w == 0.0) return;
  const double now = aValue[c];
  const int32_t col = kept.aColumnOf[static_cast<size_t>(c)];
  const double moved = w * (now - old);
  for (int32_t j = 0; j < col; ++j) s[triangle(col) + j] += moved * aRow[j];
  s[triangle(col) + col] += w * (now * now - old * old);
  for (int32_t j = col + 1; j <= K; ++j) s[triangle(j) + col] += moved * aRow[j];
}

}  // namespace

namespace {

using MoveLanes = double __attribute__((vector_size(32)));

// The moves of the rows t of aList (in order) into aMove: aMove[j] += aDelta[t] apRow[t][j] for
// j < n, then aMove[n] += aDelta[t] and aMove[n + 1] += aSquare[t]; each sum takes its terms in
// the same order as one row after another. V lanes of 4 sums held across the rows (the first 4 V
// values; the rest one by one), V from 1 to 8.
template <int V>
__attribute__((always_inline)) inline void add_moved_lanes(
    double* __restrict aMove, const double* const* apRow, const double* aDelta,
    const double* aSquare, const int32_t* aList, int64_t nList, int64_t n) {
  MoveLanes acc[V];
  for (int64_t i = 0; i < V; ++i) std::memcpy(&acc[i], aMove + 4 * i, sizeof(MoveLanes));
  double intercept = aMove[n];
  double square = aMove[n + 1];
  for (int64_t k = 0; k < nList; ++k) {
    const int32_t t = aList[k];
    const double d = aDelta[t];
    const MoveLanes delta = {d, d, d, d};
    const double* x = apRow[t];
    for (int64_t i = 0; i < V; ++i) {
      MoveLanes row;
      std::memcpy(&row, x + 4 * i, sizeof row);
      acc[i] = acc[i] + delta * row;
    }
    for (int64_t j = int64_t{4} * V; j < n; ++j) aMove[j] += d * x[j];
    intercept += d;
    square += aSquare[t];
  }
  for (int64_t i = 0; i < V; ++i) std::memcpy(aMove + 4 * i, &acc[i], sizeof(MoveLanes));
  aMove[n] = intercept;
  aMove[n + 1] = square;
}

VU_LANE_VERSIONS void add_moved_rows(double* __restrict aMove, const double* const* apRow,
                                     const double* aDelta, const double* aSquare,
                                     const int32_t* aList, int64_t nList, int64_t n) {
  switch (n / 4) {
    case 1:
      return add_moved_lanes<1>(aMove, apRow, aDelta, aSquare, aList, nList, n);
    case 2:
      return add_moved_lanes<2>(aMove, apRow, aDelta, aSquare, aList, nList, n);
    case 3:
      return add_moved_lanes<3>(aMove, apRow, aDelta, aSquare, aList, nList, n);
    case 4:
      return add_moved_lanes<4>(aMove, apRow, aDelta, aSquare, aList, nList, n);
    case 5:
      return add_moved_lanes<5>(aMove, apRow, aDelta, aSquare, aList, nList, n);
    case 6:
      return add_moved_lanes<6>(aMove, apRow, aDelta, aSquare, aList, nList, n);
    case 7:
      return add_moved_lanes<7>(aMove, apRow, aDelta, aSquare, aList, nList, n);
    case 8:
      return add_moved_lanes<8>(aMove, apRow, aDelta, aSquare, aList, nList, n);
    default:
      break;
  }
  // Fewer than 4 values, or more than 32: 4 sums at a time across the rows.
  int64_t j0 = 0;
  for (; j0 + 4 <= n; j0 += 4) {
    MoveLanes acc;
    std::memcpy(&acc, aMove + j0, sizeof acc);
    for (int64_t k = 0; k < nList; ++k) {
      const int32_t t = aList[k];
      const double d = aDelta[t];
      const MoveLanes delta = {d, d, d, d};
      MoveLanes x;
      std::memcpy(&x, apRow[t] + j0, sizeof x);
      acc = acc + delta * x;
    }
    std::memcpy(aMove + j0, &acc, sizeof acc);
  }
  for (int64_t k = 0; k < nList; ++k) {
    const auto t = static_cast<size_t>(aList[k]);
    for (int64_t j = j0; j < n; ++j) aMove[j] += aDelta[t] * apRow[t][j];
    aMove[n] += aDelta[t];
    aMove[n + 1] += aSquare[t];
  }
}

// Lets the shared crossproducts and every drawn records' sums go (a value drawn not finite).
void drop_shared(SharedProducts& shared) {
  shared.bMoving = false;
  shared.bValid = false;
  shared.nPending = 0;
  for (SharedProducts::Drawn& drawn : shared.aDrawn) drawn.bValid = false;
}

// Collects the moves of the pending redrawn records (SharedProducts::aPendingAt) into the moves
// of the shared crossproducts and of the drawn records' sums of each position that draws them:
// a record's value c changed from old to now, so row c + 1 moves by w (now - old) times the
// record's row (the intercept's by w (now - old), the diagonal by w (now^2 - old^2)). Each sum
// takes the records in order. A value not finite stops the moves and lets the sums go.
void collect_shared_moves(HeldRecords& held) {
  SharedProducts& shared = held.shared;
  const int64_t m = shared.nPending;
  shared.nPending = 0;
  if (m == 0 || !shared.bMoving) return;
  const record::RecordLayout& layout = *shared.pLayout;
  const int32_t c = held.iMovedValue;
  const int64_t nValue = shared.nValue;
  // Per pending record: its values, w (now - old), w (now^2 - old^2) and its place.
  constexpr int64_t kPending = SharedProducts::kPending;
  std::array<const double*, kPending> apRow;
  std::array<double, kPending> aDelta;
  std::array<double, kPending> aSquare;
  std::array<int32_t, kPending> aAll;
  for (int64_t t = 0; t < m; ++t) {
    const auto u = static_cast<size_t>(t);
    char* pRecord = held.record(shared.aPendingAt[u]);
    const double* aValue = layout.values(pRecord);
    const double w = layout.weight(pRecord);
    const double now = aValue[c];
    const double old = shared.aPendingOld[u];
    if (!std::isfinite(now) || !std::isfinite(old)) return drop_shared(shared);
    apRow[u] = aValue;
    aDelta[u] = w * (now - old);
    aSquare[u] = w * (now * now - old * old);
    aAll[u] = static_cast<int32_t>(t);
  }
  // The moves of the rows of aList (nList of them) into aMove: the values', then the
  // intercept's and the diagonal's.
  auto add = [&](double* aMove, const int32_t* aList, int64_t nList) {
    add_moved_rows(aMove, apRow.data(), aDelta.data(), aSquare.data(), aList, nList, nValue);
  };
  add(shared.aMoves.data(), aAll.data(), m);
  shared.nUpdates += m;
  if (shared.aDrawnMoving.empty()) return;
  // Per position whose drawn sums move, the pending records it draws (kPending places each).
  const size_t nPosition = shared.aDrawn.size();
  shared.aListed.resize(nPosition * kPending);
  shared.aListedCount.assign(nPosition, 0);
  int32_t* aListed = shared.aListed.data();
  int64_t* aCount = shared.aListedCount.data();
  const int64_t* aAt = shared.aPendingAt.data();
  auto list = [aListed, aCount](size_t q, int64_t t) {
    aListed[q * kPending + static_cast<size_t>(aCount[q]++)] = static_cast<int32_t>(t);
  };
  const auto nWords = static_cast<size_t>(shared.nFlagWords);
  if (!shared.aFlagBits.empty() && nWords == 1) {
    // At most 64 positions: one word of flags a record.
    const uint64_t* aBits = shared.aFlagBits.data();
    const uint64_t moving = shared.aDrawnBits.empty() ? 0 : shared.aDrawnBits[0];
    for (int64_t t = 0; t < m; ++t) {
      for (uint64_t bits = aBits[aAt[t]] & moving; bits != 0; bits &= bits - 1) {
        list(static_cast<size_t>(std::countr_zero(bits)), t);
      }
    }
  } else if (!shared.aFlagBits.empty()) {
    const size_t nMovingWords = std::min(nWords, shared.aDrawnBits.size());
    for (int64_t t = 0; t < m; ++t) {
      const uint64_t* aBits = shared.aFlagBits.data() + static_cast<size_t>(aAt[t]) * nWords;
      for (size_t iWord = 0; iWord < nMovingWords; ++iWord) {
        for (uint64_t bits = aBits[iWord] & shared.aDrawnBits[iWord]; bits != 0; bits &= bits - 1) {
          list(64 * iWord + static_cast<size_t>(std::countr_zero(bits)), t);
        }
      }
    }
  } else {
    for (int64_t t = 0; t < m; ++t) {
      const char* pFlags = held.flag_record(aAt[t]);
      for (const int32_t q : shared.aDrawnMoving) {
        if (HeldRecords::flag_of(pFlags, q)) list(static_cast<size_t>(q), t);
      }
    }
  }
  for (const int32_t q : shared.aDrawnMoving) {
    const auto uq = static_cast<size_t>(q);
    if (aCount[uq] == 0) continue;
    SharedProducts::Drawn& drawn = shared.aDrawn[uq];
    add(drawn.aMoves.data(), aListed + uq * kPending, aCount[uq]);
    drawn.nUpdates += aCount[uq];
  }
}

// Holds held record iRec's move of the shared crossproducts (its value c changed from old)
// until a block of them is collected (collect_shared_moves).
void move_shared(HeldRecords& held, const record::RecordLayout& layout, int64_t iRec, double old) {
  SharedProducts& shared = held.shared;
  shared.pLayout = &layout;
  const auto t = static_cast<size_t>(shared.nPending++);
  shared.aPendingAt[t] = iRec;
  shared.aPendingOld[t] = old;
  if (shared.nPending == SharedProducts::kPending) collect_shared_moves(held);
}

// Adds collected moves (aMove, as move_shared collects them) to row and column c + 1 of packed
// crossproducts s of the intercept and nValue values.
void add_shared_moves(double* s, const double* aMove, int64_t nValue, int32_t c) {
  const int64_t col = int64_t{c} + 1;
  s[numeric::zisub(col, 0)] += aMove[nValue];
  for (int64_t j = 0; j < nValue; ++j) {
    if (j != c) s[numeric::zisub(col, j + 1)] += aMove[j];
  }
  s[numeric::zisub(col, col)] += aMove[nValue + 1];
}

// Adds the collected moves to the shared crossproducts and to the drawn records' sums.
void end_shared_moves(HeldRecords& held, int32_t c) {
  collect_shared_moves(held);
  SharedProducts& shared = held.shared;
  if (!shared.bMoving) return;
  shared.bMoving = false;
  add_shared_moves(shared.aMatrix.data(), shared.aMoves.data(), shared.nValue, c);
  for (const int32_t q : shared.aDrawnMoving) {
    SharedProducts::Drawn& drawn = shared.aDrawn[static_cast<size_t>(q)];
    if (drawn.bValid) add_shared_moves(drawn.aMatrix.data(), drawn.aMoves.data(), shared.nValue, c);
  }
  shared.aDrawnMoving.clear();
}

}  // namespace

// Per moving model, the sums over the records it fits of w (now - old) x_j for every value j,
// of w (now - old) (the intercept's move) and of w (now^2 - old^2) (the diagonal's), and for a
// design with CLASS columns the sums of w (now - old) by text of each CLASS variable: only the
// row and column of the changed variable move. A record with a missing value, which some models
// cannot fit, moves the models one by one.
void update_kept_products(HeldRecords& held, const record::RecordLayout& layout, int64_t iRec,
                          double old) {
  if (held.shared.bMoving) move_shared(held, layout, iRec, old);
  if (held.aMoving.empty()) return;
  char* pRecord = held.record(iRec);
  const double* aValue = layout.values(pRecord);
  const double w = layout.weight(pRecord);
  const int32_t c = held.iMovedValue;
  const int64_t nValue = held.nMoveValue;
  const double now = aValue[c];
  bool bMissing = std::isnan(old);
  for (int64_t j = 0; j < nValue; ++j) bMissing |= std::isnan(aValue[j]);
  if (bMissing) {
    for (const int32_t q : held.aMoving) move_by_row(held, q, iRec, aValue, w, c, old);
    return;
  }
  // The record's moves join the block of moves; per model, a mask of all bits when the record
  // moves it by weight not 0 (else 0: the move adds +0, which leaves the sums as they are, as
  // they are never -0), so that the flags, as often set as not, take no branch.
  const bool bWeighted = !std::isnan(w) && w != 0.0;
  const double moved = w * (now - old);
  const int64_t k = held.nBlockMoves++;
  const int64_t nPad = held.nMovePad;
  double* aMove = held.aMoveBlock.data() + k * nPad;
  for (int64_t j = 0; j < nValue; ++j) aMove[j] = moved * aValue[j];
  aMove[nValue] = moved;
  aMove[nValue + 1] = w * (now * now - old * old);
  const char* pFlags = held.flag_record(iRec);
  const auto nMoving = static_cast<int64_t>(held.aMoving.size());
  uint64_t* aMask = held.aMoveMask.data() + k * nMoving;
  for (int64_t m = 0; m < nMoving; ++m) {
    const int32_t q = held.aMoving[static_cast<size_t>(m)];
    KeptProducts& kept = held.aKept[static_cast<size_t>(q)];
    bool bFits = !HeldRecords::flag_of(pFlags, q);
    if (kept.bClass && bFits) {
      // A row with a CLASS level unknown is not fitted; else its move of the CLASS columns is
      // summed by the texts of its levels.
      const DirectDesign& d = kept.design;
      bFits = class_levels_known(d, iRec, d.aClassVar.size());
      for (size_t i = 0; bFits && bWeighted && i < d.aClassVar.size(); ++i) {
        kept.aTextMoves[static_cast<size_t>(kept.aTextAt[i] + d.aClassVar[i].pTextId[iRec])] +=
            moved;
      }
    }
    kept.nUpdates += static_cast<int64_t>(bFits);
    aMask[m] = uint64_t{0} - static_cast<uint64_t>(bFits && bWeighted);
  }
  if (held.nBlockMoves == HeldRecords::kMoveBlock) add_block_moves(held);
}

void end_kept_moves(HeldRecords& held) {
  add_block_moves(held);
  const int32_t c = held.iMovedValue;
  end_shared_moves(held, c);
  const int64_t nValue = held.nMoveValue;
  const auto nStride = static_cast<size_t>(held.nMovePad);
  for (size_t m = 0; m < held.aMoving.size(); ++m) {
    KeptProducts& kept = held.aKept[static_cast<size_t>(held.aMoving[m])];
    const double* aSum = held.aMoves.data() + m * nStride;
    const int32_t col = kept.aColumnOf[static_cast<size_t>(c)];
    double* s = kept.aMatrix.data();
    const DirectDesign& d = kept.design;
    for (size_t e = 0; e < d.aColumn.size(); ++e) {
      const int32_t column = d.aColumn[e];
      const int32_t j = d.aSingle[e];
      if (column == col) {
        s[numeric::zisub(col, col)] += aSum[nValue + 1];
      } else {
        s[numeric::zisub(col, column)] += j < 0 ? aSum[nValue] : aSum[j];
      }
    }
    s[numeric::zisub(kept.nParm - 1, col)] += aSum[kept.iResponse];
    if (kept.bClass) add_text_sums(kept, col, 1.0, kept.aTextMoves.data(), d.aClassVar.size());
  }
  held.aMoving.clear();
  held.iMovedPosition = -1;
}

namespace {

// Starts collecting the moves of CLASS variable k's written levels (records of nValue values):
// the kept models that read it, each with its entry and the sums by text laid out.
void begin_class_moves(HeldRecords& held, int32_t k, int64_t nValue) {
  held.iClassMoved = k;
  held.nClassMoveValue = nValue;
  held.aClassMoving.clear();
  for (size_t q = 0; q < held.aKept.size(); ++q) {
    KeptProducts& kept = held.aKept[q];
    if (!kept.bValid || !kept.bClass) continue;
    const std::vector<DirectClassVar>& aVar = kept.design.aClassVar;
    const auto it = std::find_if(aVar.begin(), aVar.end(),
                                 [k](const DirectClassVar& var) { return var.k == k; });
    if (it == aVar.end()) continue;
    kept.iClassEntry = static_cast<int32_t>(it - aVar.begin());
    follow_kept_texts(held, kept);
    kept.aLevelSums.clear();
    held.aClassMoving.push_back(static_cast<int32_t>(q));
  }
}

// Moves kept model `kept` (position q) by held record iRec's change of text index of its CLASS
// entry iEntry from iOld to iNew, from the record's two rows (direct_row): S += w (n n' - o o')
// in the rows and columns where they differ, a row that cannot be used counting as zeros.
void move_by_rows(HeldRecords& held, KeptProducts& kept, int32_t* pText, int64_t iRec, int32_t iOld,
                  int32_t iNew, const double* aValue, double w) {
  const int32_t K = kept.nParm - 1;
  double* o = held.aKeptOld.data();
  double* n = held.aKeptRow.data();
  const bool bOld = direct_row(kept.design, aValue, o, iRec);
  *pText = iNew;
  const bool bNew = direct_row(kept.design, aValue, n, iRec);
  *pText = iOld;
  o[K] = bOld ? aValue[kept.iResponse] : 0.0;
  n[K] = bNew ? aValue[kept.iResponse] : 0.0;
  kept.nRows += static_cast<int64_t>(bNew) - static_cast<int64_t>(bOld);
  kept.nUpdates += static_cast<int64_t>(bOld || bNew);
  if (std::isnan(w) || w == 0.0) return;
  double* s = kept.aMatrix.data();
  for (int32_t i = 0; i <= K; ++i) {
    if (n[i] == o[i]) continue;
    // Row i against the columns up to it, then column i against the later columns that did not
    // change (a changed one takes the entry in its own row): each entry once.
    for (int32_t j = 0; j <= i; ++j) s[triangle(i) + j] += w * (n[i] * n[j] - o[i] * o[j]);
    for (int32_t j = i + 1; j <= K; ++j) {
      if (n[j] == o[j]) s[triangle(j) + i] += w * (n[i] * n[j] - o[i] * o[j]);
    }
  }
}

}  // namespace

void move_kept_class(HeldRecords& held, HeldClassTexts& texts, const record::RecordLayout& layout,
                     int32_t k, int64_t iRec, int32_t iNewText) {
  int32_t* pText = &texts.aId[static_cast<size_t>(iRec)];
  const int32_t iOldText = *pText;
  // The same text is the same row.
  if (iNewText == iOldText) return;
  const int64_t nValue = layout.nValue;
  if (held.iClassMoved != k || held.nClassMoveValue != nValue) {
    add_class_moves(held);
    begin_class_moves(held, k, nValue);
  }
  const double* aValue = layout.values(held.record(iRec));
  const double w = layout.weight(held.record(iRec));
  bool bMissing = false;
  for (int64_t j = 0; j < nValue; ++j) bMissing |= std::isnan(aValue[j]);
  const bool bWeighted = !std::isnan(w) && w != 0.0;
  for (const int32_t q : held.aClassMoving) {
    KeptProducts& kept = held.aKept[static_cast<size_t>(q)];
    if (held.flag(iRec, q)) continue;
    const auto iEntry = static_cast<size_t>(kept.iClassEntry);
    DirectClassVar& var = kept.design.aClassVar[iEntry];
    // The new text may be one the model has not met.
    if (var.aLevelOfText.size() < texts.aText.size()) follow_held_texts(texts, var);
    const int32_t levelOld = var.aLevelOfText[static_cast<size_t>(iOldText)];
    const int32_t levelNew = var.aLevelOfText[static_cast<size_t>(iNewText)];
    if (bMissing || levelOld < 0 || levelNew < 0) {
      move_by_rows(held, kept, pText, iRec, iOldText, iNewText, aValue, w);
      continue;
    }
    const DirectDesign& d = kept.design;
    if (!class_levels_known(d, iRec, iEntry)) continue;
    ++kept.nUpdates;
    if (!bWeighted) continue;
    // The row's sums move from its old text to its new one.
    const int64_t nStride = nValue + 1 + kept.nTextSums;
    const auto nNeed = static_cast<size_t>((std::max(iOldText, iNewText) + 1) * nStride);
    if (kept.aLevelSums.size() < nNeed) kept.aLevelSums.resize(nNeed, 0.0);
    double* aNew = kept.aLevelSums.data() + iNewText * nStride;
    double* aOld = kept.aLevelSums.data() + iOldText * nStride;
    for (int64_t j = 0; j < nValue; ++j) {
      aNew[j] += w * aValue[j];
      aOld[j] -= w * aValue[j];
    }
    aNew[nValue] += w;
    aOld[nValue] -= w;
    for (size_t i = 0; i < d.aClassVar.size(); ++i) {
      if (i == iEntry) continue;
      const int64_t at = nValue + 1 + kept.aTextAt[i] + d.aClassVar[i].pTextId[iRec];
      aNew[at] += w;
      aOld[at] -= w;
    }
  }
}

namespace {

// Adds the collected moves of written CLASS levels to the kept crossproducts: per text t of the
// variable, of level L and effect columns T (the level's row of the effect's table), the rows of
// the effect's columns move by T_a times the text's net sums: against the intercept and the
// continuous columns, the response, the effect's own columns (T_a T_b times the net weight) and
// the other CLASS effects' columns (by the texts of their levels). The sum over the texts is
// that of w (T_new - T_old) r for each record moved (r its row outside the effect).
void add_class_moves(HeldRecords& held) {
  if (held.iClassMoved < 0) return;
  const int64_t nValue = held.nClassMoveValue;
  for (const int32_t q : held.aClassMoving) {
    KeptProducts& kept = held.aKept[static_cast<size_t>(q)];
    const auto iEntry = static_cast<size_t>(kept.iClassEntry);
    kept.iClassEntry = -1;
    const DirectDesign& d = kept.design;
    const int32_t e = d.aEntryEffect[iEntry];
    if (!kept.bValid || e < 0 || kept.aLevelSums.empty()) continue;
    const DirectClassEffect& effect = d.aClassEffect[static_cast<size_t>(e)];
    const DirectClassVar& var = d.aClassVar[iEntry];
    const int64_t nStride = nValue + 1 + kept.nTextSums;
    const auto nText = static_cast<int64_t>(kept.aLevelSums.size()) / nStride;
    double* s = kept.aMatrix.data();
    const int32_t K = kept.nParm - 1;
    for (int64_t t = 0; t < nText; ++t) {
      const int32_t level = var.aLevelOfText[static_cast<size_t>(t)];
      const double* aSum = kept.aLevelSums.data() + t * nStride;
      if (level < 0) continue;
      const double* aTable =
          d.aClassTable.data() + effect.nTableAt + int64_t{level} * effect.nColumn;
      for (int32_t a = 0; a < effect.nColumn; ++a) {
        const double ta = aTable[a];
        if (ta == 0.0) continue;
        const int32_t col = effect.firstColumn + a;
        for (size_t f = 0; f < d.aColumn.size(); ++f) {
          const int32_t j = d.aSingle[f];
          s[numeric::zisub(col, d.aColumn[f])] += ta * (j < 0 ? aSum[nValue] : aSum[j]);
        }
        s[numeric::zisub(K, col)] += ta * aSum[kept.iResponse];
        for (int32_t b = 0; b <= a; ++b) {
          if (aTable[b] != 0.0)
            s[numeric::zisub(col, effect.firstColumn + b)] += ta * aTable[b] * aSum[nValue];
        }
        add_text_sums(kept, col, ta, aSum + nValue + 1, iEntry);
      }
    }
    kept.aLevelSums.clear();
  }
  held.aClassMoving.clear();
  held.iClassMoved = -1;
}

}  // namespace

const std::vector<int64_t>& fcs_records_to_draw(HeldRecords& held, int32_t p) {
  const int64_t nPosition = held.nFlagLength;
  if (static_cast<int64_t>(held.aFcsToDraw.size()) != nPosition) {
    // Every position's list in two passes over the flags in record order (a position's list as
    // long as its flags set, which the hold's memory counted): the flags' counts, then the lists.
    held.aFcsToDraw.assign(static_cast<size_t>(nPosition), {});
    std::vector<int64_t> aCount(static_cast<size_t>(nPosition), 0);
    for (int64_t iRec = 0; iRec < held.nRecord; ++iRec) {
      const char* pFlags = held.flag_record(iRec);
      for (int32_t q = 0; q < nPosition; ++q) {
        aCount[static_cast<size_t>(q)] += static_cast<int64_t>(HeldRecords::flag_of(pFlags, q));
      }
    }
    for (int32_t q = 0; q < nPosition; ++q) {
      held.aFcsToDraw[static_cast<size_t>(q)].reserve(static_cast<size_t>(aCount[q]));
    }
    for (int64_t iRec = 0; iRec < held.nRecord; ++iRec) {
      const char* pFlags = held.flag_record(iRec);
      for (int32_t q = 0; q < nPosition; ++q) {
        if (HeldRecords::flag_of(pFlags, q)) {
          held.aFcsToDraw[static_cast<size_t>(q)].push_back(iRec);
        }
      }
    }
  }
  return held.aFcsToDraw[static_cast<size_t>(p)];
}

int64_t donor_search_bytes(int64_t nDonor) {
  // The predictions, values and ranks ordered (24 bytes a donor), the keys of the sort and their
  // work (16), the order kept (8) and the bucket index (at most 8): 56 bytes a donor, and the
  // granules of the store of large blocks that the arrays round up to.
  return 56 * nDonor + (int64_t{512} << 10);
}

DonorSearch& held_donor_search(HeldRecords& held, int32_t p, int64_t nDonor) {
  const auto i = static_cast<size_t>(std::max(p, 0));
  if (held.aDonorSearch.size() <= i) {
    held.aDonorSearch.resize(i + 1);
    held.aSearchMemory.resize(i + 1);
  }
  host::MemoryReservation& memory = held.aSearchMemory[i];
  const int64_t nNeed = donor_search_bytes(nDonor);
  if (memory.bytes() >= nNeed) return held.aDonorSearch[i];
  if (memory.reserve(nNeed - memory.bytes())) return held.aDonorSearch[i];
  // Refused: the searches kept for the other positions go first.
  for (size_t j = 0; j < held.aDonorSearch.size(); ++j) {
    if (j == i || held.aSearchMemory[j].bytes() == 0) continue;
    held.aDonorSearch[j] = {};
    held.aSearchMemory[j].release();
  }
  if (memory.reserve(nNeed - memory.bytes())) return held.aDonorSearch[i];
  // Still refused: the search runs in the hold's room, which holds a search over every record.
  held.aDonorSearch[i] = {};
  memory.release();
  held.iRoomPosition = p;
  return held.aDonorSearch[i];
}

void end_donor_search(HeldRecords& held, int32_t p) {
  if (held.iRoomPosition != p || held.aDonorSearch.size() <= static_cast<size_t>(p)) return;
  held.aDonorSearch[static_cast<size_t>(p)] = {};
  held.iRoomPosition = -1;
}

void forget_kept_products(HeldRecords& held) {
  held.shared.bValid = false;
  held.shared.bMoving = false;
  held.shared.nPending = 0;
  for (SharedProducts::Drawn& drawn : held.shared.aDrawn) drawn.bValid = false;
  for (KeptProducts& kept : held.aKept) {
    kept.bValid = false;
    kept.iClassEntry = -1;
    kept.aLevelSums.clear();
  }
  held.aClassMoving.clear();
  held.iClassMoved = -1;
}

}  // namespace sequential
