#pragma once
// The parse engine: a table-driven LL(1) parser over the grammar tables the module hands it in
// its ParserControl. It reads the running step's statements one after another, predicts
// productions from the row-displacement parse table, performs the semantic actions that build
// the parse result (StatementNode list, option slots, lists), calls the module's statement begin
// and end routines, and repairs syntax errors by the tables' deletion and insertion costs. A
// name becomes a keyword only where the table accepts that keyword; elsewhere it stays a name.
// Reached by the module through vector 40 (host/services_parse.def, services_parse.cpp).
//
// A sign and a number make one signed number where the table accepts a number. The semantic
// actions build statement nodes, option slots, variable, number, value, name and token lists,
// data sets and BY lists; the statement end routine is called at the statement's end and also
// after each sub-node closes. The VU statement is accepted only as the step's first statement.
// Errors are messages of set 40 with the line, column, token and the expected terminals; a
// dotted name where a name literal fits (R's Solar.R) gets 40/17, which shows the literal
// 'Solar.R'n. Action 39 goes to the ProcInstance's effectAction; until the effect parser
// installs one, a stand-in counts one empty entry per effect item so that the statement checks
// still work.
//
// The parse result: variable lists hold int32 variable numbers (1-based positions in the DATA=
// data set), number lists doubles, value lists 17-byte texts, PARMS names a NameList, COV pair
// lists PairTokens. A repeated list option appends to its list; a repeated scalar option keeps
// the last value.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/codes.h"
#include "host/instance.h"
#include "host/parse.h"
#include "runtime/parse/tokenizer.h"

namespace rt::parse {
class Engine;
}

// The token anchor of a step: its tokenizer, every token read so far, and the engine running
// over them. Lives as long as the step.
struct host::TokenAnchor {
  explicit TokenAnchor(std::string zStatements);

  // Reads one more token from the tokenizer; null at the end of the text.
  host::Token* read();
  // The token after `pToken` (the first token for null), read through `tokenizer` when needed;
  // null after the last.
  host::Token* after(const host::Token* pToken, host::TokenizerFn tokenizer);
  // A token made by the engine (a statement end it supplies, a signed number), positioned after
  // real token iIndex.
  host::Token* make(const host::Token& model);
  // Why the tokenizer could not read a kBadToken.
  std::string bad_reason(const host::Token* pToken) const;

  std::string zText;
  rt::parse::Tokenizer tokenizer;
  std::deque<host::Token> aToken;
  std::deque<std::string> aMadeText;    // texts of the tokens the engine made
  std::vector<host::Token*> aSequence;  // the real tokens in order
  std::map<int64_t, std::string> aBadReason;
  bool bEnd = false;
  host::Token* pCurrent = nullptr;       // the engine's look-ahead
  rt::parse::Engine* pEngine = nullptr;  // during a parse
};

namespace rt::parse {

// The token anchor of the running step (made from the step's statements on first use).
host::TokenAnchor* step_anchor();

class Engine {
 public:
  Engine(host::ParserControl* pControl, host::ProcInstance* pInstance, int traceLevel,
         host::ParseOptions* pOptions, host::TokenAnchor* pAnchor);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Parses every statement of the step; returns the parse status.
  int run();
  // Performs semantic action iAction (1-based).
  void perform(int iAction);

 private:
  // Tables.
  int entry(int k, int t) const;
  bool production(int p, std::vector<int>* pRhs) const;
  bool accepts(const std::vector<int>& aStack, int t) const;
  std::string terminal_name(int t) const;
  std::string expected(const std::vector<int>& aStack) const;

  // Tokens.
  host::Token* next_after(const host::Token* pToken);
  int classify(host::Token* pToken, const std::vector<int>& aStack, bool bMerge);
  int lookahead();
  void advance();
  host::Token* parse_statement(host::Token* pFirst);
  // The steps of parse_statement for the symbol on top of the stack: a semantic action, a
  // terminal matched by the look-ahead `t`, a nonterminal `k` replaced by the production the
  // table predicts on `t`. match and predict return false (and change nothing) when the table
  // has no move, which is a syntax error.
  void run_action(int iAction);
  bool match(int s, int t);
  bool predict(int k, int t, std::vector<int>& aRhs);
  // The token after the ";" that ends the statement at the look-ahead; nullptr at the end.
  host::Token* next_statement();
  void syntax_error();
  // The text of a name with dots written where a name goes (R's Solar.R), which the tokenizer
  // reads as a two-level name or a format name: from pToken, with the tokens that follow it
  // without a gap; "" when pToken is no such name.
  std::string dotted_name(const host::Token* pToken);
  void repair();
  std::string token_text(const host::Token* pToken) const;
  int source_line(const host::Token* pToken) const;

  // Actions.
  // Logs message `number` of the parse set and marks the statement in error; the step's parse
  // status becomes at least 2000 (a syntax error or a statement in the wrong place).
  void fail(int number, std::initializer_list<host::MsgArg> args);
  // The same for a data set that cannot be opened, created or read: status at least 1008 (an
  // error in the statements' data), so that a syntax error elsewhere still ends with 2000.
  void fail_data_set(const std::string& zError);
  void raise_status(host::ExitCode status);
  void trace(const std::string& zLine) const;
  host::StatementNode* new_node(int nSlot, std::string_view zKeyword);
  host::OptionSlot* slot(int s);
  host::OptionSlot* list_slot();
  void call_end_routine();
  void store_value(const std::vector<int>& aArg);
  void resolve_item(host::VariableItem kind);
  void data_set_options();
  void store_data_set(const std::vector<int>& aArg);
  void default_data_set(const std::vector<int>& aArg);
  void number_item(const std::vector<int>& aArg);
  void range_check(const std::vector<int>& aArg);
  void add_name();
  void add_value();
  void add_pair_token(int s);
  void by_list(host::ByStep step);
  void two_level_name(const std::vector<int>& aArg);
  void effect_action(const std::vector<int>& aArg);
  void finish_by_item();

  host::ParserControl* pControl_;
  host::ProcInstance* pInstance_;
  int traceLevel_;
  host::ParseOptions* pOptions_;
  host::TokenAnchor* pAnchor_;
  int stepLine_;
  std::map<std::string, int> aKeyword_;  // upper-case name (without "$") -> terminal

  std::vector<int> aStack_;
  mutable std::vector<int> aOverlay_;     // scratch of accepts()
  mutable std::vector<int> aRhsScratch_;  // scratch of accepts()
  host::Token* pLook_ = nullptr;
  int lookClass_ = 0;  // 0: not classified yet
  bool bStatementError_ = false;
  const host::Token* pLastKeyword_ = nullptr;  // the keyword matched last (range messages)

  host::StatementNode* pCurrentNode_ = nullptr;
  host::StatementNode* pLastInList_ = nullptr;
  int listSlot_ = -1;  // slot of the current node whose list action 8 opened last
  host::OptionSlot* pLastNumber_ = nullptr;    // slot stored last by action 6 (range checks)
  std::vector<const host::Token*> aItemName_;  // names of the variable-list item being read
  const host::Token* pDataSetName_ = nullptr;
  std::string zDataSetType_;
  std::string zDataSetLabel_;
  bool bDataSetType_ = false;
  bool bDataSetLabel_ = false;
  const host::Token* pListName_ = nullptr;

  // Number-list item: start [TO end [BY increment]].
  double start_ = 0;
  double end_ = 0;
  double increment_ = 1;
  bool bTo_ = false;
  bool bIncrement_ = false;

  // BY list.
  bool bByList_ = false;
  bool bByDescending_ = false;
  std::vector<bool> aByDescending_;
  bool bByNotSorted_ = false;
};

// Appends to a list slot the variables of one variable-list item (the zaddvar modes); returns 0
// or a status of zaddvar.
int add_variables(host::Handle dataSet, host::OptionSlot* pList, std::string_view zFirst,
                  std::string_view zSecond, host::VariableItem mode);
// Logs the message of a zaddvar status; returns the status.
int report_variables(host::Handle dataSet, std::string_view zFirst, std::string_view zSecond,
                     int status);
// Adds one zero-filled item to a list slot; its index, -1 for a bad request, -2 without memory.
int add_list_item(host::OptionSlot* pList, int nItemBytes);
// The same for the engine's own lists: without memory the step ends (message 39/2 naming the
// list's bytes, exit code 1016), as it does for a bad request (exit code 1016 alone).
int add_list_item_or_end(host::OptionSlot* pList, int nItemBytes);

}  // namespace rt::parse
