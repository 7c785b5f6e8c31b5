#pragma once
// The procedure-instance record: one per run, made by `xinit`, hung on the procedure context.
// The host's parse engine writes its first part, so the layout is shared and every offset is
// pinned.

#include <cstddef>
#include <cstdint>

#include "host/types.h"

namespace host {

struct StatementNode;
struct EffectParseState;

struct ParserControl;
struct Token;
struct ActionRecord;

// The effect-term action routine the parse engine calls for action code 39: the parser control,
// the current token and the action record (sub-action and value). Failures set parseStatus.
using EffectActionFn = void (*)(ParserControl* pControl, Token* pToken,
                                const ActionRecord* pAction);

struct ProcInstance {
  StatementNode* firstNode;  // 0: node of the VU statement, also carrying all top-level options
  uint8_t reserved0[8];
  StatementNode* lastNode;  // 16: the node the engine created last
  int16_t parseStatus;      // 24: 0 after a clean parse, else the engine's status
  uint8_t reserved1[72 - 26];
  Handle nameDataSet;   // 72: data set in whose variables names resolve (0 when none is open)
  int16_t currentSlot;  // 80: option slot of lastNode opened last by the list action
  uint8_t reserved2[160 - 82];
  EffectParseState* effectParse;  // 160: the effect parser's state, null until MONOTONE/FCS
  void* runState;                 // 168: the run's RunState
  uint8_t reserved3[240 - 176];
  Handle logLine;         // 240
  Handle printLine;       // 248
  uint8_t outputLine[8];  // 256: filled by xpoutl
  Handle messageLine;     // 264
  uint8_t reserved4[312 - 272];
  uint8_t synTrace;  // 312: 1 when DEBUG contains "SYN"
  uint8_t semTrace;  // 313: 1 when DEBUG contains "SEM"
  uint8_t reserved5[320 - 314];
  EffectActionFn effectAction;  // 320: installed by the effect parser when still null
  uint8_t reserved6[400 - 328];
};
static_assert(sizeof(ProcInstance) == 400);
static_assert(offsetof(ProcInstance, firstNode) == 0);
static_assert(offsetof(ProcInstance, lastNode) == 16);
static_assert(offsetof(ProcInstance, parseStatus) == 24);
static_assert(offsetof(ProcInstance, nameDataSet) == 72);
static_assert(offsetof(ProcInstance, currentSlot) == 80);
static_assert(offsetof(ProcInstance, effectParse) == 160);
static_assert(offsetof(ProcInstance, runState) == 168);
static_assert(offsetof(ProcInstance, logLine) == 240);
static_assert(offsetof(ProcInstance, printLine) == 248);
static_assert(offsetof(ProcInstance, outputLine) == 256);
static_assert(offsetof(ProcInstance, messageLine) == 264);
static_assert(offsetof(ProcInstance, synTrace) == 312);
static_assert(offsetof(ProcInstance, semTrace) == 313);
static_assert(offsetof(ProcInstance, effectAction) == 320);

}  // namespace host
