// Programs: global statements (OPTIONS, LIBNAME, %LET, %PUT, comments) and procedure steps
// (PROC VU ... RUN;), split into statements and run in order. Defines what runtime/run/program.h
// declares.
#include "runtime/run/program.h"

#include <filesystem>
#include <optional>

#include "host/message_names.h"
#include "host/text.h"
#include "runtime/base/system_options.h"
#include "runtime/output/manager.h"
#include "runtime/parse/tokenizer.h"
#include "runtime/session.h"

namespace rt {

namespace {

using host::is_name_char;
using host::is_name_start;
using host::is_plain_name;

std::string_view trim(std::string_view z) {
  const size_t iStart = z.find_first_not_of(" \t\r\n");
  if (iStart == std::string_view::npos) return {};
  const size_t iEnd = z.find_last_not_of(" \t\r\n");
  return z.substr(iStart, iEnd - iStart + 1);
}

// The leading word of a statement (a '%' may begin it), upper-cased, and the rest.
std::pair<std::string, std::string_view> first_word(std::string_view z) {
  z = trim(z);
  size_t n = 0;
  if (n < z.size() && z[n] == '%') ++n;
  while (n < z.size() && is_name_char(z[n])) ++n;
  return {host::upper(std::string(z.substr(0, n))), trim(z.substr(n))};
}

// Removes one pair of matching quotes (undoubling inner quotes); nullopt when z is not quoted.
std::optional<std::string> unquote(std::string_view z) {
  if (z.size() < 2 || (z.front() != '\'' && z.front() != '"') || z.back() != z.front()) {
    return std::nullopt;
  }
  const char q = z.front();
  std::string zOut;
  for (size_t i = 1; i + 1 < z.size(); ++i) {
    zOut += z[i];
    if (z[i] == q && i + 2 < z.size() && z[i + 1] == q) ++i;
  }
  return zOut;
}

// One pass of split_statements over a program: where the scan stands (line and column, from 1),
// the statement being gathered, where it began, and the result so far.
class StatementSplitter {
 public:
  explicit StatementSplitter(std::string_view zSource) : zSource_(zSource) {}

  // The statements of the whole source, or the first fault met.
  SplitResult split() {
    for (size_t i = 0; i < zSource_.size(); ++i) {
      const char c = zSource_[i];
      bool bSound = true;
      if (c == '/' && i + 1 < zSource_.size() && zSource_[i + 1] == '*') {
        bSound = skip_block_comment(i);
      } else if (c == '*' && !bStarted_) {
        bSound = skip_star_comment(i);
      } else if (c == '\'' || c == '"') {
        bSound = take_quoted(i);
      } else {
        take_char(c, i);
      }
      if (!bSound) return result_;
    }
    if (bStarted_ && !trim(zCurrent_).empty())
      fail(msg::command::kLastStatementProgramLine, iStartLine_);
    return result_;
  }

 private:
  // Moves the line and column past one character.
  void advance(char c) {
    if (c == '\n') {
      ++iLine_;
      iColumn_ = 1;
    } else {
      ++iColumn_;
    }
  }

  // A statement begins at the first character after the last one that is not a space.
  void start_if_needed(char c, size_t i) {
    if (!bStarted_ && !host::is_ascii_space(c)) {
      bStarted_ = true;
      iStartLine_ = iLine_;
      iStartColumn_ = iColumn_;
      iStart_ = i;
    }
  }

  // Records the fault (a message of set 1 and the line it names).
  void fail(int message, int iAtLine) {
    result_.errorMessage = message;
    result_.errorLine = iAtLine;
  }

  // A /* ... */ comment from `i`: a blank inside a statement (its line ends kept), nothing outside
  // one. Leaves `i` on its last character; false when the comment is not closed.
  bool skip_block_comment(size_t& i) {
    const size_t iEnd = parse::comment_end(zSource_, i);
    if (iEnd == std::string_view::npos) {
      fail(msg::command::kUnterminatedCommentBeganLine, iLine_);
      return false;
    }
    for (size_t k = i; k < iEnd; ++k) {
      if (bStarted_) zCurrent_ += zSource_[k] == '\n' ? '\n' : ' ';
      advance(zSource_[k]);
    }
    i = iEnd - 1;
    return true;
  }

  // A `* ...;` comment statement from `i` ends at the next semicolon, whatever quotes it holds.
  // Leaves `i` on the semicolon; false when there is none.
  bool skip_star_comment(size_t& i) {
    const size_t iSemi = zSource_.find(';', i);
    if (iSemi == std::string_view::npos) {
      fail(msg::command::kLastStatementProgramLine, iLine_);
      return false;
    }
    for (size_t k = i; k <= iSemi; ++k) advance(zSource_[k]);
    i = iSemi;
    return true;
  }

  // A quoted string from `i`, kept whole in the statement. Leaves `i` on its closing quote; false
  // when it is not closed.
  bool take_quoted(size_t& i) {
    start_if_needed(zSource_[i], i);
    const size_t k = parse::quote_end(zSource_, i);
    if (k == std::string_view::npos) {
      fail(msg::command::kUnterminatedQuotedStringBegan, iLine_);
      return false;
    }
    for (size_t j = i; j <= k; ++j) {
      zCurrent_ += zSource_[j];
      advance(zSource_[j]);
    }
    i = k;
    return true;
  }

  // Any other character: a semicolon ends the statement (kept unless empty or a comment
  // statement), anything else belongs to it once it has begun.
  void take_char(char c, size_t i) {
    start_if_needed(c, i);
    advance(c);
    if (c != ';') {
      if (bStarted_) zCurrent_ += c;
      return;
    }
    if (bStarted_) {
      const std::string_view zBody = trim(zCurrent_);
      if (!zBody.empty() && zBody.front() != '*') {
        result_.aStatement.push_back({zCurrent_, iStartLine_, iStartColumn_, iStart_, i + 1});
      }
    }
    zCurrent_.clear();
    bStarted_ = false;
  }

  std::string_view zSource_;
  SplitResult result_;
  std::string zCurrent_;  // the statement so far, comments blanked
  int iLine_ = 1;
  int iColumn_ = 1;
  int iStartLine_ = 1;  // where the statement began
  int iStartColumn_ = 1;
  size_t iStart_ = 0;  // offset in the source where the statement began
  bool bStarted_ = false;
};

}  // namespace

SplitResult split_statements(std::string_view zSource) {
  return StatementSplitter(zSource).split();
}

std::string resolve_macros(const std::string& zText, const Session& session,
                           const std::function<void(const std::string&)>& onUnresolved) {
  return resolve_macros(
      zText, [&session](const std::string& zName) { return session.macro(zName); }, onUnresolved);
}

std::string resolve_macros(const std::string& zText, const MacroLookup& lookup,
                           const std::function<void(const std::string&)>& onUnresolved) {
  std::string zOut;
  bool bInSingle = false;
  bool bInDouble = false;
  for (size_t i = 0; i < zText.size(); ++i) {
    const char c = zText[i];
    // An apostrophe inside a double-quoted string is a character: references there resolve.
    if (c == '\'' && !bInDouble) bInSingle = !bInSingle;
    if (c == '"' && !bInSingle) bInDouble = !bInDouble;
    if (c != '&' || bInSingle || i + 1 >= zText.size() || !is_name_start(zText[i + 1])) {
      zOut += c;
      continue;
    }
    size_t iEnd = i + 1;
    while (iEnd < zText.size() && is_name_char(zText[iEnd])) ++iEnd;
    const std::string zName = zText.substr(i + 1, iEnd - i - 1);
    const auto value = lookup(zName);
    if (!value) {
      onUnresolved(zName);
      zOut += zText.substr(i, iEnd - i);
      i = iEnd - 1;
      continue;
    }
    zOut += *value;
    if (iEnd < zText.size() && zText[iEnd] == '.') ++iEnd;
    i = iEnd - 1;
  }
  return zOut;
}

void ProgramOutcome::add_step(const StepResult& result) {
  ++nStep;
  int stepStatus = 2;  // a host failure or an exit code
  if (!result.bHostFailure && (result.code == 0 || result.code == 4)) {
    stepStatus = 0;
  } else if (!result.bHostFailure && result.code == 112) {
    stepStatus = 1;
  }
  status = std::max(status, stepStatus);
}

namespace {

class ProgramRunner {
 public:
  ProgramRunner(Session& session, std::string_view zSource, const StepRunner& runStep)
      : session_(session), zSource_(zSource), runStep_(runStep) {}

  ProgramOutcome run() {
    const SplitResult split = split_statements(zSource_);
    for (const Statement& statement : split.aStatement) {
      if (bEnded_) break;
      execute(statement);
    }
    if (split.errorMessage != 0 && !bEnded_) {
      // Statements before the fault have run; an open step is not run from a broken program.
      bStepOpen_ = false;
      session_.log_message(msg::command::kSet, split.errorMessage,
                           {host::MsgArg::integer(split.errorLine)});
      outcome_.add_error();
    }
    close_step();
    if (!output::write_documents()) outcome_.add_error();
    // STRICT=1: a run whose steps and statements all went well but that wrote a WARNING while
    // the option was on ends with status 3, and the log says why.
    if (session_.strict_warning_count() > 0 && outcome_.status == 0) {
      session_.log_message(msg::command::kSet, msg::command::kStrictRunWroteWarnings,
                           {host::MsgArg::integer(session_.strict_warning_count())});
      outcome_.status = 3;
    }
    return outcome_;
  }

 private:
  std::string resolved(const Statement& statement) {
    return resolve_macros(statement.zText, session_, [&](const std::string& zName) {
      session_.log_message(
          msg::command::kSet, msg::command::kApparentSymbolicReferenceNotResolved,
          {host::MsgArg::text(zName.c_str()), host::MsgArg::integer(statement.iLine)});
    });
  }

  void error(int number, const Statement& statement, std::string_view zDetail) {
    const std::string zText(trim(zDetail));
    session_.log_message(
        msg::command::kSet, number,
        {host::MsgArg::integer(statement.iLine), host::MsgArg::text(zText.c_str())});
    outcome_.add_error();
  }

  void execute(const Statement& statement) {
    const auto [zWord, zRest] = first_word(statement.zText);
    if (zWord == "PROC" || zWord == "PROCEDURE") {
      close_step();
      open_step(statement, zRest);
    } else if (zWord == "RUN" || zWord == "QUIT") {
      close_step();
    } else if (zWord == "OPTIONS" || zWord == "OPTION") {
      options(statement);
    } else if (zWord == "LIBNAME") {
      libname(statement);
    } else if (zWord == "%LET") {
      let(statement);
    } else if (zWord == "%PUT") {
      put(statement);
    } else if (bStepOpen_) {
      iStepEnd_ = statement.iEnd;
    } else if (!bSkipping_) {
      error(msg::command::kStatementNotValidUsedOut, statement, statement.zText);
    }
  }

  void open_step(const Statement& statement, std::string_view zRest) {
    const auto [zName, zAfter] = first_word(zRest);
    if (zName.empty()) {
      session_.log_message(msg::command::kSet, msg::command::kProcStatementLineDoes,
                           {host::MsgArg::integer(statement.iLine)});
      outcome_.add_error();
      bSkipping_ = true;
      return;
    }
    if (zName != "VU") {
      error(msg::command::kProcedureNotFoundLine, statement, zName);
      // Log says "Procedure X not found"; its statements are skipped up to RUN or QUIT.
      bSkipping_ = true;
      return;
    }
    bSkipping_ = false;
    bStepOpen_ = true;
    // The step text starts at the procedure keyword (VU), keeping the source's layout.
    size_t iAfterProc = statement.iBegin;
    while (iAfterProc < zSource_.size() && is_name_char(zSource_[iAfterProc])) ++iAfterProc;
    const size_t iKeyword = zSource_.find_first_not_of(" \t\r\n", iAfterProc);
    iStepBegin_ = iKeyword == std::string_view::npos ? statement.iBegin : iKeyword;
    iStepEnd_ = statement.iEnd;
    iStepLine_ = statement.iLine;
  }

  void close_step() {
    bSkipping_ = false;
    if (!bStepOpen_ || bEnded_) return;
    bStepOpen_ = false;
    // Comments are blanked by re-splitting the step's own source range. Each statement keeps
    // its line (counted from the step's first line) and its column, so that the parse engine's
    // messages point into the program as written.
    std::string zText;
    const SplitResult split =
        split_statements(zSource_.substr(iStepBegin_, iStepEnd_ - iStepBegin_));
    const size_t iNewline =
        iStepBegin_ == 0 ? std::string_view::npos : zSource_.rfind('\n', iStepBegin_ - 1);
    const int iFirstColumn = static_cast<int>(
        iNewline == std::string_view::npos ? iStepBegin_ : iStepBegin_ - iNewline - 1);
    int iLine = 1;
    int iColumn = 1;
    for (const Statement& s : split.aStatement) {
      const auto [zWord, zRest] = first_word(s.zText);
      if (zWord == "OPTIONS" || zWord == "OPTION" || zWord == "LIBNAME" || zWord == "%LET" ||
          zWord == "%PUT") {
        continue;  // global statements inside a step ran when they were read
      }
      const int iTargetColumn = s.iColumn + (s.iLine == 1 ? iFirstColumn : 0);
      if (iLine < s.iLine) {
        zText.append(static_cast<size_t>(s.iLine - iLine), '\n');
        iLine = s.iLine;
        iColumn = 1;
      }
      if (iColumn < iTargetColumn) {
        zText.append(static_cast<size_t>(iTargetColumn - iColumn), ' ');
        iColumn = iTargetColumn;
      } else if (iColumn > 1) {
        zText += ' ';
        ++iColumn;
      }
      const std::string zStatement = resolved(s) + ";";
      for (char c : zStatement) {
        if (c == '\n') {
          ++iLine;
          iColumn = 1;
        } else {
          ++iColumn;
        }
      }
      zText += zStatement;
    }
    if (!zText.empty()) zText += '\n';
    outcome_.add_step(runStep_(session_, zText, iStepLine_));
    // A listing that cannot be written ends the run: nothing after this step runs.
    if (session_.listing_failed()) bEnded_ = true;
  }

  void options(const Statement& statement) {
    std::string zText = resolved(statement);
    std::string_view zRest = first_word(zText).second;
    while (!(zRest = trim(zRest)).empty()) {
      size_t n = 0;
      while (n < zRest.size() && is_name_char(zRest[n])) ++n;
      if (n == 0) {
        error(msg::command::kInvalidOptionsStatementLine, statement, zRest);
        return;
      }
      std::string zName = host::upper(std::string(zRest.substr(0, n)));
      zRest = trim(zRest.substr(n));
      if (!zRest.empty() && zRest.front() == '=') {
        zRest = trim(zRest.substr(1));
        std::string zValue;
        size_t iEnd = 0;
        if (!zRest.empty() && (zRest.front() == '\'' || zRest.front() == '"')) {
          const char q = zRest.front();
          iEnd = 1;
          while (iEnd < zRest.size()) {
            if (zRest[iEnd] == q && !(iEnd + 1 < zRest.size() && zRest[iEnd + 1] == q)) break;
            iEnd += zRest[iEnd] == q ? 2 : 1;
          }
          zValue = unquote(zRest.substr(0, iEnd + 1)).value_or("");
          ++iEnd;
        } else {
          while (iEnd < zRest.size() && !host::is_ascii_space(zRest[iEnd])) {
            ++iEnd;
          }
          zValue = std::string(zRest.substr(0, iEnd));
        }
        // A value the runtime could not use is refused here, as on the command line, rather
        // than when a step reads it; the option keeps its value.
        if (const std::string zFault = option_value_fault(zName, zValue); !zFault.empty()) {
          error(msg::command::kInvalidOptionsStatementLine, statement, zFault);
          return;
        }
        session_.set_option(zName, zValue);
        zRest = zRest.substr(std::min(iEnd, zRest.size()));
      } else if (zName.rfind("NO", 0) == 0 && zName.size() > 2) {
        session_.set_option(zName.substr(2), "0");
      } else {
        session_.set_option(zName, "1");
      }
    }
  }

  void libname(const Statement& statement) {
    std::string zText = resolved(statement);
    const auto [zWord, zRest] = first_word(zText);
    const auto [zRef, zPath] = first_word(zRest);
    const auto zFolder = unquote(zPath);
    if (!is_plain_name(zRef) || !zFolder) {
      error(msg::command::kInvalidLibnameStatementLine, statement, zRest);
      return;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(*zFolder, ec)) {
      session_.log_message(
          msg::command::kSet, msg::command::kFolderLibrefDoesNotExist,
          {host::MsgArg::text(zFolder->c_str()), host::MsgArg::text(zRef.c_str())});
      outcome_.add_error();
      return;
    }
    session_.settings().aLibrary[zRef] = *zFolder;
    session_.log_message(msg::command::kSet, msg::command::kLibrefSuccessfullyAssignedFolder,
                         {host::MsgArg::text(zRef.c_str()), host::MsgArg::text(zFolder->c_str())});
  }

  void let(const Statement& statement) {
    std::string zText = resolved(statement);
    std::string_view zRest = first_word(zText).second;
    const size_t iEq = zRest.find('=');
    const std::string zName(trim(zRest.substr(0, iEq)));
    if (iEq == std::string_view::npos || !is_plain_name(zName)) {
      session_.log_message(
          msg::command::kSet, msg::command::kInvalidMacroVariableName,
          {host::MsgArg::text(zName.c_str()), host::MsgArg::integer(statement.iLine)});
      outcome_.add_error();
      return;
    }
    session_.set_macro(zName, std::string(trim(zRest.substr(iEq + 1))));
  }

  void put(const Statement& statement) {
    std::string zText = resolved(statement);
    const size_t iStart = zText.find_first_not_of(" \t\r\n");
    std::string_view zRest = std::string_view(zText).substr(iStart + 4);
    if (!zRest.empty() && zRest.front() == ' ') zRest.remove_prefix(1);
    session_.log_line(std::string(zRest));
  }

  Session& session_;
  std::string_view zSource_;
  const StepRunner& runStep_;
  ProgramOutcome outcome_;
  bool bStepOpen_ = false;
  bool bSkipping_ = false;
  bool bEnded_ = false;  // the run ended early (the listing failed)
  size_t iStepBegin_ = 0;
  size_t iStepEnd_ = 0;
  int iStepLine_ = 1;
};

}  // namespace

ProgramOutcome run_program(Session& session, std::string_view zSource, const StepRunner& runStep) {
  // A program saved with a UTF-8 byte-order mark.
  if (zSource.substr(0, 3) == "\xEF\xBB\xBF") zSource.remove_prefix(3);
  return ProgramRunner(session, zSource, runStep).run();
}

}  // namespace rt
