#pragma once
// The host session: everything that lives across the steps of one program: libraries, macro
// variables, system options, the log and listing, the message catalogue and the loaded module.
// One session is current at a time; the host services reach it through `current_session()`.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/anchor.h"
#include "host/types.h"
#include "runtime/base/catalogue.h"
#include "runtime/module.h"

namespace rt {

class FolderClaim;
class HostImage;
class PrivateFolder;
class StepContext;
namespace output {
class Report;
}

// How plots are delivered: output-delivery graphs, device graphics, or none.
enum class GraphicsMode { kTemplate, kDevice, kOff };

struct SessionSettings {
  std::map<std::string, std::string> aLibrary;  // upper-case libref -> folder
  std::string zUserLibrary = ".";               // folder of one-level data set names
  std::string zWorkFolder;                      // utility files; empty: a private temporary one
  bool bKeepWork = false;
  std::string zHtmlPath;
  std::string zJsonPath;
  // The files of the log and the listing (empty: standard error, standard output); with the two
  // documents, the reports that no data set may be.
  std::string zLogPath;
  std::string zListingPath;
  // Whether the report keeps every displayed table and graph to the end of the program (the HTML
  // and JSON documents are made from them; tests read them). The `vu` command keeps them only when
  // one of the documents is asked for, so that a printed run of many BY groups stays flat.
  bool bKeepReport = true;
  GraphicsMode graphics = GraphicsMode::kTemplate;
  // Where graphs go as files when there is no HTML page (made when the first graph is written);
  // empty: graphs are kept in the report only.
  std::string zGraphFolder;
  bool bGraphPng = false;   // graph files as PNG instead of SVG
  std::string zModulePath;  // the procedure module; empty: next to the executable
};

class Session {
 public:
  Session(SessionSettings settings, std::ostream& log, std::ostream& listing);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const SessionSettings& settings() const { return settings_; }
  SessionSettings& settings() { return settings_; }
  const MessageCatalogue& catalogue() const { return MessageCatalogue::builtin(); }

  // The log: one line each; messages get their severity prefix from the catalogue. On a thread
  // with a log sink (set_thread_log_sink) a line goes to the sink instead, counted nowhere.
  void log_line(const std::string& zLine);
  // The calling thread's log lines go to pSink with pContext from now on (a null pSink: to the
  // log again), whichever session writes them: host::xpmsink.
  static void set_thread_log_sink(host::LogSink pSink, void* pContext);
  // Tells the calling thread's log sink, in the place of its lines, that the thread's output hold
  // has just kept an item for a host service (host::LogLineKind::kOutputMark); false, nothing
  // told, on a thread without a sink.
  static bool mark_thread_output();
  void log_message(int set, int number, std::span<const host::MsgArg> args = {});
  void log_message(int set, int number, std::initializer_list<host::MsgArg> args) {
    log_message(set, number, std::span<const host::MsgArg>(args.begin(), args.size()));
  }
  // The ERROR that a signal stopped the run, written from the thread that waits for the signals
  // (runtime/base/stop_signals.h) and flushed. Skipped when another thread has held the log for
  // two seconds (a log whose reader does not read): the run must end all the same.
  void log_stopped(int signal);
  // The BY group now running (its BY line, "g=1"): the next log line is preceded by one line
  // naming it, so that each group's messages say which group they belong to. Ended (nothing more
  // written) by end_log_group, when the step's module returns.
  void begin_log_group(std::string zByLine) { zLogGroup_ = std::move(zByLine); }
  // The texts of the ERROR and WARNING lines written from begin_step_messages to
  // take_step_messages (a step's, for the report), without their prefixes.
  struct StepMessages {
    std::vector<std::string> aError, aWarning;
  };
  void begin_step_messages();
  StepMessages take_step_messages();
  void end_log_group() { zLogGroup_.clear(); }
  int error_count() const { return nError_; }
  // WARNING lines written while the system option STRICT was 1.
  int strict_warning_count() const { return nStrictWarning_; }
  std::ostream& listing() { return listing_; }
  // Checks the listing after a write (callers flush it first when they want the check to be
  // complete). The first time it is found failed (a closed pipe, a full disk) the ERROR 1/23 is
  // logged and, with bEndStep while a step runs and no exception is under way, the step ends as
  // the exit service ends it, with exit code 120; the program runs no further statement. True
  // when the listing has failed, now or before.
  bool check_listing(bool bEndStep = true);
  bool listing_failed() const { return bListingFailed_; }

  // Macro variables: names compared without case. nullopt when undefined.
  std::optional<std::string> macro(const std::string& zName) const;
  void set_macro(const std::string& zName, std::string zValue);

  // System options: DEBUG (text), THREADS (1/0), CPUCOUNT (number), SORTSIZE ... Names compared
  // without case. nullopt when unknown.
  std::optional<std::string> option(const std::string& zName) const;
  void set_option(const std::string& zName, std::string zValue);
  // The threads a service may run its work on: CPUCOUNT clamped to [1, nMost] when THREADS=1 (or
  // whatever THREADS is, with bAnyThreads), else 1; 1 when CPUCOUNT is not a whole number. The
  // caller's own thread counts among them.
  int work_threads(int nMost, bool bAnyThreads = false) const;

  // Time source of the date-time service, in seconds since 1 January 1960; injectable for tests.
  double now() const { return clock_(); }
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

  // The work folder of utility files, made on first use: the --work folder, or a private folder
  // in the system's temporary folder (runtime/base/private_folder.h), removed when the session
  // ends or a signal stops the run; making it removes the private folders of runs that are gone.
  // A --work folder is claimed by this run first (claim_work_folder); std::runtime_error, with
  // the reason, when it cannot be.
  const std::string& work_folder();

  // Claims the --work folder for this run (runtime/base/private_folder.h, FolderClaim): made when
  // missing and locked while the session lives, so that two runs never share its members. false,
  // with an ERROR in the log naming the folder, when another run holds it; true otherwise, also
  // when it cannot be made or locked (a folder this run may not write): a step that needs it then
  // fails as one that cannot make a utility file does. The `vu` command claims it before the
  // program runs.
  bool claim_work_folder();

  // The step running now, null between steps.
  StepContext* step() { return pStep_; }
  void set_step(StepContext* pStep) { pStep_ = pStep; }

  // The procedure module, loaded and attached on first use; throws std::runtime_error when it
  // cannot be.
  Module& module();
  // Uses a module linked into this program instead of loading one (tests).
  void use_linked_module(LoadEntry loadEntry);
  HostImage& image() { return *pImage_; }
  // The displayed tables of the session so far.
  output::Report& report() { return *pReport_; }

 private:
  SessionSettings settings_;
  void write_log_line(const std::string& zLine);  // with logMutex_ held

  std::ostream& log_;
  std::timed_mutex logMutex_;  // log_ and zLogGroup_: the signal thread writes too
  std::ostream& listing_;
  int nError_ = 0;
  int nStrictWarning_ = 0;
  bool bCollect_ = false;  // with logMutex_ held: stepMessages_ takes ERROR and WARNING lines
  StepMessages stepMessages_;
  std::atomic<bool> bStrict_{false};  // the system option STRICT is 1 (set_option keeps it)
  bool bListingFailed_ = false;
  std::string zLogGroup_;  // the BY line of a group none of whose messages is written yet
  std::map<std::string, std::string> aMacro_;
  std::map<std::string, std::string> aOption_;
  std::function<double()> clock_;
  std::string zWorkMade_;
  std::unique_ptr<PrivateFolder> pPrivateWork_;  // the private work folder, once made
  std::unique_ptr<FolderClaim> pWorkClaim_;      // the --work folder's claim, once taken
  // Takes the claim of the --work folder (pWorkClaim_) unless taken; false with why in *pzWhy,
  // and *pbInUse when another run holds it.
  bool take_work_claim(std::string* pzWhy, bool* pbInUse);
  StepContext* pStep_ = nullptr;
  std::unique_ptr<HostImage> pImage_;
  std::unique_ptr<Module> pModule_;
  std::unique_ptr<output::Report> pReport_;
};

// The session the host services act on.
Session& current_session();
// Makes `pSession` current for the scope of the returned guard.
class SessionScope {
 public:
  explicit SessionScope(Session* pSession);
  ~SessionScope();
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  Session* pPrevious_;
};

}  // namespace rt
