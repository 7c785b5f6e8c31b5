#pragma once
// Thin bridge from the module to host services every subsystem uses: pool thunks, numbered
// messages, the ending for memory that cannot be had and the exits.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/anchor.h"
#include "host/codes.h"
#include "host/types.h"

namespace record {

struct RunState;

// Allocates from a pool through its first entry; flag bit 0x2 zero-fills. Null when the pool
// refuses.
void* vmalcp_handler(host::MemoryPool* pPool, int64_t nBytes, uint64_t flags);
// A second copy of vmalcp_handler that nothing calls.
void* vmalloc_handler(host::MemoryPool* pPool, int64_t nBytes, uint64_t flags);
// Returns a block to its pool through its second entry (size allocated, or -1 with flags 4).
void vmfree_handler(host::MemoryPool* pPool, void* p, int64_t nSize, uint64_t flags);

// Writes numbered message (set, number) with its arguments to the host log, or, on a thread
// whose messages are captured, keeps it in the capture.
void log_message(int set, int number, std::initializer_list<host::MsgArg> args = {});

// A message kept by a capture, its texts copied; `onceKind` (-1 for none) and `onceIndex` name
// the warn-once switch that gave it (`once_message`).
struct CapturedMessage {
  int set = 0;
  int number = 0;
  std::vector<host::MsgArg> aArg;
  std::vector<std::string> aText;  // per argument: its text (names and texts)
  int onceKind = -1;
  int32_t onceIndex = 0;
  // Not a message: the place of a table or graph that the thread's output hold kept (mark_output).
  bool bOutputMark = false;
  // Not a message: the end of a pass of rows given to output data set hRows, whose rows are held
  // back (mark_rows); through put descriptor hRowsPut when its rows are held apart.
  host::Handle hRows = 0;
  host::Handle hRowsPut = 0;
  // Not a numbered message of the module: a log line the host wrote on the capturing thread (its
  // text as it stands, with its kind), kept when the capture keeps host lines.
  bool bHostLine = false;
  std::string zHostLine;
  host::LogLineKind hostKind = host::LogLineKind::kNote;
};
// The messages of one imputation run on a worker thread, in order, written to the log when the
// imputation is committed (after those of the imputations before it).
struct MessageCapture {
  std::vector<CapturedMessage> aMessage;
  int pendingOnceKind = -1;
  int32_t pendingOnceIndex = 0;
  // The thread holds its output (host::rpxhuse): each table closed and graph asked for is marked
  // among the messages, and so is each item the host kept in the hold for its own services (a
  // device graph's catalog entry: a host line of kind kOutputMark), so that the commit releases
  // them in their place.
  bool bOutputMarks = false;
  // The log lines the host writes on the thread (a utility member's failure, a memory refusal, a
  // service's message) are kept among the messages in their place (host::xpmsink), rather than
  // written to the log at once; nHostLines counts them, so that a worker may void a group that
  // met one and run it again on the step's thread.
  bool bHostLines = false;
  int nHostLines = 0;
  // The rows of the output data sets are held apart by the put descriptors they are given through
  // (host::xyvphld), rather than by the outputs (host::xyvhold): a BY group run beside others.
  bool bRowsApart = false;
};
// The calling thread's messages go to *pCapture from now on (null: to the log again); with
// pCapture->bHostLines, so do the log lines the host writes on the thread, until the next call
// (*pCapture stays where it is until then).
void capture_messages(MessageCapture* pCapture);
// The capture the calling thread's messages go to (null: the log), for a caller that captures a
// step's messages apart and then gives the thread back to it.
MessageCapture* current_capture();
// The next message of the calling thread is given once per run state for warn-once switch
// `kind` (an index of its choosing) of position `index`: a capture keeps the switch with it, so
// that the commit writes it only when no earlier imputation gave it. Nothing without a capture.
void once_message(int kind, int32_t index);
// Writes a captured message to the host log (a host line as it stands: the bytes it would have
// written at once).
void write_message(const CapturedMessage& message);
// Marks the place of the table or graph the calling thread's output hold has just kept, when its
// capture marks output; nothing otherwise. Called by the output calls that deliver one.
void mark_output();
// Marks the end of a pass of rows given to output data set hSet through put descriptor hPut, when
// the calling thread's capture marks output and hSet holds back its rows (host::xyvhold 1), or hPut
// holds them apart (host::xyvphld 1, with MessageCapture::bRowsApart): the commit writes them
// there. Called by the writers of the output data sets after each pass; nothing otherwise.
void mark_rows(host::Handle hSet, host::Handle hPut);
// Reports rows of output data set hSet that could not be written (status of the hold's release)
// as the writers report a failed append (xofprc, operation 4).
void report_rows_failed(host::Handle hSet, int status);
// Commits a capture that marks output with its output hold pHold (host::rpxhold), on the step's
// thread: begins the hold's BY group, then in the order made hands each message to `write` (which
// writes it, or leaves out a warn-once message given before) and releases the hold's next table
// or graph at each mark; then what the hold has left. A graph that could not be drawn or written
// at its release is handed, with the release's tolerated status, to `notMade` (when given) right
// there, so that what the step says of it stands in its place. 0, or the tolerated status of the
// last graph that could not be drawn or written. A listing that cannot be written ends the step
// within the release (host::rpxhrel), so it must not run in a destructor. At the end of a pass of
// rows (mark_rows) it writes the output's rows held back up to there; when they cannot be written
// it reports the failure as the writers do (xofprc), sets *pRowsFailed and stops: what the capture
// and the hold keep after that place is left unreleased, as the group would have ended there.
int release_captured(const MessageCapture& capture, void* pHold,
                     const std::function<void(const CapturedMessage&)>& write,
                     bool* pRowsFailed = nullptr,
                     const std::function<void(int status)>& notMade = nullptr);

// Puts the calling thread in namespace `space` (not 0) of utility members for the helper's life
// (host::xmspace): the members it opens by name are its own, apart from those of the same names
// on the step's thread and on other threads; at the end of its life the members it left open are
// closed and their files removed, and the thread is back in namespace 0. status() is the
// service's answer (0, or kUtilityBadRequest when the thread was in another namespace already).
class MemberSpace {
 public:
  explicit MemberSpace(int space);
  ~MemberSpace();
  MemberSpace(const MemberSpace&) = delete;
  MemberSpace& operator=(const MemberSpace&) = delete;
  int status() const { return status_; }

 private:
  int status_;
};

// Abandons the current BY group: writes message 661/number with its arguments, raises the run's
// return code to 112 and returns 1, the result that makes the driver abandon the group.
int abandon_group(RunState& rs, int number, std::initializer_list<host::MsgArg> args = {});
// The same after a failing host service has written its own message.
int abandon_group(RunState& rs);

// What a step that fails a group leaves unimputed, as its messages name it: "the BY group" when
// the step has BY variables, else "the data set".
const char* group_scope(bool bByGroups);
const char* group_scope(const RunState& rs);
// A count of observations as a message argument: a whole number as an integer, else (a total of
// FREQ weights) as a real.
host::MsgArg count_arg(double n);

// Memory that cannot be had: message 39/2 naming `zWhat` (a few words that fit "Out of memory for
// %1: ...", such as "the parameters of the model of y") and nBytes, then exit code 1016.
void out_of_memory(const std::string& zWhat, int64_t nBytes);
// Message 39/2 alone, for the one refusal whose ending the caller decides (the logistic fitter's
// first work area abandons the BY group).
void report_out_of_memory(const std::string& zWhat, int64_t nBytes);
// True when nBytes may be asked of the host: no more than one request can be given at all (the
// host's xmavail). Otherwise ends the run as out_of_memory does (false, should the host return).
// Work arrays sized by the data are checked with it before they are asked for.
bool memory_available(const std::string& zWhat, int64_t nBytes);
// a x b for sizes and counts that are not negative: INT64_MAX when the product does not fit, a
// size that no request can be given.
int64_t size_product(int64_t a, int64_t b);
// a + b for sizes that are not negative, INT64_MAX when the sum does not fit.
int64_t size_sum(int64_t a, int64_t b);

// Ends the run through the host's exit service with `code`. Code after the call must stay
// harmless: a host may return from it.
void exit_run(host::ExitCode code);
// The same at the end of a step, with the step's return code (0, 4 or 112).
void exit_run(host::ReturnCode code);

}  // namespace record
