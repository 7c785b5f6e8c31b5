// One procedure step: its text, its task records and pools, and how it ended. Defines what
// runtime/step.h declares.
#include "runtime/step.h"

#include <exception>
#include <new>
#include <stdexcept>

#include "host/codes.h"
#include "host/message_names.h"
#include "host/text.h"
#include "runtime/base/memory_limit.h"
#include "runtime/base/run_exit.h"
#include "runtime/base/system_options.h"
#include "runtime/host_image.h"
#include "runtime/module.h"
#include "runtime/report/report.h"
#include "runtime/session.h"

namespace rt {

namespace {

constexpr int kInternalErrorExit = host::code_value(host::ExitCode::kHostResource);
constexpr int kNoMemoryExit = host::code_value(host::ExitCode::kNoMemory);

bool is_return_code(int code) {
  return code == 0 || code == 4 || code == 112;
}

}  // namespace

StepResource* StepContext::resource(const void* key) const {
  const std::lock_guard lock(resourceMutex_);
  for (const auto& [k, pResource] : aResource_) {
    if (k == key) return pResource.get();
  }
  return nullptr;
}

void StepContext::attach(const void* key, std::unique_ptr<StepResource> pResource) {
  const std::lock_guard lock(resourceMutex_);
  aResource_.emplace_back(key, std::move(pResource));
}

void StepContext::finish_resources(bool bSucceeded) {
  for (auto it = aResource_.rbegin(); it != aResource_.rend(); ++it) it->second->finish(bSucceeded);
}

ActiveStep::ActiveStep(Session& session, StepContext& step) : session_(session) {
  HostImage& image = session.image();
  *image.context() = host::ProcContext{};
  image.anchor()->pGeneralPool = step.pools().general().object();
  image.anchor()->pScratchPool = step.pools().scratch().object();
  session.set_step(&step);
}

ActiveStep::~ActiveStep() {
  session_.set_step(nullptr);
  host::HostAnchor* pAnchor = session_.image().anchor();
  pAnchor->pGeneralPool = nullptr;
  pAnchor->pScratchPool = nullptr;
  *session_.image().context() = host::ProcContext{};
}

namespace {

// The report's record of how the step ended, with the ERROR and WARNING lines it wrote.
void report_step_end(Session& session, const StepResult& result) {
  Session::StepMessages messages = session.take_step_messages();
  session.report().end_step(result.code, !is_return_code(result.code) && !result.bHostFailure,
                            std::move(messages.aError), std::move(messages.aWarning));
}

}  // namespace

StepResult run_step(Session& session, const std::string& zText, int iLine) {
  StepResult result;
  Module* pModule = nullptr;
  session.report().begin_step(iLine);
  session.begin_step_messages();
  try {
    pModule = &session.module();
  } catch (const ModuleMemoryError& e) {
    // The loader refused memory: a memory ending (exit code 1016) sized by the module's segments.
    const std::string zBytes = host::byte_count_text(e.nBytes);
    session.log_message(
        msg::run::kSet, msg::run::kOutMemorySystemCannot,
        {host::MsgArg::text("the procedure module"), host::MsgArg::text(zBytes.c_str())});
    result.code = kNoMemoryExit;
    session.log_message(msg::command::kSet, msg::command::kVuProcedureStepEndedExitCode,
                        {host::MsgArg::integer(iLine), host::MsgArg::integer(result.code),
                         host::MsgArg::text(exit_code_meaning(result.code))});
    return result;
  } catch (const std::runtime_error& e) {
    session.log_message(msg::command::kSet, msg::command::kProcedureModuleCouldNotLoaded,
                        {host::MsgArg::text(e.what())});
    result.code = kInternalErrorExit;
    session.log_message(msg::command::kSet, msg::command::kVuProcedureStepEndedExitCode,
                        {host::MsgArg::integer(iLine), host::MsgArg::integer(result.code),
                         host::MsgArg::text(exit_code_meaning(result.code))});
    report_step_end(session, result);
    return result;
  }

  StepContext step(zText, iLine);
  take_refusal();  // a refusal of an earlier step is not this one's
  {
    ActiveStep active(session, step);
    try {
      pModule->entry()();
      session.log_message(msg::command::kSet, msg::command::kProcedureStepReturnedHost);
    } catch (const RunExit& e) {
      result.code = e.code;
    } catch (const std::bad_alloc&) {
      // Memory refused to a host service or to set-up: the step ends as a refused pool does,
      // naming the request when the runtime's storage noted it.
      if (const auto refusal = take_refusal()) {
        const std::string zBytes = host::byte_count_text(refusal->nBytes);
        session.log_message(
            msg::run::kSet, msg::run::kOutMemorySystemCannot,
            {host::MsgArg::text(refusal->zWhat.c_str()), host::MsgArg::text(zBytes.c_str())});
      } else {
        session.log_message(msg::run::kSet, msg::run::kOutMemoryStepAsked);
      }
      result.code = kNoMemoryExit;
    } catch (const std::exception& e) {
      // A failed check of our own or a library's error: the step ends, the program goes on.
      session.log_message(msg::command::kSet, msg::command::kInternalErrorEndedStep,
                          {host::MsgArg::text(e.what())});
      result.code = kInternalErrorExit;
    }
    session.end_log_group();
    if (result.code == 0 && step.warned()) result.code = 4;
    // Whatever of the listing is still buffered must reach it too: a listing that cannot be
    // written ends the step with exit code 120 (and the run after it).
    session.listing().flush();
    if (session.check_listing(false) && is_return_code(result.code)) {
      result.code = kOutputDeliveryExit;
    }
    // Open data sets are closed while the step is still current. A step succeeded when it ended
    // with return code 0 or 4 and neither the host nor its data failed it; after any other end
    // its outputs keep only what was written (the data library's failure rule).
    step.finish_resources(step.host_failure() == 0 && !step.data_failure() &&
                          (result.code == 0 || result.code == 4));
  }

  result.bDataFailure = step.data_failure();
  result.bHostFailure = step.host_failure() != 0;
  // A failed step never reports a return code of success: failed by the host after the module
  // returned 0 or 4 (an output that could not be put in place), it ends with exit code 1012.
  if (result.bHostFailure && (result.code == 0 || result.code == 4))
    result.code = kHostResourceExit;
  const auto aLine = host::MsgArg::integer(iLine);
  const auto aCode = host::MsgArg::integer(result.code);
  if (result.bHostFailure && is_return_code(result.code)) {
    session.log_message(msg::command::kSet, msg::command::kVuProcedureStepEndedAfterFailure,
                        {aLine, aCode});
  } else if (is_return_code(result.code)) {
    session.log_message(msg::command::kSet, msg::command::kVuProcedureStepBegan, {aLine, aCode});
  } else {
    session.log_message(msg::command::kSet, msg::command::kVuProcedureStepEndedExitCode,
                        {aLine, aCode, host::MsgArg::text(exit_code_meaning(result.code))});
  }
  report_step_end(session, result);
  return result;
}

MemoryAccount* step_memory() {
  Session& session = current_session();
  StepContext* pStep = session.step();
  if (pStep == nullptr) return nullptr;
  MemoryAccount& account = pStep->memory();
  if (!account.opened()) {
    // A SORTSIZE that is not a memory size gets the default here; the sort warns of it. Under a
    // memory limit the budget keeps to what the limit leaves (runtime/base/memory_limit.h).
    const auto zBudget = session.option("SORTSIZE");
    const auto nBudget = zBudget ? parse_memory_size(*zBudget) : std::nullopt;
    account.open(budget_within_limits(nBudget.value_or(kDefaultSortBudget)));
  }
  return &account;
}

void end_step_for_memory(const std::string& zWhat, int64_t nBytes) {
  const std::string zBytes = host::byte_count_text(nBytes);
  current_session().log_message(
      msg::run::kSet, msg::run::kOutMemorySystemCannot,
      {host::MsgArg::text(zWhat.c_str()), host::MsgArg::text(zBytes.c_str())});
  throw RunExit{host::code_value(host::ExitCode::kNoMemory)};
}

}  // namespace rt
