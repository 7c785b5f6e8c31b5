#pragma once
// Readers of option slots and flags of the parse result, for the run set-up and the statement
// readers of the subsystems; the general helpers over the run record are in record/run_support.h.

#include <cstdint>
#include <span>

#include "host/codes.h"
#include "host/parse.h"
#include "host/slot_reader.h"
#include "host/types.h"
#include "record/grammar_names.h"
#include "record/run_support.h"

namespace frame::setup {

// The statement-node reader (host/slot_reader.h).
using host::flag;
using host::given;
using host::given_slot;
using host::int_list;
using host::number_list;
using host::number_or;

// An integer option slot checked against what its field holds: the truncated value, or message
// 661/201 and exit code 3000 when it exceeds `largest`.
int32_t int_option(const host::StatementNode& node, grammar::Slot slot, int32_t fallback,
                   const char* zOption, int32_t largest = INT32_MAX);

}  // namespace frame::setup
