// Tests of runtime/program.h (programs: global statements and procedure steps, split into
// statements and run in order): Program, SplitStatements.
#include "runtime/program.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "runtime/session.h"

namespace {

// A session whose steps are recorded instead of run.
struct Recorder {
  // Members are built in declaration order, so both streams exist before session takes them, and
  // session exists before scope takes its address.
  std::ostringstream log;
  std::ostringstream listing;
  rt::Session session{{}, log, listing};
  rt::SessionScope scope{&session};
  // Each step's text and first line, in the order run_program hands them over.
  std::vector<std::pair<std::string, int>> aStep;
  // The result every recorded step returns; tests set its code to drive the program's status.
  rt::StepResult next;

  rt::ProgramOutcome run(const std::string& zProgram) {
    return rt::run_program(session, zProgram,
                           [this](rt::Session&, const std::string& zText, int iLine) {
                             aStep.emplace_back(zText, iLine);
                             return next;
                           });
  }
};

TEST(SplitStatements, RespectsQuotesAndComments) {
  const auto split = rt::split_statements("a 'x;y' \"it\"\"s;\"; /* c;\n */ b;\n* comment; c\n ;");
  ASSERT_EQ(split.errorMessage, 0);
  ASSERT_EQ(split.aStatement.size(), 3u);
  EXPECT_EQ(split.aStatement[0].zText, "a 'x;y' \"it\"\"s;\"");
  EXPECT_EQ(split.aStatement[1].zText, "b");
  EXPECT_EQ(split.aStatement[1].iLine, 2);
  EXPECT_EQ(split.aStatement[2].zText, "c\n ");
  EXPECT_EQ(split.aStatement[2].iLine, 3);
}

// Each broken source reports a message number and the line where the fault starts: 5 for an
// unclosed comment, 6 for an unclosed quote, 4 for a last statement without a semicolon.
TEST(SplitStatements, ReportsBrokenSources) {
  struct Case {
    const char* zSource;
    int message;
    int line;
  };
  const Case kCases[] = {
      {"a;\n/* never closed", 5, 2},
      {"a;\nb 'open;\n", 6, 2},
      {"a;\nb", 4, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zSource);
    const auto split = rt::split_statements(c.zSource);
    EXPECT_EQ(split.errorMessage, c.message);
    EXPECT_EQ(split.errorLine, c.line);
  }
}

TEST(Program, FramesStepsFromTheProcedureKeyword) {
  Recorder r;
  const auto outcome = r.run(
      "proc vu data=a /* note */ nimpute=2;\n  var x y;\nrun;\n"
      "PROC VU; quit;\n"
      "proc vu; mcmc;\nproc vu;\n");
  EXPECT_EQ(outcome.status, 0);
  ASSERT_EQ(r.aStep.size(), 4u);
  // Statements keep their lines and columns (after "proc "), so parse messages point into the
  // program as written.
  EXPECT_EQ(r.aStep[0].first, "     vu data=a            nimpute=2;\n  var x y;\n");
  EXPECT_EQ(r.aStep[0].second, 1);
  EXPECT_EQ(r.aStep[1].first, "     VU;\n");
  EXPECT_EQ(r.aStep[1].second, 4);
  EXPECT_EQ(r.aStep[2].first, "     vu; mcmc;\n") << "the next PROC closes a step";
  EXPECT_EQ(r.aStep[3].first, "     vu;\n") << "the end of the program closes a step";
}

// Macro names match in any case, and a trailing dot ends a reference. References inside single
// quotes stay as written. An unknown reference stays as written and logs a warning. The step text
// receives the resolved value, here nimpute=5.
TEST(Program, MacroVariablesAndPut) {
  Recorder r;
  r.session.set_macro("n", "5");
  r.run("%let lib = work; %put n=&n. lib=&LIB '&n' &missing;\nproc vu nimpute=&n; run;");
  EXPECT_NE(r.log.str().find("n=5 lib=work '&n' &missing\n"), std::string::npos) << r.log.str();
  EXPECT_NE(r.log.str().find("WARNING: Apparent symbolic reference missing not resolved"),
            std::string::npos);
  ASSERT_EQ(r.aStep.size(), 1u);
  EXPECT_EQ(r.aStep[0].first, "     vu nimpute=5;\n");
}

// A quoted option keeps its text, "nothreads" stores threads as "0", and option names match in any
// case. A libref is stored in upper case. One starting with a digit is rejected with an ERROR.
TEST(Program, OptionsAndLibnames) {
  Recorder r;
  r.run("options debug='sem,syn' nothreads cpucount=3; libname mine '.'; libname 9bad '.';");
  EXPECT_EQ(r.session.option("DEBUG").value_or(""), "sem,syn");
  EXPECT_EQ(r.session.option("threads").value_or(""), "0");
  EXPECT_EQ(r.session.option("CPUCOUNT").value_or(""), "3");
  EXPECT_EQ(r.session.settings().aLibrary.at("MINE"), ".");
  EXPECT_NE(r.log.str().find("ERROR: Invalid LIBNAME statement"), std::string::npos);
}

// Step codes 0 and 4 give status 0, 112 gives 1, and 1008 gives 2. Each rejected statement gives 2
// and a log message. An empty zLogHas is always found.
TEST(Program, ErrorsAndStatuses) {
  struct Case {
    const char* zName;
    const char* zProgram;
    int stepCode;
    int wantStatus;
    const char* zLogHas;
  };
  const Case kCases[] = {
      {"clean", "proc vu; run;", 0, 0, ""},
      {"warning", "proc vu; run;", 4, 0, ""},
      {"byGroupError", "proc vu; run;", 112, 1, ""},
      {"exitCode", "proc vu; run;", 1008, 2, ""},
      {"unknownGlobal", "data x; set y; run;", 0, 2, "Statement is not valid"},
      {"unknownProcedure", "proc means; var x; run;", 0, 2, "Procedure MEANS not found"},
      {"unterminated", "proc vu; run", 0, 2, "not ended by a semicolon"},
      {"badLet", "%let = 3;", 0, 2, "Invalid macro variable name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Recorder r;
    r.next.code = c.stepCode;
    EXPECT_EQ(r.run(c.zProgram).status, c.wantStatus);
    EXPECT_NE(r.log.str().find(c.zLogHas), std::string::npos) << r.log.str();
  }
}

// A step with bHostFailure gives status 2 even when its code is 0.
TEST(Program, HostFailureIsNeverSuccess) {
  rt::ProgramOutcome outcome;
  rt::StepResult result;
  result.code = 0;
  result.bHostFailure = true;
  outcome.add_step(result);
  EXPECT_EQ(outcome.status, 2);
}

}  // namespace
