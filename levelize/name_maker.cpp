// The design-column name maker of the class-name scheme: level labels and level names of the
// class records (zmnprcl), names and labels of the design columns (zmname), the text helpers
// they share and the diagnostic dumps. Called by ParmName (names.cpp).

#include "levelize/name_maker.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "host/services.h"
#include "host/text.h"
#include "levelize/support.h"
#include "record/bridge.h"
#include "record/fixed_width.h"

namespace levelize {

namespace {

constexpr const char* kDefaultComponentSeparator = " * ";

// Fills n bytes with blanks. A zero or negative n writes nothing, so callers may pass a remainder
// such as nWidth - at without checking it first.
void blank(char* p, int n) {
  if (n > 0) std::memset(p, ' ', static_cast<size_t>(n));
}

// The text of a blank-padded field without trailing blanks.
std::string trimmed(const char* p, int nWidth) {
  // A negative length from wzstrip gives an empty string instead of a bad size.
  return std::string(p, static_cast<size_t>(std::max(record::wzstrip(p, nWidth), 0)));
}

// Stores z into a blank-padded field of nWidth bytes (cut when longer).
void store(char* pField, int nWidth, const std::string& z) {
  // Blanking first means a shorter text leaves none of the field's old bytes behind.
  blank(pField, nWidth);
  std::memcpy(pField, z.data(), std::min(z.size(), static_cast<size_t>(nWidth)));
}

// Keeps at most n characters. A negative n empties the string.
std::string cut(std::string z, int n) {
  if (static_cast<int>(z.size()) > n) z.resize(static_cast<size_t>(std::max(n, 0)));
  return z;
}

// Length of a coded text: 0 when its first byte is NUL, else without trailing blanks.
int coded_length(const char* p, int nWidth) {
  // A NUL first byte marks "no coded text", as the header describes for codedName and codedLabel.
  return p[0] == '\0' ? 0 : record::wzstrip(p, nWidth);
}

// Characters of a record's name that begin every level name (the name prefix length P).
int name_prefix(const ClassNameRec& rec) {
  const int n = name_limit();
  // Uses the record's own nameLimit only when it lies strictly between 0 and N. Otherwise it uses
  // N.
  const int w = rec.nameLimit > 0 && rec.nameLimit < n ? rec.nameLimit : n;
  // When the prefix is automatic, it leaves max(2, nfl) characters for the level part. Example: w
  // = 32 and nfl = 5 give p = 27. With nfl = 40, min(32, 40) = 32, so p = 0.
  int p = rec.cprefix < 0 ? w - std::min(w, std::max(2, rec.nfl)) : rec.cprefix;
  // Never longer than the record's trimmed name. For example, name "COLOR" turns 27 into 5.
  if (p != 0) p = std::min(p, record::wzstrip(rec.name, kNameField));
  return std::max(p, 0);
}

// The first nPrefix characters of the record's name followed by the text, at most N.
std::string prefixed(const ClassNameRec& rec, int nPrefix, const std::string& zText) {
  // Example: name "COLOR", nPrefix 5 and text "RED" give "COLORRED". The result is then cut to N.
  return cut(trimmed(rec.name, kNameField).substr(0, static_cast<size_t>(nPrefix)) + zText,
             name_limit());
}

bool option_is_any() {
  char aValue[16] = {};
  // A nonzero return from the host query counts as "not ANY". Only the first three bytes of the
  // value are compared.
  if (host::xyrcgef("VALIDVARNAME", 12, aValue, sizeof aValue) != 0) return false;
  return std::strncmp(aValue, "ANY", 3) == 0;
}

// Step 3 of a level node: the level label (class label, separator, level label) and the coded
// label composed in the record's work buffer and copied back.
void compose_labels(ClassNameRec& rec, LevelNameNode& node) {
  int nClass = record::wzstrip(rec.label, kLabelField);
  // An explicit lprefix shorter than the label limits the class part. -1 keeps the whole trimmed
  // label.
  if (rec.lprefix >= 0 && rec.lprefix < nClass) nClass = rec.lprefix;
  const int nClassGiven = nClass;
  const char* pSep = rec.sepnv != nullptr ? rec.sepnv : " ";
  // The separator length is 0 when there is no class part. Otherwise it is sepnvLength clamped to
  // 0..128, or 1 for the default blank.
  int s = nClass == 0 ? 0 : (rec.sepnv != nullptr ? std::clamp(rec.sepnvLength, 0, 128) : 1);
  int ll = record::wzstrip(node.levelLabel, kLabelField);
  // Under the automatic prefix, an over-long result is split around half of 256. Example: nClass
  // 100, s 1, ll 200 gives ll = 155. Example: nClass 200, s 3, ll 100 gives nClass = 153.
  if (rec.lprefix == -1 && nClass + s + ll > kLabelField) {
    if (ll > 128 - s) {
      if (nClass <= 128) {
        ll = kLabelField - s - nClass;
      } else {
        nClass = 128;
        ll = 128 - s;
      }
    } else if (nClass > 128) {
      nClass = kLabelField - s - ll;
    }
  }
  // Shortens the longer of the two parts one character at a time, never below 8. The separator
  // shrinks only when both parts are shorter than it.
  while (nClass + s + ll > kLabelField) {
    const int before = nClass + s + ll;
    if (ll <= nClass && nClass > 8) --nClass;
    if (nClass <= ll && ll > 8) --ll;
    if (nClass < s && ll < s && s > 8) --s;
    if (nClass + s + ll == before) {  // nothing left to shorten: cut the level part
      ll = std::max(kLabelField - s - nClass, 0);
      break;
    }
  }
  // The result is built in rec.work because pPart and pOut are the same node field. Writing
  // straight into pOut would overwrite the level text while it is still being read.
  auto compose = [&](int nLeft, const char* pPart, int nPart, char* pOut) {
    blank(rec.work, kLabelField);
    std::memcpy(rec.work, rec.label, static_cast<size_t>(nLeft));
    std::memcpy(rec.work + nLeft, pSep, static_cast<size_t>(s));
    // The part is clipped to the room left after the class text and the separator.
    nPart = std::min(nPart, kLabelField - nLeft - s);
    if (nPart > 0) std::memcpy(rec.work + nLeft + s, pPart, static_cast<size_t>(nPart));
    std::memcpy(pOut, rec.work, kLabelField);
  };
  compose(nClass, node.levelLabel, ll, node.levelLabel);
  const int al = coded_length(node.codedLabel, kLabelField);
  // The coded label uses the class length as given, before the fitting loop, capped so that the
  // separator still fits.
  const int nCodedClass = std::min(nClassGiven, std::max(kLabelField - s, 0));
  compose(nCodedClass, node.codedLabel, al, node.codedLabel);
}

}  // namespace

int name_limit() {
  // Clamping to 1..kNameField keeps every N-based copy inside the 32-byte name fields.
  return std::clamp(host::zvnamlen(), 1, kNameField);
}

ClassNameRec* zmnalcl(int count, host::MemoryPool* pPool) {
  if (count <= 0 || pPool == nullptr) return nullptr;
  // The byte count is computed in 64 bits, so a large count cannot overflow int.
  auto* aRecord = static_cast<ClassNameRec*>(
      record::vmalcp_handler(pPool, static_cast<int64_t>(count) * sizeof(ClassNameRec), kZeroFill));
  if (aRecord == nullptr) return nullptr;
  const int n = name_limit();
  for (int i = 0; i < count; ++i) {
    ClassNameRec& rec = aRecord[i];
    // Only the first N bytes of name and name2 are blanked. Any bytes beyond N stay zero from the
    // zero fill.
    blank(rec.name, n);
    blank(rec.name2, n);
    blank(rec.work, kLabelField);
    blank(rec.label, kLabelField);
    rec.cprefix = -1;
    rec.lprefix = -1;
  }
  return aRecord;
}

void zmnprcl(ClassNameRec* aRecord, int count) {
  const int n = name_limit();
  for (int i = 0; i < count; ++i) {
    ClassNameRec& rec = aRecord[i];
    if (rec.numeric != 0) {
      // m becomes the smallest count of leading blanks over all level labels. All-blank labels
      // (first < 0) are ignored. If no label has text, m stays 256 and is reset to 0, so nothing
      // moves.
      int m = kLabelField;
      for (const LevelNameNode* p = rec.levels; p != nullptr; p = p->next) {
        const int first = record::wzstver(p->levelLabel, kLabelField, " ", 1);
        if (first >= 0) m = std::min(m, first);
      }
      if (m == kLabelField) m = 0;
      for (LevelNameNode* p = rec.levels; p != nullptr && m > 0; p = p->next) {
        // Example: "  12" and "   5" give m = 2, so they become "12" and " 5". Their right
        // alignment is kept.
        std::memmove(p->levelLabel, p->levelLabel + m, static_cast<size_t>(kLabelField - m));
        blank(p->levelLabel + kLabelField - m, m);
      }
    }
    // The prefix depends only on the record, so it is computed once for all its levels.
    const int nPrefix = name_prefix(rec);
    for (LevelNameNode* p = rec.levels; p != nullptr; p = p->next) {
      LevelNameNode& node = *p;
      compose_labels(rec, node);
      if (node.codedName[0] != '\0') zmzname(nullptr, node.codedName, kNameField, 0);
      char aCopy[kNameField];
      // Normalising a copy leaves levelName itself unchanged. Bytes past N are blanked so only N
      // characters count.
      std::memcpy(aCopy, node.levelName, kNameField);
      blank(aCopy + n, kNameField - n);
      zmzname(nullptr, aCopy, n, 0);
      store(node.columnName, kNameField, prefixed(rec, nPrefix, trimmed(aCopy, n)));
      // The prefixed column name then goes through the host's own name rule (mode 1).
      zmzname(nullptr, node.columnName, n, 1);
    }
  }
}

void zmname(ColumnNameRec* aColumn, int count) {
  const int n = name_limit();
  for (int i = 0; i < count; ++i) {
    ColumnNameRec& col = aColumn[i];
    const char* pSep = col.sepint != nullptr ? col.sepint : kDefaultComponentSeparator;
    const int nSep =
        col.sepint != nullptr ? std::max(col.sepintLength, 0) : static_cast<int>(std::strlen(pSep));
    std::string zClass;
    std::string zQuant;
    char aClassLabel[kLabelField];
    char aQuantLabel[kLabelField];
    blank(aClassLabel, kLabelField);
    blank(aQuantLabel, kLabelField);
    for (int k = 0; k < col.nClass; ++k) {
      const LevelNameNode* pNode = col.aClass[k];
      if (pNode == nullptr) continue;
      // Crossed components use their owner's name prefix with the coded name and the coded label.
      // The others use columnName, which zmnprcl already prefixed, and the level label.
      if (k < col.nCrossed) {
        const ClassNameRec& rec = *pNode->owner;
        const int nCoded = coded_length(pNode->codedName, kNameField);
        zClass += prefixed(rec, name_prefix(rec),
                           std::string(pNode->codedName, static_cast<size_t>(nCoded)));
        zmnlcon(aClassLabel, pNode->codedLabel, kLabelField, kLabelField, pSep, nSep);
      } else {
        zClass += trimmed(pNode->columnName, kNameField);
        zmnlcon(aClassLabel, pNode->levelLabel, kLabelField, kLabelField, pSep, nSep);
      }
      // The class part is cut to N after each component, so it never exceeds N before the
      // continuous part is added.
      zClass = cut(zClass, n);
    }
    const int nQuant = col.nQuant;
    for (int j = 0; j < nQuant; ++j) {
      const QuantNameRec* pQuant = col.aQuant[j];
      if (pQuant == nullptr) continue;
      // t keeps one character for each continuous component still to come. Example: N 32, two
      // continuous components and a 20-character class part give the first name at most 11
      // characters, leaving 1 for the second.
      const int t =
          n - nQuant + j + 1 - static_cast<int>(zClass.size()) - static_cast<int>(zQuant.size());
      if (t > 0) zQuant += cut(trimmed(pQuant->name, kNameField), t);
      const bool bLabel =
          record::vzatl(' ', pQuant->label, kLabelField) == 0 || (nQuant == 1 && col.nClass == 0);
      if (bLabel) {
        zmnlcon(aQuantLabel, pQuant->label, kLabelField, kLabelField, pSep, nSep);
      } else {
        zmnlcon(aQuantLabel, pQuant->name, kLabelField, kNameField, pSep, nSep);
      }
    }
    const bool bQuantFirst = col.quantFirst != 0;
    // Both orders are cut to N, although the continuous budget above was measured against the
    // class part's length.
    store(col.name, kNameField, cut(bQuantFirst ? zQuant + zClass : zClass + zQuant, n));
    char* pFirst = bQuantFirst ? aQuantLabel : aClassLabel;
    const char* pSecond = bQuantFirst ? aClassLabel : aQuantLabel;
    // The two label parts are joined with the same separator in the chosen order, then copied out.
    zmnlcon(pFirst, pSecond, kLabelField, kLabelField, pSep, nSep);
    std::memcpy(col.label, pFirst, kLabelField);
  }
}

void zmzname(void* pHostContext, char* pText, int nWidth, int mode) {
  if (pText == nullptr || nWidth <= 0) return;
  if (mode == 1) {
    host::zname(pHostContext, pText, nWidth);
    return;
  }
  const char* pNul =
      static_cast<const char*>(std::memchr(pText, '\0', static_cast<size_t>(nWidth)));
  // Everything from the first NUL on becomes blank, so the text is a plain blank-padded field
  // before it is justified.
  if (pNul != nullptr) blank(pText + (pNul - pText), nWidth - static_cast<int>(pNul - pText));
  record::wzstjls(pText, nWidth, 'L', nullptr, nullptr);
  if (option_is_any()) return;
  const int nText = record::wzstrip(pText, nWidth);
  static constexpr char kNumber[] = "1234567890.-+E";
  // Empty texts and texts starting with 'E' are kept as they are.
  if (nText == 0 || pText[0] == 'E') return;
  // Any character outside the number set ends the function. Only texts made entirely of number
  // characters are rewritten.
  if (record::wzstver(pText, nText, kNumber, sizeof kNumber - 1) >= 0) return;
  for (int i = 0; i < nText; ++i) {
    char& c = pText[i];
    if (host::is_name_char(c)) continue;
    // Example: "-1.5" becomes "N1D5" and "1E+3" becomes "1EP3".
    c = c == '+' ? 'P' : c == '-' ? 'N' : c == '.' ? 'D' : '_';
  }
}

int zmnlcon(char* pDest, const char* pSource, int nDestWidth, int nSourceWidth, const char* pSep,
            int nSep) {
  const int nDest = record::wzstrip(pDest, nDestWidth);
  const int nSource = record::wzstrip(pSource, nSourceWidth);
  // Bytes past the destination's text are not cleared. The field is expected to be blank-padded
  // already.
  if (nSource <= 0) return std::max(nDest, 0);
  int at = std::max(nDest, 0);
  if (at > 0) {
    // The separator is clipped at the destination's end, and a negative nSep counts as 0. Example:
    // "A" joined with "B" by " * " gives "A * B" and returns 5.
    const int nCopy = std::min(std::max(nSep, 0), nDestWidth - at);
    if (nCopy > 0) std::memcpy(pDest + at, pSep, static_cast<size_t>(nCopy));
    at += std::max(nCopy, 0);
  }
  const int nCopy = std::min(nSource, nDestWidth - at);
  if (nCopy > 0) std::memcpy(pDest + at, pSource, static_cast<size_t>(nCopy));
  return at + std::max(nCopy, 0);
}

void zmnsuff(ColumnNameRec* aColumn, int count, int nWidth, const char* pSuffix, int nSuffix,
             int mode) {
  // A width below 1 means N. Widths above the field size are capped, and the suffix is limited to
  // the width.
  if (nWidth < 1) nWidth = name_limit();
  nWidth = std::min(nWidth, kNameField);
  nSuffix = std::clamp(nSuffix, 0, nWidth);
  for (int i = 0; i < count; ++i) {
    char* pName = aColumn[i].name;
    const int nName = std::min(record::wzstrip(pName, kNameField), nWidth);
    int at = 0;
    if (mode == 0) {
      // Example: width 8, name "ABCDEFG" and suffix "_1". Mode 0 puts it at 6, giving "ABCDEF_1".
      // Other modes put it at 5, giving "ABCDE_1".
      at = nName + nSuffix >= nWidth ? nWidth - nSuffix : nName;
    } else {
      at = nName - nSuffix;
    }
    // The clamp keeps the suffix inside the width. A name shorter than the suffix gets it at
    // position 0.
    at = std::clamp(at, 0, nWidth - nSuffix);
    std::memcpy(pName + at, pSuffix, static_cast<size_t>(nSuffix));
  }
}

void zmncomp(char* pDest, const char* pA, const char* pB, int nDestWidth, int nA, int nB) {
  int at = 0;
  for (const auto& [p, n] : {std::pair{pA, nA}, std::pair{pB, nB}}) {
    for (int i = 0; i < n && at < nDestWidth; ++i) {
      // Inner blanks are dropped as well. For example, "A B" and "C" give "ABC".
      if (p[i] != ' ') pDest[at++] = p[i];
    }
  }
  blank(pDest + at, nDestWidth - at);
}

void zmnjust(const char* pSource, char* pDest) {
  const int n = name_limit();
  const char* pNul = static_cast<const char*>(std::memchr(pSource, '\0', static_cast<size_t>(n)));
  // The text ends at the first NUL within N characters, or at N.
  const int nText = pNul != nullptr ? static_cast<int>(pNul - pSource) : n;
  int first = 0;
  while (first < nText && pSource[first] == ' ') ++first;
  char aCopy[kNameField];
  blank(aCopy, kNameField);
  // Copying through aCopy lets pDest be the same buffer as pSource. An all-blank source gives a
  // blank name.
  std::memcpy(aCopy, pSource + first, static_cast<size_t>(nText - first));
  std::memcpy(pDest, aCopy, static_cast<size_t>(n));
}

namespace {

void log_line(const std::string& z) {
  host::xpline(host::xplogl(0), z.data(), static_cast<int>(z.size()));
}

// The rule line that separates records and levels in both dumps.
const std::string kDashes(51, '-');

// A field's text up to its width (or its first NUL), trailing blanks kept.
std::string field(const char* p, int nWidth) {
  // A null pointer gives an empty text, since sepnv and sepint may be null. Unlike trimmed,
  // trailing blanks are kept, so the dump shows the padding before the closing ".".
  if (p == nullptr) return {};
  const void* pNul = std::memchr(p, '\0', static_cast<size_t>(nWidth));
  return std::string(p, pNul != nullptr ? static_cast<const char*>(pNul) - p : nWidth);
}

}  // namespace

void zmnducl(const ClassNameRec* aRecord, int count) {
  const int n = name_limit();
  for (int i = 0; i < count; ++i) {
    const ClassNameRec& rec = aRecord[i];
    log_line(kDashes);
    log_line(fmt::format("name     = {}.", field(rec.name, n)));
    log_line(fmt::format("reflev   = {}.", field(rec.reflev, kNameField)));
    log_line(fmt::format("label    = {}.", field(rec.label, kLabelField)));
    log_line(fmt::format("nfl      = {}.", rec.nfl));
    log_line(fmt::format("nflen    = {}.", rec.nflen));
    log_line(fmt::format("cprefix  = {}.", rec.cprefix));
    log_line(fmt::format("lprefix  = {}.", rec.lprefix));
    log_line(fmt::format("sepnv    = {}.", field(rec.sepnv, std::max(rec.sepnvLength, 0))));
    // A NUL order byte is printed as a blank.
    log_line(fmt::format("order    = {}.", rec.order == '\0' ? ' ' : rec.order));
    log_line(fmt::format("varnum   = {}.", rec.varnum));
    log_line(fmt::format("nclasses = {}.", rec.nclasses));
    log_line(fmt::format("classnum = {}.", rec.classnum));
    log_line(fmt::format("index    = {}.", rec.index));
    log_line(fmt::format("numeric  = {}.", rec.numeric));
    log_line(fmt::format("reflevfound= {}.", rec.reflevfound));
    log_line(fmt::format("firstinfun= {}.", rec.firstinfun));
    log_line(fmt::format("orthcoding= {}.", rec.orthcoding));
    for (const LevelNameNode* p = rec.levels; p != nullptr; p = p->next) {
      log_line(kDashes);
      log_line(fmt::format("  class    = {}.", field(p->levelName, n)));
      log_line(fmt::format("  label    = {}.", field(p->levelLabel, kLabelField)));
      log_line(fmt::format("  freq     = {:g}.", p->freq));
      log_line(fmt::format("   addflag = {}.", p->addflag));
      log_line(fmt::format("  next     = {}.", static_cast<const void*>(p->next)));
    }
  }
}

void zmnduef(const ColumnNameRec* aColumn, int count) {
  const int n = name_limit();
  // The heading is written only when more than one column is dumped.
  if (count > 1) {
    log_line(kDashes);
    log_line("Name (func num,effect num,nways) -> vars -> levels");
    log_line(kDashes);
  }
  for (int i = 0; i < count; ++i) {
    const ColumnNameRec& col = aColumn[i];
    const std::string zName = trimmed(col.name, n);
    auto head = [&](const char* zKind, int nWays) {
      // Function number, effect number and the number of components are each printed right-aligned
      // in 5 columns.
      return fmt::format("{}{} ({:5},{:5},{:5}) ->", zKind, zName, col.functionNumber,
                         col.effectNumber, nWays);
    };
    if (col.nClass > 0) {
      std::string z = head("CLASS: ", col.nClass);
      for (int k = 0; k < col.nClass; ++k) {
        const LevelNameNode* pNode = col.aClass[k];
        // First the owners' names, then after "->" the level names. Null entries and null owners
        // are skipped.
        if (pNode != nullptr && pNode->owner != nullptr) z += " " + trimmed(pNode->owner->name, n);
      }
      z += " ->";
      for (int k = 0; k < col.nClass; ++k) {
        if (col.aClass[k] != nullptr) z += " " + trimmed(col.aClass[k]->levelName, n);
      }
      log_line(z);
    }
    if (col.nQuant > 0) {
      std::string z = head("QUANT: ", col.nQuant);
      for (int j = 0; j < col.nQuant; ++j) {
        if (col.aQuant[j] != nullptr) z += " " + trimmed(col.aQuant[j]->name, n);
      }
      log_line(z);
    }
    // A null sepint shows the default " * " that zmname uses in its place.
    log_line(fmt::format("sepint   = {}.", col.sepint != nullptr
                                               ? field(col.sepint, std::max(col.sepintLength, 0))
                                               : std::string(kDefaultComponentSeparator)));
  }
}

}  // namespace levelize
