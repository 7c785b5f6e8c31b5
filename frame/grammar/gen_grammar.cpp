// The grammar table generator: reads the statement grammar (frame/grammar/vu.grammar), checks
// that it is LL(1), and writes the fifteen grammar tables the parse engine reads (production
// lists, the row-displacement parse table, the action tables, the terminal names and the repair
// costs with the cheapest insertion strings) as a C++ source, the named slots and flags, the
// imputation methods (a choice of flags) and the other named codes as a header of enum classes,
// and a readable listing.
// Run by the build: gen_grammar GRAMMAR OUTPUT.cpp NAMES.h LISTING.txt; any error fails it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/parse.h"
#include "host/text.h"

namespace {

// Every error the generator reports is thrown as a Fail. main catches it, prints it after
// "gen_grammar: " and returns 1, so the build fails.
struct Fail : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The engine's action codes by the names the grammar writes, with the kinds of their arguments.
struct ActionName {
  // The engine's number for the action. Builder::expand stores it as the first value of each
  // action in Grammar::aAction, and actions() copies it into actmap.
  int code;
  const char* zName;
  const char* zArguments;  // "slot StoreKind number?": see host/parse_actions.def
};
// This list is built from host/parse_actions.def by an X-macro. The grammar name is turned into a
// string, so an action is found by comparing strings in action_named.
constexpr ActionName kActionNames[] = {
#define PARSE_ACTION(code, name, grammarName, arguments) {code, #grammarName, arguments},
#include "host/parse_actions.def"
#undef PARSE_ACTION
};

// The members of the engine's argument enums, by the names the grammar writes.
struct ArgumentName {
  const char* zEnum;
  const char* zMember;
  int value;
};
// PARSE_ARGUMENTS and PARSE_ARGUMENTS_END expand to nothing. Only the members are listed, each
// tagged with its enum's name, so one enum spans several consecutive entries.
constexpr ArgumentName kArgumentNames[] = {
#define PARSE_ARGUMENTS(name, type)
#define PARSE_ARGUMENT(enumName, name, grammarName, value) {#enumName, #grammarName, value},
#define PARSE_ARGUMENTS_END
#include "host/parse_arguments.def"
#undef PARSE_ARGUMENTS
#undef PARSE_ARGUMENT
#undef PARSE_ARGUMENTS_END
};

// The kind of one action argument: the words of "A|B" ("slot", "flag", "number" or the name of
// an argument enum). Empty for a template argument, which may be any number or name.
using ArgKind = std::vector<std::string>;

// Empty pieces are dropped. "slot  number" with two blanks gives two words, and an empty string
// gives none.
std::vector<std::string> split(const std::string& z, char separator) {
  std::vector<std::string> aPart;
  std::string zPart;
  std::istringstream in(z);
  while (std::getline(in, zPart, separator)) {
    if (!zPart.empty()) aPart.push_back(zPart);
  }
  return aPart;
}

// The kinds of the arguments of an action, checked against the count written: every argument
// not marked "?" must be there, and no more than the kinds allow unless the last is "number...".
std::vector<ArgKind> argument_kinds(const ActionName& action, size_t nGiven,
                                    const std::string& zWhere) {
  std::vector<ArgKind> aKind;
  size_t nRequired = 0;
  bool bOptional = false;
  bool bRest = false;
  // A trailing "?" marks an optional argument and "..." a repeatable one. bOptional stays set once
  // seen, so no later word counts as required either. For "slot StoreKind number?", nRequired is 2
  // and there are three kinds, so 2 or 3 arguments pass and 1 or 4 fail.
  for (std::string zWord : split(action.zArguments, ' ')) {
    if (zWord.ends_with("...")) {
      zWord.resize(zWord.size() - 3);
      bRest = true;
    } else if (zWord.ends_with("?")) {
      zWord.pop_back();
      bOptional = true;
    }
    if (!bOptional && !bRest) ++nRequired;
    aKind.push_back(split(zWord, '|'));
  }
  // With a "..." word, any extra arguments take the last kind. "slot number..." given 4 arguments
  // yields kinds slot, number, number, number.
  if (nGiven < nRequired || (!bRest && nGiven > aKind.size())) {
    throw Fail(zWhere + ": " + action.zName + " takes " + action.zArguments + ", not " +
               std::to_string(nGiven) + " arguments");
  }
  while (aKind.size() < nGiven) aKind.push_back(aKind.back());
  return aKind;
}

// The cap for insertion costs. It is stored in a uint8_t table, written for the start non-terminal
// and for any cost at or above it.
constexpr int kInfinite = 127;
using host::kFirstNonterminal;

// ---------------------------------------------------------------------------------------------
// Reading the grammar source.

// One symbol of a rule body as written: a terminal, a nonterminal reference with its template
// arguments, an action with its arguments, or a template parameter standing for a symbol.
struct Item {
  enum class Kind { kTerminal, kNonterminal, kAction, kParameter } kind;
  std::string zName;              // terminal or nonterminal name, or parameter
  std::vector<std::string> aArg;  // template arguments or action arguments (numbers or $params)
  // The source line of the item, used only in error messages after the Reader is done.
  int iLine = 0;
};

// A %slots or %flags directive: an enum class of named slot or flag numbers. A %methods
// directive names members of a %flags enum that exclude each other (the imputation methods of a
// method sub-node): its enum takes their numbers and names neither slots nor flags. A %codes
// directive names numbers the run record carries that are neither slots nor flags.
struct NamedEnum {
  std::string zName;                                 // VuSlot
  std::string zComment;                              // the quoted description
  bool bFlags = false;                               // %flags, else %slots
  bool bCodes = false;                               // %codes: neither slots nor flags
  std::string zChoiceOf;                             // %methods: the %flags enum chosen from
  std::vector<std::pair<std::string, int>> aMember;  // (Seed, 19)
};

// One rule as written. An empty alternative, as in "x : | A ;", becomes an empty production.
struct Rule {
  std::string zName;
  std::vector<std::string> aParam;  // "$s" ...
  std::vector<std::vector<Item>> aAlt;
  int iLine = 0;
};

// A single-pass scanner over the whole grammar text. i_ is the read position, and line_ is counted
// only in skip(). Every token reader calls skip() first, so comments and blanks may appear
// anywhere between tokens.
class Reader {
 public:
  explicit Reader(std::string zText) : z_(std::move(zText)) {}

  // Kept in listed order. main numbers them from 1 in this order.
  std::vector<std::string> aTerminal;
  // A later %delcost or %inscost naming the same terminal overwrites the earlier cost.
  std::map<std::string, int> aDelCost;  // per terminal name; "default" for the rest
  std::map<std::string, int> aInsCost;
  std::vector<Rule> aRule;
  std::vector<NamedEnum> aEnum;

  void read() {
    for (;;) {
      skip();
      if (i_ >= z_.size()) break;
      if (z_[i_] == '%') {
        directive();
      } else {
        rule();
      }
    }
  }

 private:
  [[noreturn]] void fail(const std::string& zWhat) {
    throw Fail("grammar line " + std::to_string(line_) + ": " + zWhat);
  }

  // A '#' comment runs to the end of the line. The newline is left for the next pass of the loop,
  // so line_ still counts it.
  void skip() {
    while (i_ < z_.size()) {
      if (z_[i_] == '#') {
        while (i_ < z_.size() && z_[i_] != '\n') ++i_;
      } else if (host::is_ascii_space(z_[i_])) {
        if (z_[i_] == '\n') ++line_;
        ++i_;
      } else {
        break;
      }
    }
  }

  // '$' counts as a word character, so template parameters such as $s are read by word().
  static bool word_char(char c) { return host::is_ascii_alnum(c) || c == '_' || c == '$'; }

  std::string word() {
    skip();
    const size_t iStart = i_;
    while (i_ < z_.size() && word_char(z_[i_])) ++i_;
    if (i_ == iStart) fail("a name expected");
    return z_.substr(iStart, i_ - iStart);
  }

  void expect(char c) {
    skip();
    if (i_ >= z_.size() || z_[i_] != c) fail(std::string("'") + c + "' expected");
    ++i_;
  }

  bool peek(char c) {
    skip();
    return i_ < z_.size() && z_[i_] == c;
  }

  // A terminal written in quotes: "(" "$$$" "|".
  std::string quoted() {
    expect('"');
    const size_t iStart = i_;
    while (i_ < z_.size() && z_[i_] != '"' && z_[i_] != '\n') ++i_;
    if (i_ >= z_.size() || z_[i_] != '"') fail("unterminated quoted terminal");
    std::string zName = z_.substr(iStart, i_ - iStart);
    ++i_;
    return zName;
  }

  void directive() {
    ++i_;
    const std::string zWhat = word();
    // Terminals may be bare words or quoted. Duplicates are caught later in main, not here.
    if (zWhat == "terminals") {
      while (!peek(';')) aTerminal.push_back(peek('"') ? quoted() : word());
      expect(';');
    } else if (zWhat == "slots" || zWhat == "flags" || zWhat == "codes") {
      NamedEnum e;
      e.bFlags = zWhat == "flags";
      e.bCodes = zWhat == "codes";
      e.zName = word();
      e.zComment = quoted();
      // Members are read as name-value pairs up to ';'. std::stoi throws when no number starts the
      // value word, and that is reported as a bad value.
      while (!peek(';')) {
        const std::string zMember = word();
        for (const auto& member : e.aMember) {
          if (member.first == zMember) fail(e.zName + "." + zMember + " named twice");
        }
        const std::string zValue = word();
        try {
          e.aMember.emplace_back(zMember, std::stoi(zValue));
        } catch (const std::exception&) {
          fail("bad value " + zValue + " of " + e.zName + "." + zMember);
        }
      }
      expect(';');
      aEnum.push_back(std::move(e));
    } else if (zWhat == "methods") {
      choice();
    } else if (zWhat == "delcost" || zWhat == "inscost") {
      auto& aCost = zWhat == "delcost" ? aDelCost : aInsCost;
      // The cost comes first, then the terminal names it applies to. "default" is read like any
      // other name and becomes the fallback in main.
      const int cost = std::stoi(word());
      while (!peek(';')) aCost[peek('"') ? quoted() : word()] = cost;
      expect(';');
    } else {
      fail("unknown directive %" + zWhat);
    }
  }

  // %methods Name Flags "comment" Member ... ; each member a member of the %flags enum Flags,
  // given earlier, whose number it takes.
  void choice() {
    // The %flags enum must appear earlier in the file, because only enums already in aEnum are
    // searched. Each member copies the flag's number rather than taking its own value.
    NamedEnum e;
    e.zName = word();
    e.zChoiceOf = word();
    e.zComment = quoted();
    const NamedEnum* pFlags = nullptr;
    for (const NamedEnum& other : aEnum) {
      if (other.zName == e.zChoiceOf && other.bFlags) pFlags = &other;
    }
    if (pFlags == nullptr) fail(e.zChoiceOf + " is not a %flags enum given before " + e.zName);
    while (!peek(';')) {
      const std::string zMember = word();
      for (const auto& member : e.aMember) {
        if (member.first == zMember) fail(e.zName + "." + zMember + " named twice");
      }
      auto it = std::find_if(pFlags->aMember.begin(), pFlags->aMember.end(),
                             [&](const auto& member) { return member.first == zMember; });
      if (it == pFlags->aMember.end()) fail("no member " + zMember + " in " + e.zChoiceOf);
      e.aMember.emplace_back(zMember, it->second);
    }
    expect(';');
    if (e.aMember.empty()) fail(e.zName + " has no members");
    aEnum.push_back(std::move(e));
  }

  // Commas between arguments are optional, so "a b" and "a,b" read alike. A leading sign allows
  // negative numbers, and '.' allows Enum.Member names.
  std::vector<std::string> arg_list(char close) {
    std::vector<std::string> aArg;
    while (!peek(close)) {
      skip();
      const size_t iStart = i_;
      if (i_ < z_.size() && (z_[i_] == '-' || z_[i_] == '+')) ++i_;
      while (i_ < z_.size() && (word_char(z_[i_]) || z_[i_] == '.')) ++i_;
      if (i_ == iStart) fail("an argument expected");
      aArg.push_back(z_.substr(iStart, i_ - iStart));
      if (peek(',')) ++i_;
    }
    expect(close);
    return aArg;
  }

  // A rule is a name, optional <$params>, ':', then alternatives separated by '|' and ended by
  // ';'. The first character decides each item's kind: '{' means an action, '"' a terminal, '$' a
  // parameter, a lower-case letter a non-terminal (which may take <arguments>), and anything else
  // a bare terminal name.
  void rule() {
    Rule r;
    r.iLine = line_;
    r.zName = word();
    if (peek('<')) {
      ++i_;
      r.aParam = arg_list('>');
    }
    expect(':');
    std::vector<Item> aAlt;
    for (;;) {
      skip();
      if (i_ >= z_.size()) fail("rule " + r.zName + " not ended by ';'");
      const char c = z_[i_];
      if (c == ';') {
        ++i_;
        // The last alternative is kept even when empty, so "x : ;" yields one empty production.
        r.aAlt.push_back(aAlt);
        break;
      }
      if (c == '|') {
        ++i_;
        r.aAlt.push_back(aAlt);
        aAlt.clear();
        continue;
      }
      Item item;
      item.iLine = line_;
      if (c == '{') {
        ++i_;
        item.kind = Item::Kind::kAction;
        item.aArg = arg_list('}');
        // The first action argument is the action's grammar name; the rest are its arguments.
        if (item.aArg.empty()) fail("an action needs its code");
      } else if (c == '"') {
        item.kind = Item::Kind::kTerminal;
        item.zName = quoted();
      } else {
        item.zName = word();
        if (item.zName[0] == '$') {
          item.kind = Item::Kind::kParameter;
        } else if (host::is_ascii_lower(item.zName[0])) {
          item.kind = Item::Kind::kNonterminal;
          if (peek('<')) {
            ++i_;
            item.aArg = arg_list('>');
          }
        } else {
          item.kind = Item::Kind::kTerminal;
        }
      }
      aAlt.push_back(item);
    }
    aRule.push_back(std::move(r));
  }

  std::string z_;
  size_t i_ = 0;
  int line_ = 1;
};

// ---------------------------------------------------------------------------------------------
// The grammar after template instantiation, in numbers.

struct Grammar {
  std::vector<std::string> aTerminal;          // terminal t at t - 1
  std::map<std::string, int> aTerminalByName;  // name -> t
  std::vector<std::string> aNonterminal;       // N k
  std::vector<int> aLhs;                       // production p -> k
  std::vector<std::vector<int>> aRhs;          // symbols as written: t, 200 + k, -a
  std::vector<std::vector<int>> aAction;       // action a at a - 1: code, then arguments
  std::vector<int> aDelCost;                   // per terminal
  std::vector<int> aInsCost;                   // per terminal, then per nonterminal
};

// Rule templates are instantiated on demand. build() starts from the first rule, and instance()
// appends each new instance name to aNonterminal and aPending_ in step. expand() then works
// through that queue in order, which may grow it. Non-terminal 0 is therefore the start symbol,
// numbering follows the order of discovery, and unreachable rules produce no productions.
class Builder {
 public:
  Builder(const Reader& reader, Grammar& g) : reader_(reader), g_(g) {
    for (const Rule& r : reader.aRule) {
      // rules_ points into reader.aRule, and reader_ is a reference, so the Reader must outlive
      // the Builder.
      if (rules_.count(r.zName)) throw Fail("rule " + r.zName + " defined twice");
      rules_[r.zName] = &r;
    }
  }

  void build() {
    if (reader_.aRule.empty()) throw Fail("no rules");
    // The first rule is the start symbol. It is instantiated with no arguments, so if it declares
    // parameters, instance() fails on the count.
    instance(reader_.aRule.front().zName, {});
    while (iNext_ < g_.aNonterminal.size()) {
      expand(iNext_);
      ++iNext_;
    }
  }

 private:
  using Binding = std::map<std::string, std::string>;

  // Only a '$' name is replaced, and only one level deep. The bound text is used as it stands.
  std::string bind(const std::string& z, const Binding& binding, int iLine) {
    if (z.empty() || z[0] != '$') return z;
    auto it = binding.find(z);
    if (it == binding.end()) throw Fail("line " + std::to_string(iLine) + ": unbound " + z);
    return it->second;
  }

  // The non-terminal of a rule instance. Named arguments count by their numbers, so that two
  // names of one slot share one instance.
  int instance(const std::string& zRule, const std::vector<std::string>& aArg, int iLine = 0) {
    std::string zName = zRule;
    if (!aArg.empty()) {
      zName += '<';
      for (size_t i = 0; i < aArg.size(); ++i) {
        const std::string& z = aArg[i];
        zName += (i ? "," : "");
        zName +=
            z.find('.') == std::string::npos ? z : std::to_string(argument(z, ArgKind{}, iLine));
      }
      zName += '>';
    }
    auto it = index_.find(zName);
    if (it != index_.end()) return it->second;
    auto itRule = rules_.find(zRule);
    if (itRule == rules_.end()) throw Fail("no rule " + zRule);
    if (itRule->second->aParam.size() != aArg.size()) {
      throw Fail("rule " + zRule + " takes " + std::to_string(itRule->second->aParam.size()) +
                 " arguments");
    }
    // k is also this instance's index in aPending_, since both vectors grow together.
    const int k = static_cast<int>(g_.aNonterminal.size());
    g_.aNonterminal.push_back(zName);
    aPending_.push_back({itRule->second, aArg});
    index_[zName] = k;
    return k;
  }

  // Identical actions (same code and arguments) share one entry. The result is 1-based so that a
  // right-hand side can store it as -a, and 0 is never used.
  int action(const std::vector<int>& aValue) {
    for (size_t a = 0; a < g_.aAction.size(); ++a) {
      if (g_.aAction[a] == aValue) return static_cast<int>(a) + 1;
    }
    g_.aAction.push_back(aValue);
    return static_cast<int>(g_.aAction.size());
  }

  [[noreturn]] static void fail_at(int iLine, const std::string& zWhat) {
    throw Fail("line " + std::to_string(iLine) + ": " + zWhat);
  }

  static const ActionName& action_named(const std::string& zName, int iLine) {
    for (const ActionName& a : kActionNames) {
      if (zName == a.zName) return a;
    }
    fail_at(iLine, "unknown action " + zName);
  }

  // An action argument of the given kind: a number where the kind allows one, else Enum.Member
  // of a %slots or %flags enum of the grammar or of an argument enum of the engine. An empty
  // kind (a template argument) takes any number or name.
  int argument(const std::string& zValue, const ArgKind& kind, int iLine) const {
    auto allows = [&](const std::string& zKind) {
      return kind.empty() || std::find(kind.begin(), kind.end(), zKind) != kind.end();
    };
    auto kind_text = [&] {
      std::string z;
      for (const std::string& zKind : kind) z += (z.empty() ? "" : " or ") + zKind;
      return z;
    };
    // Without a dot the value must be a number the kind allows. std::stoi throws on text that does
    // not start with digits, and that is reported as a bad argument.
    const size_t iDot = zValue.find('.');
    if (iDot == std::string::npos) {
      if (!allows("number")) {
        const std::string zKind = kind.size() == 1 && (kind[0] == "slot" || kind[0] == "flag")
                                      ? "a " + kind[0]
                                      : kind_text();
        fail_at(iLine, zKind + " must be named, not " + zValue);
      }
      try {
        return std::stoi(zValue);
      } catch (const std::exception&) {
        fail_at(iLine, "bad action argument " + zValue);
      }
    }
    const std::string zEnum = zValue.substr(0, iDot);
    const std::string zMember = zValue.substr(iDot + 1);
    for (const NamedEnum& e : reader_.aEnum) {
      if (e.zName != zEnum) continue;
      // %methods and %codes enums count as neither slot nor flag. Only a template argument, whose
      // kind is empty, can name their members.
      const bool bSlot = e.zChoiceOf.empty() && !e.bCodes && !e.bFlags;
      const bool bFlag = e.zChoiceOf.empty() && !e.bCodes && e.bFlags;
      if (!kind.empty() && !(bSlot && allows("slot")) && !(bFlag && allows("flag"))) {
        fail_at(iLine,
                zValue + " is not " +
                    (kind.size() == 1 && (kind[0] == "slot" || kind[0] == "flag") ? "a " + kind[0]
                                                                                  : kind_text()));
      }
      for (const auto& [zName, value] : e.aMember) {
        if (zName == zMember) return value;
      }
      fail_at(iLine, "no member " + zMember + " in " + zEnum);
    }
    // Grammar enums are searched first, so one with the same name as an engine enum hides it.
    // bEnum tells "no such member" apart from "no such enum".
    bool bEnum = false;
    for (const ArgumentName& a : kArgumentNames) {
      if (zEnum != a.zEnum) continue;
      bEnum = true;
      if (!allows(zEnum)) fail_at(iLine, zValue + " is not " + kind_text());
      if (zMember == a.zMember) return a.value;
    }
    if (bEnum) fail_at(iLine, "no member " + zMember + " in " + zEnum);
    fail_at(iLine, "unknown enum " + zEnum);
  }

  int terminal(const std::string& zName, int iLine) {
    auto it = g_.aTerminalByName.find(zName);
    if (it == g_.aTerminalByName.end()) {
      throw Fail("line " + std::to_string(iLine) + ": unknown terminal " + zName);
    }
    return it->second;
  }

  // Binds this instance's parameters, then turns each alternative into one production whose left
  // side is k, in written order.
  void expand(size_t k) {
    const Rule* pRule = aPending_[k].first;
    Binding binding;
    for (size_t i = 0; i < pRule->aParam.size(); ++i) {
      binding[pRule->aParam[i]] = aPending_[k].second[i];
    }
    for (const std::vector<Item>& aAlt : pRule->aAlt) {
      std::vector<int> aRhs;
      for (const Item& item : aAlt) {
        switch (item.kind) {
          case Item::Kind::kTerminal:
            aRhs.push_back(terminal(item.zName, item.iLine));
            break;
          case Item::Kind::kParameter: {
            const std::string zSymbol = bind(item.zName, binding, item.iLine);
            // A parameter bound to a lower-case name becomes that rule's instance with no
            // arguments. Any other bound name must be a listed terminal.
            if (host::is_ascii_lower(zSymbol[0])) {
              aRhs.push_back(kFirstNonterminal + instance(zSymbol, {}));
            } else {
              aRhs.push_back(terminal(zSymbol, item.iLine));
            }
            break;
          }
          case Item::Kind::kNonterminal: {
            std::vector<std::string> aArg;
            for (const std::string& z : item.aArg) aArg.push_back(bind(z, binding, item.iLine));
            aRhs.push_back(kFirstNonterminal + instance(item.zName, aArg, item.iLine));
            break;
          }
          case Item::Kind::kAction: {
            const ActionName& named = action_named(item.aArg[0], item.iLine);
            const std::vector<ArgKind> aKind =
                argument_kinds(named, item.aArg.size() - 1, "line " + std::to_string(item.iLine));
            std::vector<int> aValue;
            aValue.push_back(named.code);
            for (size_t i = 1; i < item.aArg.size(); ++i) {
              const std::string zValue = bind(item.aArg[i], binding, item.iLine);
              aValue.push_back(argument(zValue, aKind[i - 1], item.iLine));
            }
            // Actions go into the right-hand side as negative indexes, apart from terminals (1 to
            // nT) and non-terminals (kFirstNonterminal + k).
            aRhs.push_back(-action(aValue));
            break;
          }
        }
      }
      g_.aLhs.push_back(static_cast<int>(k));
      g_.aRhs.push_back(aRhs);
    }
  }

  const Reader& reader_;
  Grammar& g_;
  std::map<std::string, const Rule*> rules_;
  std::map<std::string, int> index_;
  std::vector<std::pair<const Rule*, std::vector<std::string>>> aPending_;
  size_t iNext_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Analysis and tables.

struct Tables {
  // These are the fifteen arrays write_source emits, in its order. Each holds an int per entry and
  // is narrowed to int16_t, uint16_t or uint8_t only in the generated text.
  std::vector<int> prdlst, prdndx, lhstbl, prslst, prsndx, actmap, argndx, argtbl;
  std::vector<int> symtbl, symndx, symmap, delcost, inscost, insndx, instbl;
  // nValid counts the filled places of the packed parse table. nNegative counts those chosen by
  // FOLLOW, that is, productions that derive the empty string.
  int nValid = 0;
  int nNegative = 0;
  int maxInsertCost = 0;
};

// run() has to compute FIRST and nullability before FOLLOW, and both before the tables. first_of
// reads first_ and nullable_ as they are at the time of the call.
class Analysis {
 public:
  explicit Analysis(const Grammar& g) : g_(g), nT_(static_cast<int>(g.aTerminal.size())) {
    const size_t nN = g.aNonterminal.size();
    nullable_.assign(nN, false);
    first_.assign(nN, {});
    follow_.assign(nN, {});
  }

  Tables run() {
    first_and_nullable();
    follows();
    Tables t;
    productions(t);
    parse_table(t);
    actions(t);
    symbols(t);
    costs(t);
    return t;
  }

  bool nullable(int k) const { return nullable_[k]; }

 private:
  // FIRST of a symbol string from position i; sets *pNullable when all of it can be empty.
  std::set<int> first_of(const std::vector<int>& aRhs, size_t i, bool* pNullable) const {
    std::set<int> aFirst;
    for (; i < aRhs.size(); ++i) {
      const int s = aRhs[i];
      if (s < 0) continue;
      if (s < kFirstNonterminal) {
        aFirst.insert(s);
        *pNullable = false;
        return aFirst;
      }
      const int k = s - kFirstNonterminal;
      aFirst.insert(first_[k].begin(), first_[k].end());
      if (!nullable_[k]) {
        *pNullable = false;
        return aFirst;
      }
    }
    *pNullable = true;
    return aFirst;
  }

  // This iterates to a fixed point. The sets and nullable flags only grow and are bounded, so the
  // loop ends.
  void first_and_nullable() {
    for (bool bChanged = true; bChanged;) {
      bChanged = false;
      for (size_t p = 0; p < g_.aRhs.size(); ++p) {
        const int k = g_.aLhs[p];
        bool bNull = false;
        const std::set<int> aFirst = first_of(g_.aRhs[p], 0, &bNull);
        for (int t : aFirst) bChanged |= first_[k].insert(t).second;
        if (bNull && !nullable_[k]) nullable_[k] = bChanged = true;
      }
    }
  }

  // The FOLLOW of each non-terminal occurrence gains FIRST of what comes after it. When the rest
  // can be empty, it also gains FOLLOW of the left side. Repeating until nothing changes carries
  // these through chains.
  void follows() {
    for (bool bChanged = true; bChanged;) {
      bChanged = false;
      for (size_t p = 0; p < g_.aRhs.size(); ++p) {
        const std::vector<int>& aRhs = g_.aRhs[p];
        for (size_t i = 0; i < aRhs.size(); ++i) {
          if (aRhs[i] < kFirstNonterminal) continue;
          const int k = aRhs[i] - kFirstNonterminal;
          bool bNull = false;
          const std::set<int> aFirst = first_of(aRhs, i + 1, &bNull);
          for (int t : aFirst) bChanged |= follow_[k].insert(t).second;
          if (bNull) {
            for (int t : follow_[g_.aLhs[p]]) bChanged |= follow_[k].insert(t).second;
          }
        }
      }
    }
  }

  // prdndx[p] points at production p's length in prdlst, followed by its symbols reversed, actions
  // included. [5, 203, -2] is stored as 3, -2, 203, 5, so the engine can push them and pop the
  // first symbol first.
  void productions(Tables& t) {
    for (size_t p = 0; p < g_.aRhs.size(); ++p) {
      t.prdndx.push_back(static_cast<int>(t.prdlst.size()));
      t.lhstbl.push_back(g_.aLhs[p]);
      const std::vector<int>& aRhs = g_.aRhs[p];
      t.prdlst.push_back(static_cast<int>(aRhs.size()));
      for (auto it = aRhs.rbegin(); it != aRhs.rend(); ++it) t.prdlst.push_back(*it);
    }
  }

  void parse_table(Tables& t) {
    const size_t nN = g_.aNonterminal.size();
    std::vector<std::map<int, int>> aRow(nN);
    std::ostringstream conflicts;
    // An entry of p + 1 means the production was chosen by FIRST, and -(p + 1) means it was chosen
    // by FOLLOW because it derives empty. The same entry written twice is accepted. All conflicts
    // are collected and thrown together.
    auto put = [&](int k, int term, int e) {
      auto [it, bNew] = aRow[k].emplace(term, e);
      if (!bNew && it->second != e) {
        conflicts << "LL(1) conflict: " << g_.aNonterminal[k] << " on " << g_.aTerminal[term - 1]
                  << ": productions " << std::abs(it->second) - 1 << " and " << std::abs(e) - 1
                  << "\n";
      }
    };
    for (size_t p = 0; p < g_.aRhs.size(); ++p) {
      const int k = g_.aLhs[p];
      bool bNull = false;
      const std::set<int> aFirst = first_of(g_.aRhs[p], 0, &bNull);
      for (int term : aFirst) put(k, term, static_cast<int>(p) + 1);
      if (bNull) {
        for (int term : follow_[k]) put(k, term, -(static_cast<int>(p) + 1));
      }
    }
    if (!conflicts.str().empty()) throw Fail(conflicts.str());

    // Row displacement: rows with most entries first, each at the first displacement where its
    // entries land on free places. A row may start before the array (negative displacement).
    std::vector<size_t> aOrder(nN);
    for (size_t k = 0; k < nN; ++k) aOrder[k] = k;
    std::stable_sort(aOrder.begin(), aOrder.end(),
                     [&](size_t a, size_t b) { return aRow[a].size() > aRow[b].size(); });
    std::vector<int> aTable;
    std::vector<bool> aUsed;
    t.prsndx.assign(nN, 0);
    for (size_t k : aOrder) {
      if (aRow[k].empty()) {
        // Every terminal t is at most nT, so d + t is at most -1 and every lookup in an empty row
        // falls before the array.
        t.prsndx[k] = -nT_ - 1;  // every index falls before the array
        continue;
      }
      // The row map is ordered, so its first key is the smallest terminal.
      const int tMin = aRow[k].begin()->first;
      // Starting at -tMin puts the row's first entry at position 0. For a row with terminals 3 and
      // 7, positions 0 and 4 are tried first, then 1 and 5, and so on.
      for (int d = -tMin;; ++d) {
        bool bFits = true;
        for (const auto& [term, e] : aRow[k]) {
          const int iPos = d + term;  // never negative: d starts at -tMin
          const auto i = static_cast<size_t>(iPos);
          // Positions past the current end count as free; the array grows to take them.
          if (i < aUsed.size() && aUsed[i]) {
            bFits = false;
            break;
          }
        }
        if (!bFits) continue;
        for (const auto& [term, e] : aRow[k]) {
          const int iPos = d + term;  // never negative: d starts at -tMin
          const auto i = static_cast<size_t>(iPos);
          if (i >= aTable.size()) {
            aTable.resize(i + 1, 0);
            aUsed.resize(i + 1, false);
          }
          aTable[i] = e;
          aUsed[i] = true;
          ++t.nValid;
          if (e < 0) ++t.nNegative;
        }
        t.prsndx[k] = d;
        break;
      }
    }
    t.prslst = aTable;
  }

  void actions(Tables& t) {
    // The zero at index 0 means no action's arguments ever start there. An action with arguments
    // gets argndx pointing at its argument count, followed by the arguments.
    t.argtbl.push_back(0);  // index 0 is never an action's start: 0xFFFF marks "no arguments"
    for (const std::vector<int>& aValue : g_.aAction) {
      t.actmap.push_back(aValue[0]);
      if (aValue.size() == 1) {
        t.argndx.push_back(0xFFFF);
        continue;
      }
      t.argndx.push_back(static_cast<int>(t.argtbl.size()));
      t.argtbl.push_back(static_cast<int>(aValue.size()) - 1);
      for (size_t i = 1; i < aValue.size(); ++i) t.argtbl.push_back(aValue[i]);
    }
  }

  // symtbl holds each terminal name as a length byte followed by its bytes, and symndx gives each
  // name's start. symmap maps position to terminal number one-to-one, and delcost is copied per
  // terminal.
  void symbols(Tables& t) {
    for (int term = 1; term <= nT_; ++term) {
      const std::string& zName = g_.aTerminal[term - 1];
      t.symndx.push_back(static_cast<int>(t.symtbl.size()));
      t.symtbl.push_back(static_cast<int>(zName.size()));
      for (char c : zName) t.symtbl.push_back(static_cast<unsigned char>(c));
      t.symmap.push_back(term);
      t.delcost.push_back(g_.aDelCost[term - 1]);
    }
  }

  // Insertion costs and cheapest strings: a non-terminal's cost is that of its cheapest
  // production; they are fixed cheapest first (Knuth's generalisation of Dijkstra's algorithm),
  // so every cheapest string is a finite derivation.
  void costs(Tables& t) {
    const size_t nN = g_.aNonterminal.size();
    std::vector<int> aCost(nN, -1);
    std::vector<std::vector<int>> aString(nN);
    std::vector<bool> aDone(nN, false);
    auto symbol_cost = [&](int s) {
      return s < kFirstNonterminal ? g_.aInsCost[s - 1] : aCost[s - kFirstNonterminal];
    };
    for (size_t nDone = 0; nDone < nN; ++nDone) {
      int kBest = -1;
      int bestCost = 0;
      size_t pBest = 0;
      for (size_t p = 0; p < g_.aRhs.size(); ++p) {
        const int k = g_.aLhs[p];
        if (aDone[k]) continue;
        int cost = 0;
        bool bReady = true;
        for (int s : g_.aRhs[p]) {
          if (s < 0) continue;
          if (s >= kFirstNonterminal && !aDone[s - kFirstNonterminal]) {
            bReady = false;
            break;
          }
          cost += symbol_cost(s);
        }
        if (!bReady) continue;
        if (kBest < 0 || cost < bestCost) {
          kBest = k;
          bestCost = cost;
          pBest = p;
        }
      }
      // No remaining non-terminal has a production that is ready, so some non-terminal derives no
      // finite terminal string.
      if (kBest < 0) throw Fail("a non-terminal derives no terminal string");
      aDone[kBest] = true;
      aCost[kBest] = bestCost;
      // The cheapest string is the production's terminals with the already fixed strings of its
      // non-terminals spliced in place.
      for (int s : g_.aRhs[pBest]) {
        if (s < 0) continue;
        if (s < kFirstNonterminal) {
          aString[kBest].push_back(s);
        } else {
          const std::vector<int>& aSub = aString[s - kFirstNonterminal];
          aString[kBest].insert(aString[kBest].end(), aSub.begin(), aSub.end());
        }
      }
    }
    // inscost holds the terminals first, then one entry per non-terminal capped at kInfinite. The
    // start symbol is forced to kInfinite, and maxInsertCost ignores it and any capped cost.
    for (int term = 1; term <= nT_; ++term) t.inscost.push_back(g_.aInsCost[term - 1]);
    std::map<std::vector<int>, int> aShared;
    for (size_t k = 0; k < nN; ++k) {
      const int cost = std::min(aCost[k], kInfinite);
      t.inscost.push_back(k == 0 ? kInfinite : cost);
      if (k != 0 && cost < kInfinite) t.maxInsertCost = std::max(t.maxInsertCost, cost);
      // Equal strings are stored once in instbl, as a length followed by terminals, and every
      // non-terminal that has one points at the same start.
      auto it = aShared.find(aString[k]);
      if (it == aShared.end()) {
        it = aShared.emplace(aString[k], static_cast<int>(t.instbl.size())).first;
        t.instbl.push_back(static_cast<int>(aString[k].size()));
        t.instbl.insert(t.instbl.end(), aString[k].begin(), aString[k].end());
      }
      t.insndx.push_back(it->second);
    }
  }

  const Grammar& g_;
  int nT_;
  std::vector<bool> nullable_;
  std::vector<std::set<int>> first_;
  std::vector<std::set<int>> follow_;
};

// ---------------------------------------------------------------------------------------------
// Output.

void array(std::ostream& out, const char* zType, const char* zName, const std::vector<int>& a) {
  // The size is at least 1, so an empty table still makes a legal array. Sixteen values go on each
  // output line.
  out << "const " << zType << " " << zName << "[" << std::max<size_t>(a.size(), 1) << "] = {";
  for (size_t i = 0; i < a.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << a[i] << ",";
  }
  out << "};\n";
}

// The initializer pairs each array with its size in the order written, then maxInsertCost, nValid
// and nNegative. GrammarTables is aggregate-initialised, so its members must follow that same
// order.
void write_source(std::ostream& out, const Grammar& g, const Tables& t) {
  out << "// Generated by frame/grammar/gen_grammar.cpp from frame/grammar/vu.grammar; do not "
         "edit.\n\n"
         "#include \"frame/grammar/tables.h\"\n\n"
         "namespace frame::grammar {\n\nnamespace {\n\n";
  array(out, "int16_t", "prdlst", t.prdlst);
  array(out, "uint16_t", "prdndx", t.prdndx);
  array(out, "uint16_t", "lhstbl", t.lhstbl);
  array(out, "int16_t", "prslst", t.prslst);
  array(out, "int16_t", "prsndx", t.prsndx);
  array(out, "uint16_t", "actmap", t.actmap);
  array(out, "uint16_t", "argndx", t.argndx);
  array(out, "int16_t", "argtbl", t.argtbl);
  array(out, "uint8_t", "symtbl", t.symtbl);
  array(out, "uint16_t", "symndx", t.symndx);
  array(out, "uint16_t", "symmap", t.symmap);
  array(out, "uint8_t", "delcost", t.delcost);
  array(out, "uint8_t", "inscost", t.inscost);
  array(out, "uint16_t", "insndx", t.insndx);
  array(out, "uint16_t", "instbl", t.instbl);
  out << "\nconst char* const aNonterminalName[] = {";
  for (size_t k = 0; k < g.aNonterminal.size(); ++k) {
    out << (k % 4 == 0 ? "\n    " : " ") << "\"" << g.aNonterminal[k] << "\",";
  }
  out << "};\n\n}  // namespace\n\n"
         "const GrammarTables& grammar_tables() {\n"
         "  static const GrammarTables tables = {\n"
         "      {prdlst, "
      << t.prdlst.size() << "}, {prdndx, " << t.prdndx.size() << "}, {lhstbl, " << t.lhstbl.size()
      << "},\n      {prslst, " << t.prslst.size() << "}, {prsndx, " << t.prsndx.size()
      << "}, {actmap, " << t.actmap.size() << "},\n      {argndx, " << t.argndx.size()
      << "}, {argtbl, " << t.argtbl.size() << "}, {symtbl, " << t.symtbl.size()
      << "},\n      {symndx, " << t.symndx.size() << "}, {symmap, " << t.symmap.size()
      << "}, {delcost, " << t.delcost.size() << "},\n      {inscost, " << t.inscost.size()
      << "}, {insndx, " << t.insndx.size() << "}, {instbl, " << t.instbl.size()
      << "},\n      {aNonterminalName, " << g.aNonterminal.size() << "},\n"
      << "      " << t.maxInsertCost << ", " << t.nValid << ", " << t.nNegative << "};\n"
      << "  return tables;\n}\n\n}  // namespace frame::grammar\n";
}

// Every enum gets an enum class and a name table, each member written with a 'k' prefix. Only
// %slots and %flags enums get the IsSlotName or IsFlagName specialisation; %methods and %codes
// enums are skipped.
void write_names(std::ostream& out, const std::vector<NamedEnum>& aEnum) {
  out << "// Generated by frame/grammar/gen_grammar.cpp from frame/grammar/vu.grammar; do not "
         "edit.\n"
         "#pragma once\n\n#include <type_traits>\n\n#include \"host/slot_reader.h\"\n\n"
         "namespace frame::grammar {\n";
  for (const NamedEnum& e : aEnum) {
    out << "\n// " << e.zComment << "\nenum class " << e.zName << " : int {\n";
    for (const auto& [zName, value] : e.aMember) {
      out << "  k" << zName << " = " << value << ",\n";
    }
    out << "};\n";
  }
  out << "\n// The members of each enum by name and number, for traces and test dumps.\n"
         "struct MemberName {\n  const char* zName;\n  int value;\n};\n";
  for (const NamedEnum& e : aEnum) {
    out << "inline constexpr MemberName k" << e.zName << "Names[] = {";
    for (size_t i = 0; i < e.aMember.size(); ++i) {
      out << (i % 4 == 0 ? "\n    " : " ") << "{\"" << e.aMember[i].first << "\", "
          << e.aMember[i].second << "},";
    }
    out << "};\n";
  }
  out << "\n}  // namespace frame::grammar\n\n"
         "// The slot enums name option slots and the flag enums node flags, for the statement "
         "reader.\n"
         "namespace host {\n";
  for (const NamedEnum& e : aEnum) {
    if (!e.zChoiceOf.empty() || e.bCodes) continue;
    out << "template <>\nstruct " << (e.bFlags ? "IsFlagName<" : "IsSlotName<")
        << "frame::grammar::" << e.zName << "> : std::true_type {};\n";
  }
  out << "}  // namespace host\n\n"
         "namespace frame::grammar {\n\n"
         "// Any named slot, or any named flag, as its number (host/slot_reader.h).\n"
         "using host::Flag;\nusing host::Slot;\n\n"
         "}  // namespace frame::grammar\n";
}

void write_listing(std::ostream& out, const Grammar& g, const Tables& t, const Analysis& a) {
  out << "Statement grammar: " << g.aTerminal.size() << " terminals, " << g.aNonterminal.size()
      << " non-terminals, " << g.aRhs.size() << " productions, " << g.aAction.size()
      << " actions; parse table " << t.prslst.size() << " entries, " << t.nValid << " valid, "
      << t.nNegative << " negative; largest finite insertion cost " << t.maxInsertCost << ".\n\n";
  for (size_t p = 0; p < g.aRhs.size(); ++p) {
    const int k = g.aLhs[p];
    // Each production is listed with its number, then N and the index of its left side as used in
    // lhstbl, then "(empty)" when that non-terminal is nullable.
    out << p << "  N" << k << " " << g.aNonterminal[k] << (a.nullable(k) ? " (empty)" : "") << " :";
    for (int s : g.aRhs[p]) {
      if (s < 0) {
        out << " {";
        const std::vector<int>& aValue = g.aAction[-s - 1];
        for (size_t i = 0; i < aValue.size(); ++i) out << (i ? " " : "") << aValue[i];
        out << "}";
      } else if (s < kFirstNonterminal) {
        out << " " << g.aTerminal[s - 1];
      } else {
        out << " " << g.aNonterminal[s - kFirstNonterminal];
      }
    }
    out << "\n";
  }
  out << "\nActions:\n";
  for (size_t i = 0; i < g.aAction.size(); ++i) {
    out << "  " << i + 1 << ":";
    for (int v : g.aAction[i]) out << " " << v;
    out << "\n";
  }
}

}  // namespace

// The exit status is 2 for a wrong argument count, 1 for any Fail, and 0 when all three outputs
// are written.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: gen_grammar GRAMMAR OUTPUT.cpp NAMES.h LISTING.txt\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw Fail(std::string("cannot read ") + argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    Reader reader(text.str());
    reader.read();

    Grammar g;
    g.aTerminal = reader.aTerminal;
    for (size_t i = 0; i < g.aTerminal.size(); ++i) {
      // Terminal numbers start at 1 in listing order, matching Grammar::aTerminal at t - 1.
      if (!g.aTerminalByName.emplace(g.aTerminal[i], static_cast<int>(i) + 1).second) {
        throw Fail("terminal " + g.aTerminal[i] + " listed twice");
      }
    }
    // A terminal without its own cost takes "default". With neither, the run fails.
    auto cost_of = [&](const std::map<std::string, int>& aCost, const std::string& zName) {
      auto it = aCost.find(zName);
      if (it != aCost.end()) return it->second;
      it = aCost.find("default");
      if (it == aCost.end()) throw Fail("no default cost");
      return it->second;
    };
    // Every named cost must belong to a listed terminal, which catches misspelt names in %delcost
    // and %inscost.
    for (const auto* pCost : {&reader.aDelCost, &reader.aInsCost}) {
      for (const auto& [zName, cost] : *pCost) {
        if (zName != "default" && !g.aTerminalByName.count(zName)) {
          throw Fail("cost for unknown terminal " + zName);
        }
      }
    }
    for (const std::string& zName : g.aTerminal) {
      g.aDelCost.push_back(cost_of(reader.aDelCost, zName));
      g.aInsCost.push_back(cost_of(reader.aInsCost, zName));
    }
    // The Builder fills g's non-terminals, productions and actions, and Analysis reads them, so
    // this order is required.
    Builder(reader, g).build();
    Analysis analysis(g);
    const Tables t = analysis.run();

    std::ofstream out(argv[2]);
    write_source(out, g, t);
    std::ofstream names(argv[3]);
    write_names(names, reader.aEnum);
    std::ofstream listing(argv[4]);
    write_listing(listing, g, t, analysis);
    // The three stream states are checked only after all of them have been written, so a failure
    // can leave the files partly written.
    if (!out || !names || !listing) throw Fail("cannot write the output");
  } catch (const Fail& e) {
    std::cerr << "gen_grammar: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
