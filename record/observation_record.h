#pragma once
// The ObservationRecord of the utility files VUPDATA, VUPDAT1, VUPOUT, VUPSORT and the sequential
// methods' files: a fixed head (observation number and the first pattern word) and a tail whose
// offsets depend on the run's counts. Set-up makes the layout once; the reading pass, the pattern
// sort and the writers read and write records through it.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace record {

// The fixed head of every record: the observation number, then the first of the run's
// nPatternWords missing-pattern words. Native doubles; the files never leave the run.
struct ObservationRecordHead {
  double observationNumber;  // 0: counts kept observations of the BY group from 0
  double patternWord0;       // 8: the first MissPatternWord; the others follow it
};
static_assert(offsetof(ObservationRecordHead, observationNumber) == 0);
static_assert(offsetof(ObservationRecordHead, patternWord0) == 8);
inline constexpr int64_t kRecordPatternWordsAt = 8;

// Byte offsets of a record's variable tail, fixed for the run by its counts:
// npw pattern words, the FREQ count, FREQ times weight, nv analysis values, nn numeric CLASS
// values, nd donor values, the formatted CLASS values (F bytes), the raw character CLASS values
// (C bytes), blank padding up to a multiple of 8.
struct RecordLayout {
  int64_t nPatternWords = 0;
  int64_t nValue = 0;      // analysis values: nVarAll under MCMC, else nContinuous
  int64_t nNumClass = 0;   // numeric CLASS values
  int64_t nDonor = 0;      // donor values (RunRecords::donorSlot)
  int64_t iFreq = 0;       // 8 + 8 npw
  int64_t iWeight = 0;     // 16 + 8 npw
  int64_t iValues = 0;     // 24 + 8 npw
  int64_t iNumClass = 0;   // iValues + 8 nv
  int64_t iDonor = 0;      // iNumClass + 8 nn
  int64_t iClassFmt = 0;   // iDonor + 8 nd
  int64_t iCharClass = 0;  // iClassFmt + F
  int64_t nUsed = 0;       // iCharClass + C
  int64_t nLength = 0;     // nUsed rounded up to a multiple of 8
  int64_t nPadding = 0;    // nLength - nUsed (0 to 7), blanks

  // The layout for the given counts; every count is 0 or more.
  static RecordLayout make(int64_t nPatternWords, int64_t nValue, int64_t nNumClass,
                           int64_t nFormatted, int64_t nRaw, int64_t nDonor = 0) {
    RecordLayout l;
    l.nPatternWords = nPatternWords;
    l.nValue = nValue;
    l.nNumClass = nNumClass;
    l.nDonor = nDonor;
    l.iFreq = kRecordPatternWordsAt + 8 * nPatternWords;
    l.iWeight = l.iFreq + 8;
    l.iValues = l.iWeight + 8;
    l.iNumClass = l.iValues + 8 * nValue;
    l.iDonor = l.iNumClass + 8 * nNumClass;
    l.iClassFmt = l.iDonor + 8 * nDonor;
    l.iCharClass = l.iClassFmt + nFormatted;
    l.nUsed = l.iCharClass + nRaw;
    l.nLength = (l.nUsed + 7) / 8 * 8;
    l.nPadding = l.nLength - l.nUsed;
    return l;
  }

  // Field access on a record of nLength bytes (8-byte aligned).
  static ObservationRecordHead* head(char* pRecord) {
    return reinterpret_cast<ObservationRecordHead*>(pRecord);
  }
  static double* pattern_words(char* pRecord) {
    return reinterpret_cast<double*>(pRecord + kRecordPatternWordsAt);
  }
  static const double* pattern_words(const char* pRecord) {
    return reinterpret_cast<const double*>(pRecord + kRecordPatternWordsAt);
  }
  double& freq(char* pRecord) const { return *reinterpret_cast<double*>(pRecord + iFreq); }
  double freq(const char* pRecord) const {
    return *reinterpret_cast<const double*>(pRecord + iFreq);
  }
  double& weight(char* pRecord) const { return *reinterpret_cast<double*>(pRecord + iWeight); }
  double* values(char* pRecord) const { return reinterpret_cast<double*>(pRecord + iValues); }
  const double* values(const char* pRecord) const {
    return reinterpret_cast<const double*>(pRecord + iValues);
  }
  double* num_class(char* pRecord) const { return reinterpret_cast<double*>(pRecord + iNumClass); }
  const double* num_class(const char* pRecord) const {
    return reinterpret_cast<const double*>(pRecord + iNumClass);
  }
  // The donor values: per continuous position that REGPMM or PROPENSITY imputes (its slot in
  // RunRecords::donorSlot), the value as DATA= held it (data scale, before any transformation):
  // the observation's own where it is observed, the donor's where it was imputed, missing
  // otherwise. A donor's value travels with it, so that OUT= writes exactly the value read.
  double* donor_values(char* pRecord) const { return reinterpret_cast<double*>(pRecord + iDonor); }
  const double* donor_values(const char* pRecord) const {
    return reinterpret_cast<const double*>(pRecord + iDonor);
  }
  char* class_formatted(char* pRecord) const { return pRecord + iClassFmt; }
  const char* class_formatted(const char* pRecord) const { return pRecord + iClassFmt; }
  char* char_class(char* pRecord) const { return pRecord + iCharClass; }
  const char* char_class(const char* pRecord) const { return pRecord + iCharClass; }
};

// The VUPFCS record of one observation: per variable position p (0-based over nVarAll) a 4-byte
// integer at byte 4p, non-zero when the FCS cycles redraw that value; zero padding up
// to a multiple of 8. The view neither owns nor checks the bytes: p must lie inside the record.
struct FcsFlagRecord {
  static bool flag(const char* pRecord, int32_t p) {
    int32_t value = 0;
    std::memcpy(&value, pRecord + 4 * static_cast<int64_t>(p), 4);
    return value != 0;
  }
  static void set_flag(char* pRecord, int32_t p, bool bRedrawn) {
    const int32_t value = bRedrawn ? 1 : 0;
    std::memcpy(pRecord + 4 * static_cast<int64_t>(p), &value, 4);
  }
};

}  // namespace record
