// Tests of runtime/run/program.h (programs: global statements and procedure steps, split into
// statements and run in order): Program, SplitStatements.
#include "runtime/run/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "runtime/base/file_replace.h"
#include "runtime/run/host_session.h"
#include "runtime/session.h"
#include "tests/support/temp_folder.h"

namespace {

// A session whose steps are recorded instead of run.
struct Recorder {
  std::ostringstream log;
  std::ostringstream listing;
  rt::HostSession session{{}, log, listing};
  rt::SessionScope scope{&session};
  std::vector<std::pair<std::string, int>> aStep;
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

TEST(Program, OptionsAndLibnames) {
  Recorder r;
  r.run("options debug='sem,syn' nothreads cpucount=3; libname mine '.'; libname 9bad '.';");
  EXPECT_EQ(r.session.option("DEBUG").value_or(""), "sem,syn");
  EXPECT_EQ(r.session.option("threads").value_or(""), "0");
  EXPECT_EQ(r.session.option("CPUCOUNT").value_or(""), "3");
  EXPECT_EQ(r.session.settings().aLibrary.at("MINE"), ".");
  EXPECT_NE(r.log.str().find("ERROR: Invalid LIBNAME statement"), std::string::npos);
}

// A value a step could not use is refused by the OPTIONS statement, as by --option, and the
// option keeps its value: CPUCOUNT=abc once reached a step, which ended with exit code 1012 after
// "problem with global cpucount option". Options the runtime does not check are taken as given.
TEST(Program, OptionValuesAreCheckedAsOnTheCommandLine) {
  struct Case {
    const char* zName;
    const char* zStatement;
    const char* zOption;
    const char* zWant;   // the option's value after the statement
    const char* zError;  // in the log; empty: none
  };
  const Case kCases[] = {
      {"cpucountNotANumber", "options cpucount=abc;", "CPUCOUNT", "2",
       "ERROR: Invalid OPTIONS statement at line 1: CPUCOUNT=abc must be a whole number from 1 "
       "to 1024"},
      {"cpucountTooLarge", "options cpucount=5000;", "CPUCOUNT", "2", "CPUCOUNT=5000 must be"},
      {"threadsTwo", "options threads=2;", "THREADS", "1", "THREADS=2 must be 0 or 1"},
      {"sortsizeNotASize", "options sortsize=lots;", "SORTSIZE", "1M",
       "SORTSIZE=lots is not a memory size"},
      {"debugUnknownWord", "options debug=xyz;", "DEBUG", "", "the word xyz is not known"},
      {"valid", "options cpucount=4 threads=0 sortsize=2M;", "CPUCOUNT", "4", ""},
      {"notChecked", "options validvarname=any;", "VALIDVARNAME", "any", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Recorder r;
    r.session.set_option("CPUCOUNT", "2");
    r.session.set_option("THREADS", "1");
    r.session.set_option("SORTSIZE", "1M");
    const auto outcome = r.run(c.zStatement);
    EXPECT_EQ(r.session.option(c.zOption).value_or(""), c.zWant);
    if (*c.zError) {
      EXPECT_EQ(outcome.status, 2);
      EXPECT_NE(r.log.str().find(c.zError), std::string::npos) << r.log.str();
    } else {
      EXPECT_EQ(outcome.status, 0) << r.log.str();
    }
  }
}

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

// Under STRICT=1 a WARNING written while the option is on makes a run that would end with 0 end
// with 3, and the log's last line says why; a failure keeps its own status. Before, a WARNING
// (a variable dropped for a typo cell) let `set -e` scripts carry on.
TEST(Program, StrictMakesAWarningFailTheRun) {
  struct Case {
    const char* zName;
    const char* zProgram;
    int stepCode;
    int wantStatus;
    const char* zLogHas;
  };
  const Case kCases[] = {
      {"warningNotStrict", "%put &nothere;", 0, 0, "WARNING: Apparent symbolic reference"},
      {"warningStrict", "options strict; %put &nothere;", 0, 3,
       "NOTE: STRICT=1: the run wrote WARNING lines (1), so it ends with exit status 3."},
      {"strictNoWarning", "options strict=1; %put hello; proc vu; run;", 0, 0, ""},
      {"warningBeforeStrict", "%put &nothere; options strict=1;", 0, 0, ""},
      {"strictTurnedOff", "options strict=1; options nostrict; %put &nothere;", 0, 0, ""},
      {"stepFailureRanksAbove", "options strict; %put &nothere; proc vu; run;", 112, 1, ""},
      {"stepWarningCode", "options strict; proc vu; run;", 4, 0, ""},
      {"notZeroOrOne", "options strict=2;", 0, 2, "STRICT=2 must be 0 or 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Recorder r;
    r.next.code = c.stepCode;
    EXPECT_EQ(r.run(c.zProgram).status, c.wantStatus) << r.log.str();
    EXPECT_NE(r.log.str().find(c.zLogHas), std::string::npos) << r.log.str();
    if (c.wantStatus != 3) {
      EXPECT_EQ(r.log.str().find("STRICT=1: the run"), std::string::npos);
    }
  }
}

// A listing that cannot be written (its reader went away) ends the run after the step that found
// it: no later statement runs, and the status says the run failed.
TEST(Program, AFailedListingEndsTheRun) {
  Recorder r;
  const auto outcome =
      rt::run_program(r.session, "proc vu; run; %put after; proc vu; run;",
                      [&r](rt::Session& session, const std::string& zText, int iLine) {
                        r.aStep.emplace_back(zText, iLine);
                        session.listing().setstate(std::ios::badbit);
                        EXPECT_TRUE(session.check_listing(false));
                        rt::StepResult result;
                        result.code = 120;
                        return result;
                      });
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(r.aStep.size(), 1u);
  const std::string zLog = r.log.str();
  EXPECT_NE(zLog.find("ERROR: The listing could not be written"), std::string::npos) << zLog;
  EXPECT_EQ(zLog.find("after"), std::string::npos) << zLog;
}

// The HTML page and the JSON document are written whole or not at all: a full disk keeps the old
// file (or makes none), leaves no partial file or temporary, and the log's last line names the
// file that failed and why (a partial page and an empty document were once left).
TEST(Program, DocumentsAreWrittenWholeOrNotAtAll) {
  struct Case {
    const char* zName;
    int iFailing;   // which replacement fails: 1 the HTML page, 2 the JSON document
    bool bOldPage;  // the old page is still there
    bool bJson;     // the JSON document was written
    const char* zLastLine;
  };
  const Case kCases[] = {
      {"htmlFails", 1, true, true, "ERROR: The HTML file "},
      {"jsonFails", 2, false, false, "ERROR: The JSON file "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::TempFolder folder;
    folder.write("r.html", "old page");
    Recorder r;
    r.session.settings().zHtmlPath = folder.file("r.html");
    r.session.settings().zJsonPath = folder.file("r.json");
    rt::fail_replace_after(c.iFailing);
    const auto outcome = r.run("%put x;");
    rt::fail_replace_after(0);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(folder.read("r.html") == "old page", c.bOldPage);
    EXPECT_NE(folder.read("r.html"), "");
    EXPECT_EQ(std::filesystem::exists(folder.file("r.json")), c.bJson);
    if (c.bJson) {
      EXPECT_EQ(folder.read("r.json").front(), '{');
    }
    EXPECT_EQ(folder.count(), c.bJson ? 2u : 1u);  // no temporary left
    std::string zLog = r.log.str();
    zLog.pop_back();
    const std::string zLast = zLog.substr(zLog.rfind('\n') + 1);
    EXPECT_EQ(zLast.rfind(c.zLastLine, 0), 0u) << zLast;
    EXPECT_NE(zLast.find("No space left on device"), std::string::npos) << zLast;
  }
}

TEST(Program, HostFailureIsNeverSuccess) {
  rt::ProgramOutcome outcome;
  rt::StepResult result;
  result.code = 0;
  result.bHostFailure = true;
  outcome.add_step(result);
  EXPECT_EQ(outcome.status, 2);
}

}  // namespace

// The files of the data sets a program names, known before it runs (no report may be written
// over one): the inputs it reads and the outputs it writes, existing or not, by every name a
// step may give them. OUTITER= with its list, nested or not, is an output too; a --log over an
// OUT= data set once emptied the data set before the step refused to write it.
TEST(KnownDataSetFiles, TheInputsAndOutputsOfEveryStep) {
  struct Case {
    const char* zName;
    const char* zProgram;
    std::vector<std::pair<std::string, bool>> aWant;  // file under the folder, written
  };
  const Case kCases[] = {
      {"dataAndOut",
       "proc vu data=a out=o; run;",
       {{"U/a.csv", false}, {"U/a.meta.json", false}, {"U/o.csv", true}, {"U/o.meta.json", true}}},
      {"emOutputs",
       "proc vu data=a; em out=c outem=e outiter=i; run;",
       {{"U/a.csv", false},
        {"U/a.meta.json", false},
        {"U/c.csv", true},
        {"U/c.meta.json", true},
        {"U/e.csv", true},
        {"U/e.meta.json", true},
        {"U/i.csv", true},
        {"U/i.meta.json", true}}},
      {"outiterLists",
       "proc vu data=a; mcmc outest=s outiter(mean cov)=m; fcs outiter(mean(x) std(y))=f; run;",
       {{"U/a.csv", false},
        {"U/a.meta.json", false},
        {"U/s.csv", true},
        {"U/s.meta.json", true},
        {"U/m.csv", true},
        {"U/m.meta.json", true},
        {"U/f.csv", true},
        {"U/f.meta.json", true}}},
      {"libnameMacroQuoted",
       "libname k 'L'; %let d = Kept; proc vu data=k.&d out='L/q.csv'; run;",
       {{"L/kept.csv", false},
        {"L/kept.meta.json", false},
        {"L/q.csv", true},
        {"L/q.meta.json", true}}},
      {"inputsRead",
       "proc vu data=a; mcmc inest=n initial=input=t prior=input=p; run;",
       {{"U/a.csv", false},
        {"U/a.meta.json", false},
        {"U/n.csv", false},
        {"U/n.meta.json", false},
        {"U/t.csv", false},
        {"U/t.meta.json", false},
        {"U/p.csv", false},
        {"U/p.meta.json", false}}},
      {"workAndOutputNameAlone", "proc vu data=work.w out=work.v; run; %put out=;", {}},
  };
  vutest::TempFolder folder;
  rt::SessionSettings settings;
  settings.zUserLibrary = folder.file("U");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::string zProgram = c.zProgram;
    for (size_t i = zProgram.find("'L"); i != std::string::npos; i = zProgram.find("'L", i + 2)) {
      zProgram.replace(i + 1, 1, folder.file("L"));
    }
    const auto aFile = rt::known_data_set_files(zProgram, settings, {});
    std::vector<std::pair<std::string, bool>> aGot;
    for (const rt::KnownDataSetFile& file : aFile) {
      std::string zPath = file.zPath;
      zPath.replace(0, folder.path().size() + 1, "");
      aGot.emplace_back(zPath, file.bWritten);
    }
    EXPECT_EQ(aGot, c.aWant);
  }
}
