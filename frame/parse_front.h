#pragma once
// The module's side of the statement parse: the parser-control record over the generated
// grammar tables (vupg), the installation of the host's tokenizer and semantic-action entries,
// the engine run (xsparse) and the statement begin and end checks (bcheck, acheck). The readers
// of the name lists and pair lists a statement node holds are in record/statement_lists.h.

#include "host/instance.h"
#include "host/parse.h"

namespace frame {

// Builds the run's ParserControl from the general allocator (flags 0x2004): the constant
// template with the fifteen table pointers. No memory: exit code 1016.
host::ParserControl* vupg();
// Installs what the control record lacks (tokenizer entry xttk, semantic entry xsem, the token
// anchor of xtanch) and runs the engine over the step's statements with the trace level of the
// ProcInstance (2 SYN, 1 SEM) and the statement routines of `pOptions`. Returns the engine's
// result; the parse status is left in the ProcInstance.
int xsparse(host::ParserControl* pControl, host::ParseOptions* pOptions);
// Store `pRoutine` as the tokenizer / semantic-action entry after turning it into a
// host-callable handle; a failed conversion logs 129/54 and ends the run with exit code 1012.
void xsctok(host::ParserControl* pControl, void* pRoutine);
void xscsem(host::ParserControl* pControl, void* pRoutine);
// Stores the token anchor.
void xsctrak(host::ParserControl* pControl, host::TokenAnchor* pAnchor);

// Statement begin routine: CLASS after a MONOTONE or FCS statement ends the run (661/217,
// exit code 2000); MONOTONE and FCS start the effect parser with NAMELEN= (or 20). Returns 0.
int bcheck();
// Statement end routine, also called after each method specification closes: a parse error
// ends the run with the engine's status (2000 for a syntax error, 1008 for a data set that
// cannot be opened or created); a method specification with "=" and no effects logs 661/219
// (exit code 3000); more than one new specification with effects at one check logs 661/220
// (exit code 3000). Counts the accepted specifications in the first 32 bits of the RunState.
// Returns 0.
int acheck();

// Runs the parse of the step's statements for set-up: hangs `pRunState` (its first 32 bits
// zero) on the ProcInstance and the procedure context, builds the parser control and runs the
// engine with bcheck and acheck. A non-zero parse status ends the run with that status.
void parse_statements(void* pRunState);

}  // namespace frame
