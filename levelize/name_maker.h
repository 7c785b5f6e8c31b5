#pragma once
// Private to the levelization: the design-column name maker of the class-name scheme. Its caller
// (ParmName) fills one ClassNameRec per classification variable or constructed effect, with one
// LevelNameNode per level, one QuantNameRec per continuous variable and one ColumnNameRec per
// design column pointing at the nodes and records that make up the column; zmnprcl prepares
// every class record's level labels and level names, zmname composes every column's name and
// label. Every text is a blank-padded fixed-width field; a name is at most N characters, N being
// the host's longest variable name (zvnamlen, at most 32); labels are 256 characters.
//
// The name maker's routines: `zmnalcl`, `zmnprcl`, `zmname`, `zmzname` and their text helpers and
// dumps.

#include <cstdint>

#include "host/anchor.h"

namespace levelize {

inline constexpr int kNameField = 32;
inline constexpr int kLabelField = 256;

struct ClassNameRec;

// One level of a class record, linked in level order.
struct LevelNameNode {
  LevelNameNode* next;
  char levelName[kNameField];    // the level's name ("class" in the dumps)
  char levelLabel[kLabelField];  // the level's label; zmnprcl puts the class label in front
  // The texts a coding uses instead of the level ("OEFF3"); a first byte NUL when none.
  char codedName[kNameField];
  char codedLabel[kLabelField];
  ClassNameRec* owner;
  char columnName[kNameField];  // built by zmnprcl: the name prefix and the level name
  double freq;                  // only dumped
  int16_t addflag;              // only dumped
};

// One classification variable or constructed effect (made by zmnalcl).
struct ClassNameRec {
  char name[kNameField];    // blank-filled to N
  char reflev[kNameField];  // reference level text, only dumped
  char work[kLabelField];   // scratch while labels are composed
  char label[kLabelField];
  int32_t nfl;        // room kept for the level part of a name (the format name's length)
  int32_t nflen;      // only dumped
  int32_t cprefix;    // characters of name that begin every level name; -1 automatic
  int32_t lprefix;    // characters of label that begin every level label; -1 automatic
  int32_t nameLimit;  // a name length below N for this variable; 0 none
  int32_t sepnvLength;
  const char* sepnv;       // separator between class label and level label; null: one blank
  LevelNameNode* levels;   // the first level node
  char name2[kNameField];  // blank-filled, not used
  char order;              // only dumped, as the fields below
  int32_t varnum;
  int32_t nclasses;
  int32_t classnum;
  int32_t index;
  int16_t numeric;  // the level labels are numbers: their common leading blanks are removed
  int16_t reflevfound;
  int16_t firstinfun;
  int16_t orthcoding;
};

// One continuous variable.
struct QuantNameRec {
  char name[kNameField];
  char label[kLabelField];  // blank when the variable has none
};

// One design column: its components in, its name and label out.
struct ColumnNameRec {
  char name[kNameField];
  char label[kLabelField];
  LevelNameNode** aClass;  // class components, the crossed ones first
  int32_t nClass;
  int32_t nCrossed;
  QuantNameRec** aQuant;  // continuous components
  int32_t nQuant;
  int32_t sepintLength;
  const char* sepint;      // separator between components; null: " * "
  int16_t quantFirst;      // 0: the class part first
  int32_t functionNumber;  // only dumped
  int32_t effectNumber;    // only dumped
};

// `count` zero-filled class records from the pool with name, name2, work and label blank-filled
// and cprefix = lprefix = -1; null when the pool cannot give them.
ClassNameRec* zmnalcl(int count, host::MemoryPool* pPool);
// Prepares each record: numeric level labels moved left, then per level its label (class label,
// separator, level label, fitted into 256), its coded label likewise, its normalised coded name
// and its column name (name prefix and normalised level name, made valid).
void zmnprcl(ClassNameRec* aRecord, int count);
// Composes each column's name (class part, then continuous part, or the reverse) and label.
void zmname(ColumnNameRec* aColumn, int count);
// Name normalisation of a blank-padded text of nWidth bytes in place. Mode 1: the host's zname.
// Mode 0: left-justified, blank from the first NUL; unless VALIDVARNAME begins with "ANY", a
// text made only of "1234567890.-+E" (no "E" first) gets "+" -> "P", "-" -> "N", "." -> "D" and
// any other character outside letters, digits and "_" -> "_".
void zmzname(void* pHostContext, char* pText, int nWidth, int mode);
// Appends the source's text (trailing blanks dropped) to the destination's text after the
// separator when both are non-empty; an empty destination receives the source alone; an empty
// source changes nothing. Nothing is written past the destination width. Returns the length of
// the destination's text.
int zmnlcon(char* pDest, const char* pSource, int nDestWidth, int nSourceWidth, const char* pSep,
            int nSep);
// Puts a suffix into each column's name: L = the name's length without trailing blanks, at most
// nWidth (below 1: N); mode 0 at L, or at nWidth - suffix length when L + suffix length reaches
// nWidth; other modes at L - suffix length (over the name's last characters).
void zmnsuff(ColumnNameRec* aColumn, int count, int nWidth, const char* pSuffix, int nSuffix,
             int mode);
// pDest := the non-blank characters of a, then those of b, until it is full; blank-padded.
void zmncomp(char* pDest, const char* pA, const char* pB, int nDestWidth, int nA, int nB);
// Left-justifies an N-character name (up to a NUL) into pDest, blank-padded to N.
void zmnjust(const char* pSource, char* pDest);
// Writes the column records to the host log (a diagnostic dump).
void zmnduef(const ColumnNameRec* aColumn, int count);
// Writes the class records to the host log (a diagnostic dump).
void zmnducl(const ClassNameRec* aRecord, int count);

// N: the host's longest variable name, at most 32.
int name_limit();

}  // namespace levelize
