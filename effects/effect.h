#pragma once
// The parsed model effect: one term of a MONOTONE or FCS effect list after the effect parser has
// resolved its factors. The parser fills it; the levelization-model set-up and the sequential
// set-up read it (and the sequential set-up writes procedure-made ones of its own).

#include <cstddef>
#include <cstdint>

namespace effects {

// One nested-by-value entry: a 16-character blank-padded value with room for one more 8-byte
// word. No effect of this procedure's grammar has any.
struct EffectValue {
  char aText[16];
  uint64_t extra;
};
static_assert(sizeof(EffectValue) == 24);

// One model effect, zero-filled from the host task's pool; it lives as long as the run.
// Positions refer to the run's continuous effect-variable list (slot 1 of the first statement
// node) and to its CLASS list (slot 2), 0-based. Lists grow through xmrealc: a capacity of 0
// becomes 10, then doubles.
struct Effect {
  Effect* next;  // 0: the following effect of the chain it is on (bar, local or statement chain)
  int32_t contCount;       // 8: continuous factors: positions in slot 1, ascending, repeats kept
  int32_t contCapacity;    // 12
  int32_t* contList;       // 16
  int32_t crossCount;      // 24: crossed CLASS factors: positions in slot 2, ascending, no repeats
  int32_t crossCapacity;   // 28
  int32_t* crossList;      // 32
  int32_t nestCount;       // 40: nesting CLASS factors (in parentheses), ascending, no repeats
  int32_t nestCapacity;    // 44
  int32_t* nestList;       // 48
  int32_t valueNestCount;  // 56: factors nested by a value (var=value); none here
  int32_t valueNestCapacity;  // 60
  int32_t* valueNestList;     // 64
  int32_t valueCount;         // 72: their values
  int32_t valueCapacity;      // 76
  EffectValue* values;        // 80
  int32_t mark;        // 88: work word: last nesting position while a term is read; -1 discards
  int32_t type;        // 92: 0 for every effect of this grammar
  char* name;          // 96: the display name, NUL-terminated (set once, when added)
  int32_t nameLength;  // 104: its length in bytes
};
static_assert(offsetof(Effect, contCount) == 8);
static_assert(offsetof(Effect, contList) == 16);
static_assert(offsetof(Effect, crossCount) == 24);
static_assert(offsetof(Effect, crossList) == 32);
static_assert(offsetof(Effect, nestCount) == 40);
static_assert(offsetof(Effect, nestList) == 48);
static_assert(offsetof(Effect, valueNestCount) == 56);
static_assert(offsetof(Effect, values) == 80);
static_assert(offsetof(Effect, mark) == 88);
static_assert(offsetof(Effect, type) == 92);
static_assert(offsetof(Effect, name) == 96);
static_assert(offsetof(Effect, nameLength) == 104);
static_assert(sizeof(Effect) == 112);

// Number of factors of an effect (continuous, crossed and nesting entries together).
inline int effect_factor_count(const Effect& e) {
  return e.contCount + e.crossCount + e.nestCount;
}

}  // namespace effects
