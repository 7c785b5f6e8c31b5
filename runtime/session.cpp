// The host session: everything that lives across the steps of one program: libraries, macro
// variables, system options, the log and listing, the message catalogue and the loaded module.
// Defines what runtime/session.h declares.
#include "runtime/session.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "host/check.h"
#include "host/message_names.h"
#include "host/text.h"
#include "runtime/base/private_folder.h"
#include "runtime/base/run_exit.h"
#include "runtime/base/stop_signals.h"
#include "runtime/host_image.h"
#include "runtime/module.h"
#include "runtime/report/report.h"

namespace rt {

namespace {
// The session that current_session returns. SessionScope sets it and restores the previous one on
// exit, so scopes nest.
Session* gCurrent = nullptr;

// Seconds between 1 January 1960 and 1 January 1970.
constexpr double kEpochOffset = 315619200.0;

// Unix seconds, fractions kept, plus the 1960 offset.
double system_clock_1960() {
  using namespace std::chrono;
  const double unix = duration<double>(system_clock::now().time_since_epoch()).count();
  return unix + kEpochOffset;
}
}  // namespace

// CPUCOUNT is the hardware thread count but at least 1, because hardware_concurrency may report 0.
Session::Session(SessionSettings settings, std::ostream& log, std::ostream& listing)
    : settings_(std::move(settings)),
      log_(log),
      listing_(listing),
      clock_(&system_clock_1960),
      pImage_(std::make_unique<HostImage>()),
      pReport_(std::make_unique<output::Report>()) {
  pReport_->set_keep_all(settings_.bKeepReport);
  aOption_["THREADS"] = "1";
  aOption_["CPUCOUNT"] = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  aOption_["DEBUG"] = "";
  aOption_["VALIDVARNAME"] = "V7";
}

// The noted private folder is cleared before the folder object is dropped.
Session::~Session() {
  if (pPrivateWork_) {
    note_private_folder("");
    pPrivateWork_.reset();
  }
}

namespace {

// The calling thread's log sink and its context (Session::set_thread_log_sink).
thread_local host::LogSink tLogSink = nullptr;
thread_local void* tLogSinkContext = nullptr;

// Classifies a line for the sink by its prefix; any line that is neither an error nor a warning
// counts as a note.
host::LogLineKind line_kind(const std::string& zLine) {
  if (zLine.starts_with("ERROR")) return host::LogLineKind::kError;
  if (zLine.starts_with("WARNING")) return host::LogLineKind::kWarning;
  return host::LogLineKind::kNote;
}

}  // namespace

void Session::set_thread_log_sink(host::LogSink pSink, void* pContext) {
  tLogSink = pSink;
  // The context is cleared along with a null sink, so no stale context outlives its sink.
  tLogSinkContext = pSink != nullptr ? pContext : nullptr;
}

// Returns false when the thread has no sink; otherwise the sink gets an empty output-mark line.
bool Session::mark_thread_output() {
  if (tLogSink == nullptr) return false;
  tLogSink(tLogSinkContext, "", 0, host::LogLineKind::kOutputMark);
  return true;
}

// A thread with a sink gets the line directly, without the mutex and without the error counts and
// step collection of write_log_line.
void Session::log_line(const std::string& zLine) {
  if (tLogSink != nullptr) {
    tLogSink(tLogSinkContext, zLine.data(), static_cast<int>(zLine.size()), line_kind(zLine));
    return;
  }
  const std::lock_guard<std::timed_mutex> lock(logMutex_);
  write_log_line(zLine);
}

// Waits at most two seconds for the log mutex and drops the report if it cannot take it, so a stop
// does not wait on a thread that holds the log.
void Session::log_stopped(int signal) {
  std::unique_lock<std::timed_mutex> lock(logMutex_, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(2))) return;
  const std::string zName = stop_signal_name(signal);
  const host::MsgArg aArg[] = {host::MsgArg::text(zName.c_str()), host::MsgArg::integer(signal)};
  write_log_line(catalogue().log_line(msg::command::kSet, msg::command::kRunStoppedSignal, aArg));
}

// Callers hold logMutex_. A pending group heading is written once, before the first line after it.
void Session::write_log_line(const std::string& zLine) {
  if (!zLogGroup_.empty()) {
    // The group is moved out and then cleared, since a moved-from string's contents are
    // unspecified.
    const std::string zGroup = std::move(zLogGroup_);
    zLogGroup_.clear();
    const host::MsgArg aArg[] = {host::MsgArg::text(zGroup.c_str())};
    log_ << catalogue().log_line(msg::data::kSet, msg::data::kMessagesFollowGroup, aArg) << '\n';
  }
  // Every ERROR line is counted, but WARNING lines only while STRICT is on.
  if (zLine.rfind("ERROR", 0) == 0) ++nError_;
  if (zLine.rfind("WARNING", 0) == 0 && bStrict_) ++nStrictWarning_;
  // While a step collects messages, its error and warning texts are kept without their prefixes.
  if (bCollect_) {
    for (auto [zPrefix, pList] : {std::pair{"ERROR: ", &stepMessages_.aError},
                                  std::pair{"WARNING: ", &stepMessages_.aWarning}}) {
      const std::string_view prefix(zPrefix);
      if (zLine.starts_with(prefix)) pList->push_back(zLine.substr(prefix.size()));
    }
  }
  log_ << zLine << '\n';
  log_.flush();
}

// Returns true once the listing has failed. The first failure is logged with the errno text. With
// bEndStep set, a running step and no exception in flight, it also ends the run with the
// output-delivery exit.
bool Session::check_listing(bool bEndStep) {
  if (bListingFailed_) return true;
  if (!listing_.fail()) return false;
  // errno is read before log_message can change it.
  const int error = errno;
  bListingFailed_ = true;
  const std::string zReason = error != 0 ? std::strerror(error) : "the stream failed";
  log_message(msg::command::kSet, msg::command::kListingCouldNotWrittenRun,
              {host::MsgArg::text(zReason.c_str())});
  if (bEndStep && pStep_ != nullptr && std::uncaught_exceptions() == 0) {
    throw RunExit{kOutputDeliveryExit};
  }
  return true;
}

void Session::begin_step_messages() {
  const std::lock_guard<std::timed_mutex> lock(logMutex_);
  stepMessages_ = {};
  bCollect_ = true;
}

// Stops collecting and hands over the messages, leaving an empty set behind.
Session::StepMessages Session::take_step_messages() {
  const std::lock_guard<std::timed_mutex> lock(logMutex_);
  bCollect_ = false;
  return std::exchange(stepMessages_, {});
}

void Session::log_message(int set, int number, std::span<const host::MsgArg> args) {
  log_line(catalogue().log_line(set, number, args));
}

std::optional<std::string> Session::macro(const std::string& zName) const {
  auto it = aMacro_.find(host::upper(zName));
  if (it == aMacro_.end()) return std::nullopt;
  return it->second;
}

void Session::set_macro(const std::string& zName, std::string zValue) {
  aMacro_[host::upper(zName)] = std::move(zValue);
}

std::optional<std::string> Session::option(const std::string& zName) const {
  auto it = aOption_.find(host::upper(zName));
  if (it == aOption_.end()) return std::nullopt;
  return it->second;
}

// Returns 1 unless THREADS is "1" or bAnyThreads is set. Otherwise CPUCOUNT is parsed as an
// integer and clamped to 1..nMost: "6" with nMost 4 gives 4, and "6x" gives 1.
int Session::work_threads(int nMost, bool bAnyThreads) const {
  if (!bAnyThreads && option("THREADS").value_or("0") != "1") return 1;
  const std::string zCount = option("CPUCOUNT").value_or("1");
  int nCpu = 1;
  const auto [pEnd, error] = std::from_chars(zCount.data(), zCount.data() + zCount.size(), nCpu);
  if (error != std::errc() || pEnd != zCount.data() + zCount.size()) return 1;
  return std::clamp(nCpu, 1, std::max(nMost, 1));
}

void Session::set_option(const std::string& zName, std::string zValue) {
  const std::string zUpper = host::upper(zName);
  // Only the value "1" turns strict warning counting on; any other value turns it off.
  if (zUpper == "STRICT") bStrict_ = zValue == "1";
  aOption_[zUpper] = std::move(zValue);
}

// The folder is made once and cached. A given folder is first claimed against other runs and then
// kept; otherwise a private folder is made under the system temp directory. Failure throws
// runtime_error.
const std::string& Session::work_folder() {
  if (!zWorkMade_.empty()) return zWorkMade_;
  namespace fs = std::filesystem;
  if (!settings_.zWorkFolder.empty()) {
    std::string zWhy;
    bool bInUse = false;
    if (!take_work_claim(&zWhy, &bInUse)) throw std::runtime_error(zWhy);
    zWorkMade_ = settings_.zWorkFolder;
    settings_.bKeepWork = true;
    return zWorkMade_;
  }
  const std::string zParent = fs::temp_directory_path().string();
  auto pFolder = std::make_unique<PrivateFolder>();
  std::string zError;
  if (!pFolder->make(zParent, "vu-work-", &zError)) {
    throw std::runtime_error("cannot make a private work folder in " + zParent + ": " + zError);
  }
  note_private_folder(pFolder->path());
  pPrivateWork_ = std::move(pFolder);
  zWorkMade_ = pPrivateWork_->path();
  return zWorkMade_;
}

// Claims at most once; later calls succeed at once. On failure, pzWhy gets the reason and pbInUse
// says whether another run holds the lock.
bool Session::take_work_claim(std::string* pzWhy, bool* pbInUse) {
  *pbInUse = false;
  if (pWorkClaim_) return true;
  auto pClaim = std::make_unique<FolderClaim>();
  std::string zError;
  switch (pClaim->claim(settings_.zWorkFolder, &zError)) {
    case FolderClaim::Result::kClaimed:
      pWorkClaim_ = std::move(pClaim);
      return true;
    case FolderClaim::Result::kInUse:
      *pbInUse = true;
      *pzWhy = "the work folder " + settings_.zWorkFolder + " is used by another run (its lock " +
               zError + " is held); give each run a --work folder of its own";
      return false;
    case FolderClaim::Result::kFailed:
      *pzWhy = "the work folder " + settings_.zWorkFolder + " cannot be used: " + zError;
      return false;
  }
  return false;
}

// Only a folder in use by another run stops the program. Other claim failures return true here and
// are thrown later by work_folder.
bool Session::claim_work_folder() {
  if (settings_.zWorkFolder.empty()) return true;
  std::string zWhy;
  bool bInUse = false;
  if (take_work_claim(&zWhy, &bInUse) || !bInUse) return true;
  log_message(msg::command::kSet, msg::command::kProgramNotRun, {host::MsgArg::text(zWhy.c_str())});
  return false;
}

// The module is made from the configured path and attached to the host image on first use.
Module& Session::module() {
  if (!pModule_) {
    auto pModule = std::make_unique<Module>(settings_.zModulePath);
    pModule->attach(*pImage_);
    pModule_ = std::move(pModule);
  }
  return *pModule_;
}

// Replaces any module already loaded.
void Session::use_linked_module(LoadEntry loadEntry) {
  auto pModule = std::make_unique<Module>(loadEntry);
  pModule->attach(*pImage_);
  pModule_ = std::move(pModule);
}

Session& current_session() {
  VU_CHECK(gCurrent != nullptr, "no current host session");
  return *gCurrent;
}

SessionScope::SessionScope(Session* pSession) : pPrevious_(gCurrent) {
  gCurrent = pSession;
}
SessionScope::~SessionScope() {
  gCurrent = pPrevious_;
}

}  // namespace rt
