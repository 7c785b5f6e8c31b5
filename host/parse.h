#pragma once
// The parse result the host's parse engine builds and the module reads: statement nodes with
// their flags and option slots, and name lists. Layouts are shared with the engine, so offsets
// are pinned.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/types.h"

namespace host {

// One option of a node (slot k at 24 k of the node's slot array).
struct OptionSlot {
  uint8_t bGiven;    // 0: non-zero when the option was given
  uint8_t bLibrary;  // 1: for the library part of a two-level name, non-zero when written
  uint8_t reserved[6];
  // 8: a double (number or choice value), a 32-bit count (list) or length (text), a 64-bit data
  // set handle, or a name of up to 8 characters (blank-padded).
  union {
    double dValue;
    int32_t nCount;
    Handle hDataSet;
    char aName[8];
  } value;
  // (For a list, the 32-bit word at 12 holds its capacity in items: list_capacity below.)
  // 16: the list's values, the text's characters, a NameList, or one part of a two-level name.
  void* pData;
};
static_assert(sizeof(OptionSlot) == 24);
static_assert(offsetof(OptionSlot, value) == 8);
static_assert(offsetof(OptionSlot, pData) == 16);

// A node of the parse result: the first node carries the VU statement and all top-level
// options; sub-nodes carry method specifications, MNAR items and TRANSFORM items.
struct StatementNode {
  StatementNode* pNext;  // 0: null ends the list
  char aKeyword[8];      // 8: upper case, blank-padded ("VU      ", "REG     ", "MODEL   ")
  uint8_t reserved0[24];
  uint8_t aFlag[10];  // 40: flag n is bit 7 - n % 8 of byte n / 8
  uint8_t reserved1[30];
  OptionSlot* aSlot;  // 80: 80 slots for the first node, 20, 40 or 50 for sub-nodes
  int32_t nSlot;      // 88: how many slots aSlot holds
  uint8_t reserved2[4];
};
static_assert(offsetof(StatementNode, aKeyword) == 8);
static_assert(offsetof(StatementNode, aFlag) == 40);
static_assert(offsetof(StatementNode, aSlot) == 80);

inline bool node_flag(const StatementNode& node, int n) {
  return (node.aFlag[n / 8] >> (7 - n % 8)) & 1;
}
inline void set_node_flag(StatementNode& node, int n) {
  node.aFlag[n / 8] |= static_cast<uint8_t>(1u << (7 - n % 8));
}

// A block of a name list (option values of list kind 9): names one after another, each a length
// byte and its characters.
struct NameListBlock {
  uint8_t reserved0[8];
  NameListBlock* pNext;  // 8: null at the end
  uint8_t reserved1[8];
  int64_t iLastName;  // 24: index over the whole list of this block's last name
  uint8_t aName[1];   // 32: the names (the block is allocated longer)
};
static_assert(offsetof(NameListBlock, pNext) == 8);
static_assert(offsetof(NameListBlock, iLastName) == 24);
static_assert(offsetof(NameListBlock, aName) == 32);
using NameList = NameListBlock;

// Capacity (items) of a list slot: the 32-bit word after the count.
inline int32_t list_capacity(const OptionSlot& slot) {
  int32_t n;
  std::memcpy(&n, reinterpret_cast<const uint8_t*>(&slot.value) + 4, sizeof n);
  return n;
}
inline void set_list_capacity(OptionSlot& slot, int32_t n) {
  std::memcpy(reinterpret_cast<uint8_t*>(&slot.value) + 4, &n, sizeof n);
}

// The named arguments of the semantic actions (host/parse_arguments.def): ListKind, StoreKind,
// VariableItem, DataSetUse, DataSetRole, NumberStep, ByStep, DataSetOptionsStep, EffectStep and
// EffectOperator.
#define PARSE_ARGUMENTS(name, type) enum class name : type {
#define PARSE_ARGUMENT(enumName, name, grammarName, value) name = (value),
#define PARSE_ARGUMENTS_END \
  }                         \
  ;
#include "host/parse_arguments.def"
#undef PARSE_ARGUMENTS
#undef PARSE_ARGUMENT
#undef PARSE_ARGUMENTS_END

// One value-list item (MODELOBS=, ADJUSTOBS=): the value as written, at most 16 characters,
// NUL-terminated.
struct ValueText {
  char zText[17];
};
static_assert(sizeof(ValueText) == 17);

// One item of a token list (COV pair lists): a name or the star, as written (a name keeps its
// case), NUL-terminated.
struct PairToken {
  int16_t nLen;
  char zText[34];
};
static_assert(sizeof(PairToken) == 36);

// A name part kept in an option slot (two-level names of GOUT=): a 16-bit length, then the
// characters.
struct NamePart {
  int16_t nLen;
  char aText[32];
};

// A token of the statements, as the tokenizer makes it. The engine owns tokens for the whole
// parse; the effect parser may keep pointers to them until the parse ends.
struct Token {
  int16_t iClass;      // 0: token class (1..19) or punctuation terminal (20..28, 198)
  int16_t nText;       // 2: length of the text as written
  int32_t iLine;       // 4: 1-based line in the step's statements
  int32_t iColumn;     // 8: 1-based column
  int32_t nValue;      // 12: length of pValue
  double dValue;       // 16: INT, NBR, DATE, TIME, DATETIME and MISSING values (days or seconds
                       //     since 1 January 1960 for the literals); missing for other tokens
  Token* pNext;        // 24: the token after it, once read
  const char* pValue;  // 32: decoded text: a quoted string or name literal without its quotes
                       //     and suffix, doubled quotes made single; else the text as written
  int64_t iIndex;      // 40: 0-based position in the step's tokens
  const char* pText;   // 48: the text as written
};
static_assert(offsetof(Token, dValue) == 16);
static_assert(offsetof(Token, pValue) == 32);
static_assert(offsetof(Token, pText) == 0x30);
static_assert(sizeof(Token) == 56);

// Token classes and punctuation terminals of the grammar (terminal numbers).
enum TokenClass : int16_t {
  kEndStatement = 1,  // ENDJB: ";"
  kNameToken = 2,     // NAMEX
  kQuotedString = 3,  // QS
  kInteger = 4,       // INT
  kNumber = 5,        // NBR
  kCompound = 6,      // COMPOUND: lib.member
  kFormat = 7,        // FMT: BEST12. COMMA8.2
  kDate = 8,
  kTime = 9,
  kDateTime = 10,
  kMissingToken = 11,  // ".", ".A" .. ".Z", "._"
  kNameLiteral = 12,   // VLITERAL: 'any text'n
  kBadToken = 15,      // RESERVED1: text the tokenizer cannot read (the engine reports it)
  kOtherChar = 16,     // RESERVED2: a character that is no punctuation of the grammar ("+")
  kLeftParen = 20,
  kRightParen = 21,
  kStar = 22,
  kComma = 23,
  kMinus = 24,
  kSlash = 25,
  kColon = 26,
  kEquals = 27,
  kAt = 28,
  kBar = 198,
  kEndMarker = 199,  // "$$$": after the ENDJB of every statement
};

// The record of one effect-term action (action code 39): sub-action and value.
struct ActionRecord {
  int16_t action;
  int16_t value;
};

// The engine's semantic actions, by the code the grammar tables carry (host/parse_actions.def).
enum class ParseAction : int {
#define PARSE_ACTION(code, name, grammarName, arguments) name = (code),
#include "host/parse_actions.def"
#undef PARSE_ACTION
};

struct TokenAnchor;
struct ProcInstance;

// The grammar's symbol codes: terminals from 1, the non-terminal N k at kFirstNonterminal + k.
// The tables the grammar generator writes, the module's parser control and the parse engine
// all read it.
inline constexpr int kFirstNonterminal = 200;

// What the module hands the parse engine: the grammar tables, the tokenizer and
// semantic-action entries and the token anchor. The engine reads it, so offsets are pinned.
struct ParserControl {
  int16_t version;           // 0: 1
  int16_t firstNonterminal;  // 2: kFirstNonterminal, the code of N0
  int16_t nTerminal;         // 4: 199
  int16_t nParseList;        // 6: length of prslst
  const int16_t* prdlst;     // 8
  const uint16_t* prdndx;    // 16
  const uint16_t* lhstbl;    // 24
  const int16_t* prslst;     // 32
  const int16_t* prsndx;     // 40
  const uint16_t* actmap;    // 48
  const uint16_t* argndx;    // 56
  const int16_t* argtbl;     // 64
  const uint8_t* symtbl;     // 72
  const uint16_t* symndx;    // 80
  const uint16_t* symmap;    // 88
  const uint8_t* delcost;    // 96
  const uint8_t* inscost;    // 104
  const uint16_t* insndx;    // 112
  const uint16_t* instbl;    // 120
  int16_t infiniteCost;      // 128: 127
  int16_t maxInsertCost;     // 130: largest finite insertion cost of a non-terminal
  int16_t nInsertList;       // 132: length of instbl
  uint8_t reserved0[2];
  void* tokenizer;  // 136: host-callable tokenizer entry
  void* semantic;   // 144: host-callable semantic-action entry
  // 152: the generated sizes the engine checks every index against.
  int16_t nNonterminal;  // 152
  int16_t nProduction;   // 154
  int16_t nAction;       // 156
  int16_t nPrdlst;       // 158
  int16_t nArgtbl;       // 160
  uint8_t reserved1[6];
  const char* const* aNonterminalName;  // 168: readable names of N0.. for the syntax trace
  uint8_t reserved1b[192 - 176];
  int64_t nTokenClass;  // 192: 19
  uint8_t reserved2[248 - 200];
  TokenAnchor* tokenAnchor;  // 248
  uint8_t reserved3[336 - 256];
};
static_assert(sizeof(ParserControl) == 336);
static_assert(offsetof(ParserControl, firstNonterminal) == 2);
static_assert(offsetof(ParserControl, nTerminal) == 4);
static_assert(offsetof(ParserControl, nParseList) == 6);
static_assert(offsetof(ParserControl, prdlst) == 8);
static_assert(offsetof(ParserControl, instbl) == 120);
static_assert(offsetof(ParserControl, infiniteCost) == 128);
static_assert(offsetof(ParserControl, maxInsertCost) == 130);
static_assert(offsetof(ParserControl, nInsertList) == 132);
static_assert(offsetof(ParserControl, tokenizer) == 136);
static_assert(offsetof(ParserControl, semantic) == 144);
static_assert(offsetof(ParserControl, aNonterminalName) == 168);
static_assert(offsetof(ParserControl, nTokenClass) == 192);
static_assert(offsetof(ParserControl, tokenAnchor) == 248);

// Statement begin and end routines handed to the engine; both return 0.
using StatementCheckFn = int (*)();

// The options of one parse (a local of set-up, zero-filled).
struct ParseOptions {
  uint8_t reserved0[0x20];
  StatementCheckFn endRoutine;    // 0x20: acheck
  StatementCheckFn beginRoutine;  // 0x28: bcheck
  uint8_t reserved1[192 - 0x30];
};
static_assert(sizeof(ParseOptions) == 192);
static_assert(offsetof(ParseOptions, endRoutine) == 0x20);
static_assert(offsetof(ParseOptions, beginRoutine) == 0x28);

// The tokenizer entry: the next token of the step (an ENDJB-less end gives null).
using TokenizerFn = Token* (*)(TokenAnchor* pAnchor);
// The semantic-action entry: performs action a (1-based) of the tables.
using SemanticFn = void (*)(ParserControl* pControl, ProcInstance* pInstance, int iAction);

}  // namespace host
