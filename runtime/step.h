#pragma once
// One procedure step: its text, its task records and pools, and how it ended.
//
// Runtime areas keep per-step state as a StepResource on the StepContext; run_step finishes them
// when the module returns. run_step ends a step on the exit service's RunExit, and also on any
// other exception from a service or from set-up: a std::bad_alloc gives message 39/2 naming the
// request the runtime's storage noted (39/1 when none was) and exit code 1016, any other
// std::exception (a failed VU_CHECK of host/check.h among them) message 1/22 with its text and
// exit code 1012. The program then goes on with its next statement.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/pool.h"
#include "runtime/memory_account.h"

namespace rt {

class Session;

// Why a step ended.
struct StepResult {
  int code = 0;               // return code (0, 4, 112) or exit code
  bool bHostFailure = false;  // the runtime itself found the run failed (e.g. a file not read)
  bool bDataFailure = false;  // its data stopped it (BY groups out of order): outputs not replaced
};

// What a runtime area keeps for the running step (the data library's open data sets ...).
// finish() runs when the module has returned, told whether the step succeeded; the destructor
// releases whatever is left, also when finish() never ran.
class StepResource {
 public:
  virtual ~StepResource() = default;
  virtual void finish(bool bSucceeded) = 0;
};

class StepContext {
 public:
  StepContext(std::string zText, int iLine) : zText_(std::move(zText)), iLine_(iLine) {}
  // The statements of the step from the procedure keyword on, as the parse engine reads them.
  const std::string& text() const { return zText_; }
  int line() const { return iLine_; }
  PoolSet& pools() { return pools_; }
  // The step's memory account (runtime/memory_account.h; step_memory() below opens it).
  MemoryAccount& memory() { return memory_; }
  // Marks the step failed by the host: its end is reported as an error whatever the module's
  // return code, and `vu` exits non-zero.
  void fail(int status) {
    if (hostFailure_ == 0) hostFailure_ = status;
  }
  int host_failure() const { return hostFailure_; }
  // Marks the step stopped by its data (BY groups out of order): the module's return code reports
  // it, and its output data sets do not replace their old versions.
  void fail_data() { bDataFailure_ = true; }
  bool data_failure() const { return bDataFailure_; }
  // Marks a WARNING of the runtime's own (a column of numbers read as text): a step that ends
  // with return code 0 reports 4.
  void warn() { bWarned_ = true; }
  bool warned() const { return bWarned_; }

  // The resource an area keeps under `key` (the address of a tag of its own); null when none.
  // Looked up and attached under a lock: the step's thread may attach one (the device graphics'
  // area, at a BY group's commit) while threads that run groups beside look theirs up.
  StepResource* resource(const void* key) const;
  void attach(const void* key, std::unique_ptr<StepResource> pResource);
  // Finishes every resource, the last attached first.
  void finish_resources(bool bSucceeded);

 private:
  std::string zText_;
  int iLine_;
  PoolSet pools_;
  int hostFailure_ = 0;
  bool bDataFailure_ = false;
  bool bWarned_ = false;
  // Before the resources: they give their bytes back as they close, so it outlives them.
  MemoryAccount memory_;
  mutable std::mutex resourceMutex_;  // guards aResource_ (not finish_resources, at the end)
  std::vector<std::pair<const void*, std::unique_ptr<StepResource>>> aResource_;
};

// Makes a step the session's running step for its scope: a fresh procedure context, the step's
// general and scratch pools on the anchor. Restores the anchor when the scope ends.
class ActiveStep {
 public:
  ActiveStep(Session& session, StepContext& step);
  ~ActiveStep();
  ActiveStep(const ActiveStep&) = delete;
  ActiveStep& operator=(const ActiveStep&) = delete;

 private:
  Session& session_;
};

// Runs one step of the procedure module in the session: hangs a fresh task on the anchor, calls
// the procedure entry, catches the exit service, releases the step's pools and logs the end.
StepResult run_step(Session& session, const std::string& zText, int iLine);

// The account of the running step, opened at its first use with the SORTSIZE system option (256 MB
// when it is not set or not a memory size); null when no step runs. It lives as long as the step's
// context, longer than the step's resources, which give their bytes back as they close.
MemoryAccount* step_memory();

// Ends the running step for memory that cannot be had: message 39/2 naming zWhat and nBytes,
// then exit code 1016 (the exit service's RunExit).
[[noreturn]] void end_step_for_memory(const std::string& zWhat, int64_t nBytes);

}  // namespace rt
