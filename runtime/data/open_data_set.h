#pragma once
// Private to the data library: the state behind a data set handle and a descriptor handle, and
// the step's registry of them. The library (library.cpp) and the services (services_data.cpp)
// share it.
//
// The services (host/services_data.def: vector 212, and xvname, xofprc in vector 48). xvname
// hands out a record whose format and informat are cut into name, width and decimals; xvputd puts
// them together again, so an output variable defined from an input's record keeps its
// attributes. xofprc logs a data set's failed read or append once and fails the step; a writer
// that goes on gets the failure status again, without a new line in the log.
// xyvputn writes a block of rows through a put descriptor at the cost of one call: for each
// stretch of storage its fields are bound to (host::BoundBlock) the module hands the images of
// that storage for every row, one after another; a field bound elsewhere gives every row its
// bound value. A copied variable that is a BY variable of its input (numeric, or character with
// no text ending in blanks, held) gives every row of the block the value of the input's current
// BY group, as row by row (the module's blocks never span a group). A descriptor with another
// copied variable, or a character value that may be an input's observed text ending in blanks
// (both need the input's current observation, row by row), is refused before any row moves, and
// the module writes row by row; a character value whose input
// holds all its rows with no text of that variable ending in blanks
// (InputTable::held_without_blanks) takes no blanks of a row's own and goes in blocks. Unless
// THREADS=0 the writer writes behind the caller (TableWriter::write_behind, from the block that
// takes the data set to 2^20 cells, blocks of the module's full 2,048 rows only: a shorter one
// ends a merge, which waits for it at once; on CPUCOUNT - 1 threads, at most 4, which format
// blocks at once and write them in order): xyvputn copies the block's columns (a few blocks
// wait at most) and returns. xyvputn with no rows waits until every row given before is written and
// returns kBlockFailed when a write failed; the module calls it at the end of each pass of rows,
// so that a failure is reported within the pass that wrote the rows, as without the thread. A
// failure found otherwise (a later block, append_row, the commit) fails the data set as a failed
// append does. xyvkeep starts a sequence of rows that a later sequence writes again (each
// imputation of OUT= writes the same observations): with kTextsKeep the writer keeps each
// number's text by its place (TableWriter::keep_texts, within a quarter of the SORTSIZE budget,
// each part reserved from the step's memory account, which may refuse it). xyvgetn is the
// reading counterpart of xyvputn: up to a block of the current BY group's observations into the
// images of the storage a get descriptor's fields are bound to, taken straight from the held rows
// while the input's rows are held (InputTable::held_number, held_text; field by field, a number
// copied as it is held), else row by row from the file; a field relative to xyvget's record is
// refused (the module then reads row by row). xyvhold holds back an output's rows (row by row and
// in blocks): formatted into the writer's buffer, which grows beyond its size by what the step's
// memory account grants, and written only at the release; forgotten by -1, by the step's end
// (commit and discard) and by a refusal of the account, which xyvhold's release then reports.
//
// BY groups run at once, each on a thread of its own: an output's first put descriptor (xvputi)
// defines its variables; twins of it (xvputi with kPutTwin, made on the step's thread) bind the
// same variables to storage of the group's, and xvgett releases one. Each descriptor has its own
// pending row (xyvput), copies (xvputcs moves them to the group's view) and kept-text mode
// (xyvkeep); the output's append routine appends the row the calling thread moved last
// (row_moved). xyvphld 1, on the step's thread before the hand-over, makes a descriptor's own
// hold (RowHold): the rows appended through it, row by row and in blocks, are formatted on the
// appending thread into the hold's buffer, reserved from the step's account, never touching the
// writer or the data set's record; 2 marks a pass and 4 asks about a refusal there too; 3 and 0
// hand the rows to the writer (TableWriter::take_rows) on the step's thread, in group order. A
// refusal forgets that hold's rows alone; a failed hand-over fails the output as a failed append
// does. The rows held apart count nowhere (xoinfo, the step's end) until handed over, and are
// forgotten when the step ends or the twin is released.
//
// Lifecycle: every handle belongs to the running step. Threads of the step may find data sets,
// make, find and end descriptors and read at once, each data set and descriptor used by one thread
// at a time (a BY group's work on a thread of its own), while the step's thread opens data sets.
// Threads append to one output at once only through descriptors that hold their rows apart; the
// writer itself takes rows on the step's thread alone.
// The BY groups are made by one pass over the BY variables' cells at the first BY request (each
// group's first observation number, byte offset and BY values); data not in BY order (without
// NOTSORTED) log an ERROR naming the BY variables and the observation and fail the step. A read
// that finds the file changed logs "Data set X cannot be read: ..." (212/1) once and fails the
// step; every later read of the data set fails. An output is written to its temporary file as rows
// are appended; when the step ends (StepContext::finish_resources) it replaces the old data set
// whole if the step succeeded (return code 0 or 4, no host failure). After a failed step, or an
// output the module abandoned (xoabndn), what was written stands: an output with observations
// replaces the old data set with WARNING 212/13 (incomplete); one without leaves the old data set
// as it was (NOTE 212/6 when there is one); an output whose rows could not all be written replaces
// nothing (212/11). complete_killed_commits runs at InputTable::open and, for a data file not there
// yet, at the library's open.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/data.h"
#include "runtime/data/library.h"
#include "runtime/data/table.h"

namespace rt::data {

// The BY variables of an input and its groups (made on first use).
struct ByState {
  std::vector<int> aVar;  // 0-based variable indexes, in BY order
  std::vector<bool> aDescending;
  bool bNotSorted = false;
  bool bGroupsMade = false;
  bool bFailed = false;              // data not in BY order: every later request fails
  std::vector<int64_t> aGroupStart;  // first observation of each group, then nObs
  // The BY values of each group's first observation, aVar.size() per group in BY order: the
  // number of a numeric variable, the text of a character one (the other entry unused).
  std::vector<double> aKeyNumber;
  std::vector<std::string> aKeyText;
  int64_t iGroup = -1;  // current group, -1 before the first
  int64_t iShown = -1;  // the last group whose BY line was shown
  std::string zLine;    // the current group's BY line
};

// One field of a get descriptor, or one binding of a put descriptor.
struct Field {
  int iVar = 0;  // 0-based, in the descriptor's data set (get) or the source (copy)
  int64_t offset = 0;
  void* pTarget = nullptr;  // null: relative to the record of xyvget / xyvput
  int nLength = 0;
  int kind = host::kValueStored;
};

struct OpenDataSet;

struct Descriptor {
  host::AccessDescriptor record{};  // what the handle points to
  OpenDataSet* pSet = nullptr;
  bool bPut = false;
  // put: a twin (xvputi with kPutTwin), whose fields bind storage of its own to the variables
  // of the output's first put descriptor, in their order; its rows go to the same output.
  bool bTwin = false;
  int nMax = 0;
  bool bEnded = false;
  std::vector<Field> aField;            // get: fields; put: one per output variable
  std::vector<OpenDataSet*> aCopyFrom;  // put: the data set a copied variable comes from
  // put, per character variable the module fills: the input holding a character variable of
  // the same name (number iVar), whose current observation's text the value may be; null when
  // there is none.
  struct TextSource {
    OpenDataSet* pSet = nullptr;
    int iVar = -1;
  };
  std::vector<TextSource> aTextSource;
  // put: the columns of the last block of rows (xyvputn), kept for the next one.
  std::vector<TableWriter::BlockColumn> aBlockColumn;
  // put, per copied BY variable: the bytes of its one value in the last block (xyvputn).
  std::vector<std::string> aCopiedValue;
  // put: the pending row xyvput moves the bound values to, per output variable (the number of a
  // numeric one, the text of a character one, the trailing blanks the value ends in), and the
  // texts as the writer takes them; each descriptor has its own, so that threads appending through
  // descriptors of their own do not share a row.
  std::vector<double> aRowNumber;
  std::vector<std::string> aRowText;
  std::vector<uint32_t> aRowBlanks;
  std::vector<std::string_view> aRowView;
  // put, xyvkeep: the use of kept number texts that the next block of rows starts a sequence with,
  // given to the writer then (bKeptTextsNew while it waits).
  TableWriter::KeptTexts keptTexts = TableWriter::KeptTexts::kOff;
  bool bKeptTextsNew = false;
  // put, xyvphld: the rows appended through the descriptor held apart from the writer until the
  // step's thread hands them to it; null when they go to the writer.
  std::unique_ptr<RowHold> pHold;
};

struct OpenDataSet {
  host::DataSetRecord record{};  // what the handle points to
  DataSetName name;
  bool bOutput = false;
  int32_t status = host::kStatusGood;
  // xofprc has logged a failed read / a failed append of this data set: later ones are not
  // logged again (a writer may go on after a failure, row after row).
  bool bReadFailureLogged = false;
  bool bWriteFailureLogged = false;
  std::string zCsvPath;
  std::string zMetaPath;

  // Input: the data (read from the file as asked for), the host's variable records, the
  // cursors.
  InputTable table;
  bool bReadFailed = false;       // a row could not be read back: logged, the step failed
  std::unique_ptr<Table> pWhole;  // input_table(): the data set whole, made on first use
  std::vector<std::unique_ptr<host::HostVariableRecord>> aRecord;
  ByState by;
  int64_t iNext = 0;      // next observation of the current group
  int64_t iCurrent = -1;  // current observation, -1 when none
  int64_t iAcross = 0;    // next observation of the reads across BY groups

  // Output: the variables defined, the put descriptor that defined them (the first of xvputi;
  // later ones bind the same variables), the writer.
  OutputOptions options;
  bool bLabelOption = false;  // LABEL= was given: the label a procedure sets does not replace it
  std::vector<Variable> aOutVar;
  Descriptor* pPut = nullptr;
  std::unique_ptr<TableWriter> pWriter;
  bool bWriteFailed = false;
  std::string zWriteError;
  bool bAbandoned = false;  // xoabndn: discarded when the step ends, the old version kept
  std::string zPart;        // xyvpart: the metadata's "part" object, JSON; empty when none

  // A view of one BY group of an input whose rows are all held (xbyview): the input it reads,
  // whose group's rows are its own rows; its own table is left empty. nViews counts the views
  // of an input that are not ended: its held rows stay while there is one.
  OpenDataSet* pViewOf = nullptr;
  int nViews = 0;
  Row viewRow;  // a view's observation made from the held rows (input_row)

  host::Handle handle() { return reinterpret_cast<host::Handle>(&record); }
  int variable_count() const {
    return static_cast<int>(bOutput ? aOutVar.size() : rows().aVar.size());
  }
  // The rows an input reads: its table, or those of the input it views.
  InputTable& rows() { return pViewOf != nullptr ? pViewOf->table : table; }
  const InputTable& rows() const { return pViewOf != nullptr ? pViewOf->table : table; }
  // The observations reads across BY groups see: [first_obs(), end_obs()).
  int64_t first_obs() const { return pViewOf != nullptr ? by.aGroupStart.front() : 0; }
  int64_t end_obs() const { return pViewOf != nullptr ? by.aGroupStart.back() : table.nObs; }
};

// The data sets and descriptors of one step, attached to its StepContext.
class StepData;

// The running step's registry, made on first use; throws std::logic_error without a step.
StepData& step_data();
// The open data set or descriptor a handle names; null for anything else.
OpenDataSet* find_data_set(host::Handle handle);
Descriptor* find_descriptor(host::Handle handle);
// A new descriptor of the running step.
Descriptor& new_descriptor(OpenDataSet& set, bool bPut);
// Releases a descriptor of the running step; its handle then names nothing.
void end_descriptor(host::Handle handle);

// Observation iObs of an input, read from its file; null after logging the ERROR of a file that
// cannot be read back as it was opened (it changed), which fails the step.
const Row* input_row(OpenDataSet& set, int64_t iObs);
// The blanks that ended the first cell of character variable iVar of an input whose text is
// zText (InputTable::first_blanks); 0 after logging the ERROR of a file that cannot be read back,
// which fails the step.
uint32_t first_blanks(OpenDataSet& set, int iVar, std::string_view zText);
// Makes the BY groups of an input (all observations one group without BY variables). false
// after logging the ERROR of data out of BY order and failing the step.
bool make_groups(OpenDataSet& set);
// The input of the running step that holds a character variable named zName (the data set
// `prefer` when it does), and the variable's number; {null, -1} when none does.
Descriptor::TextSource text_source(std::string_view zName, const OpenDataSet* prefer);
// Notes that the calling thread moved a row through put descriptor `put` (xyvput): the row its
// output's append routine appends next on this thread.
void row_moved(const Descriptor& put);
// Appends the pending row of an output: that of the put descriptor whose row the calling thread
// moved last (row_moved), else that of the output's first one; to the descriptor's hold when it
// holds its rows apart (xyvphld), else to the writer. 0, 2 when it cannot be written, 3 before
// the output's variables are defined (xvpute).
int append_row(OpenDataSet& set);
// Appends a block of nRows rows through put descriptor `put`, one column per variable
// (TableWriter::append_rows, RowHold::append_rows): 0, or as append_row fails.
int append_rows(Descriptor& put, int64_t nRows, std::span<const TableWriter::BlockColumn> aColumn);
// Waits until the rows given to an output so far are written (TableWriter::wait_written): 0, or
// 2 when they could not all be, the output then failed as append_rows fails it.
int wait_rows(OpenDataSet& set);
// xyvhold on an output: mode 1 holds back the rows appended from now on (TableWriter::hold_back),
// 2 marks the end of those held so far, 3 releases them up to the oldest mark not yet released, 0
// releases them all and ends the hold, -1 forgets them, 4 asks whether the account refused them.
// 0 done; 2 when they could not be written (the output then failed as append_rows fails it) or the
// writer cannot be had; 5 when the account refused their memory (the output stands as before the
// hold); 3 for another mode or before the output's variables are defined.
int hold_back(OpenDataSet& set, int mode);
// xyvphld on a put descriptor: its own hold of the rows appended through it (RowHold), in the modes
// of hold_back: 1 (on the step's thread) holds apart the rows appended from now on, 2 marks the end
// of those held so far, 3 (step's thread) hands them to the writer up to the oldest mark not yet
// handed, 0 (step's thread) hands them all and ends the hold, -1 forgets them and ends it, 4 asks
// whether the account refused them. Returns as hold_back does (5: the account refused this hold;
// the output and the other holds stand).
int hold_apart(Descriptor& put, int mode);
// A view of the current BY group of an input whose rows are all held (xbyview), a data set of the
// running step; null when the input is no such input or has no current group. On the step's
// thread.
OpenDataSet* make_view(OpenDataSet& source);
// Ends a view (xbyvend): its handle then names nothing. false when the handle is no view. On the
// step's thread.
bool end_view(host::Handle view);
// Logs a data library error (message set 212) and fails the running step.
void fail_step(int number, std::initializer_list<host::MsgArg> args);

}  // namespace rt::data
