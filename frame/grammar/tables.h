#pragma once
// The fifteen generated grammar tables of the statement grammar (frame/grammar/vu.grammar), in
// the formats the parse engine reads, with the generated sizes. Made at build time by
// frame/grammar/gen_grammar.cpp.

#include <cstdint>
#include <span>

namespace frame::grammar {

struct GrammarTables {
  std::span<const int16_t> prdlst;   // per production: length n, then its n symbols reversed
  std::span<const uint16_t> prdndx;  // start of production p in prdlst
  std::span<const uint16_t> lhstbl;  // left-hand non-terminal of production p
  std::span<const int16_t> prslst;   // parse table, row-displacement form
  std::span<const int16_t> prsndx;   // row start of non-terminal k (may be negative)
  std::span<const uint16_t> actmap;  // action code of action a, at a - 1
  std::span<const uint16_t> argndx;  // start of action a's arguments; 0xFFFF none
  std::span<const int16_t> argtbl;   // per action: argument count, then the arguments
  std::span<const uint8_t> symtbl;   // terminal names: length byte, characters
  std::span<const uint16_t> symndx;  // offset of terminal t's name, at t - 1
  std::span<const uint16_t> symmap;  // terminal renumbering (identity)
  std::span<const uint8_t> delcost;  // deletion cost of terminal t, at t - 1
  std::span<const uint8_t> inscost;  // insertion cost of terminal t (at t - 1), then N k
  std::span<const uint16_t> insndx;  // start of N k's cheapest string in instbl
  std::span<const uint16_t> instbl;  // per string: terminal count, then the terminals
  std::span<const char* const> aNonterminalName;  // readable names (traces, tests)
  int maxInsertCost;                              // largest finite insertion cost of a non-terminal
  int nValid;                                     // valid entries of the parse table
  int nNegative;  // of them, entries of productions that derive the empty string
};

const GrammarTables& grammar_tables();

inline constexpr int kTerminalCount = 199;
inline constexpr int kInfiniteCost = 127;

}  // namespace frame::grammar
