// The blocks of run_blocks on a team of the host kernel's threads, the calling thread working
// too. The team is made by the step's first run of more than one block (THREADS and CPUCOUNT
// read then, through the host's option service), kept for the step's later runs and ended with
// the step (block_team_step.h) or when the module unloads.
//
// Hand-over: each worker has a ticket word of its own; a run stores its generation in the tickets
// of the workers it needs and wakes (std::atomic notify_one, a futex on Linux) only those that
// sleep. A worker sleeps on its ticket as soon as a run is over: spinning there for the next run
// cost more processor time than the runs' blocks when runs come often (each worker spun after
// every run), and a worker woken late only finds fewer blocks left. Blocks are claimed through
// an atomic counter. The caller, out of blocks, closes the run as soon as no worker is inside it
// (a short spin while workers finish their last blocks, then sleep on the run's state word): a
// worker that has not yet started when the blocks run out never joins.

#include "numeric/block_team.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "host/kernel_handle.h"
#include "host/services.h"
#include "numeric/block_team_step.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace numeric {

namespace {

constexpr int kMaxThreads = 64;  // the team's threads in all, the caller included
// How long the caller spins on the run's state word, waiting for the workers' last blocks,
// before it sleeps: a few hand-overs' worth, short enough to leave a loaded machine alone.
constexpr std::chrono::microseconds kSpin{50};
constexpr int kSpinsPerClockRead = 32;

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Spins until `ready` answers true or kSpin has passed: whether it did.
template <class Ready>
bool spin_until(Ready&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int iSpin = 0; iSpin < kSpinsPerClockRead; ++iSpin) {
      if (ready()) return true;
      spin_pause();
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

struct Team;

// One worker: its kernel thread and its wake-up words, on a cache line of its own.
struct alignas(64) Worker {
  std::atomic<uint32_t> ticket{0};     // the generation of the last run the worker was asked to
  std::atomic<uint32_t> bSleeping{0};  // 1 while the worker sleeps (or is about to) on ticket
  uint32_t seen = 0;                   // the last ticket the worker acted on (its own)
  Team* pTeam = nullptr;
  host::KernelThread* pThread = nullptr;
};

// The run's state word: its generation in the high 32 bits, the workers inside it in the low 31
// and kClosed once the caller has closed it. A worker enters only a run of the generation it was
// woken for and still open; the caller closes the run when no worker is inside, so that it never
// waits for a worker that has not started (on a loaded machine a woken thread may not run for
// milliseconds) and no worker reads a run after it was closed.
constexpr uint64_t kClosed = uint64_t{1} << 31;
constexpr uint64_t kInsideMask = kClosed - 1;

uint32_t generation_of(uint64_t state) {
  return static_cast<uint32_t>(state >> 32);
}

struct Team {
  const host::Kernel* pKernel = nullptr;
  int nWorker = 0;  // workers started (the caller not counted)
  std::unique_ptr<Worker[]> aWorker;
  std::atomic<bool> bQuit{false};
  uint32_t generation = 0;  // of the last run (the caller's)

  // The current run, written by the caller while the run is closed: workers read them only
  // inside the run.
  BlockBody pBody = nullptr;
  void* pContext = nullptr;
  int64_t nBlock = 0;
  std::mutex faultMutex;
  std::exception_ptr pFault;  // the first exception a body let escape in this run

  alignas(64) std::atomic<int64_t> iNext{0};  // the next block to claim
  alignas(64) std::atomic<uint64_t> state{kClosed};
  std::atomic<uint32_t> bCallerSleeping{0};
};

// Depth of run_blocks bodies on this thread (always 1 and more on a worker): a run from within
// a body stays on its thread.
thread_local int tDepth = 0;

struct DepthScope {
  DepthScope() { ++tDepth; }
  ~DepthScope() { --tDepth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
};

void run_serial(int64_t nBlock, BlockBody pBody, void* pContext) {
  const DepthScope depth;
  for (int64_t iBlock = 0; iBlock < nBlock; ++iBlock) pBody(pContext, iBlock);
}

// Claims and runs blocks until none is left. An exception from a body stops the claims and is
// kept for the caller to rethrow once the run is closed.
void claim_blocks(Team& team) noexcept {
  try {
    for (;;) {
      const int64_t iBlock = team.iNext.fetch_add(1, std::memory_order_relaxed);
      if (iBlock >= team.nBlock) return;
      team.pBody(team.pContext, iBlock);
    }
  } catch (...) {
    team.iNext.store(team.nBlock, std::memory_order_relaxed);
    const std::lock_guard lock(team.faultMutex);
    if (!team.pFault) team.pFault = std::current_exception();
  }
}

// The worker's next ticket: sleeps until the caller wakes it.
uint32_t next_ticket(Worker& worker) {
  // The caller stores the ticket and then reads bSleeping; the worker sets bSleeping and then
  // reads the ticket (both sequentially consistent): one of them sees the other's write, so a
  // wake-up is never missed.
  worker.bSleeping.store(1, std::memory_order_seq_cst);
  uint32_t ticket = worker.ticket.load(std::memory_order_seq_cst);
  while (ticket == worker.seen) {
    worker.ticket.wait(ticket, std::memory_order_acquire);
    ticket = worker.ticket.load(std::memory_order_acquire);
  }
  worker.bSleeping.store(0, std::memory_order_relaxed);
  return ticket;
}

// Enters the run of generation `ticket` when it is still open: whether it did.
bool enter_run(Team& team, uint32_t ticket) {
  uint64_t state = team.state.load(std::memory_order_acquire);
  for (;;) {
    if (generation_of(state) != ticket || (state & kClosed) != 0) return false;
    if (team.state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return true;
    }
  }
}

void leave_run(Team& team) {
  const uint64_t state = team.state.fetch_sub(1, std::memory_order_seq_cst) - 1;
  if ((state & kInsideMask) == 0 && team.bCallerSleeping.load(std::memory_order_seq_cst) != 0) {
    team.state.notify_one();
  }
}

int32_t worker_main(void* pArg) noexcept {
  auto& worker = *static_cast<Worker*>(pArg);
  Team& team = *worker.pTeam;
  tDepth = 1;
  for (;;) {
    worker.seen = next_ticket(worker);
    if (team.bQuit.load(std::memory_order_acquire)) return 0;
    if (!enter_run(team, worker.seen)) continue;
    claim_blocks(team);
    leave_run(team);
  }
}

void wake(Worker& worker, uint32_t ticket) {
  worker.ticket.store(ticket, std::memory_order_seq_cst);
  if (worker.bSleeping.load(std::memory_order_seq_cst) != 0) worker.ticket.notify_one();
}

// Closes the caller's run once no worker is inside it: spins, then sleeps on the state word.
void close_run(Team& team) {
  uint64_t state = 0;
  const auto try_close = [&] {
    state = team.state.load(std::memory_order_seq_cst);
    return (state & kInsideMask) == 0 &&
           team.state.compare_exchange_strong(state, state | kClosed, std::memory_order_acq_rel,
                                              std::memory_order_acquire);
  };
  if (spin_until(try_close)) return;
  team.bCallerSleeping.store(1, std::memory_order_seq_cst);
  while (!try_close()) {
    if ((state & kInsideMask) != 0) team.state.wait(state, std::memory_order_acquire);
  }
  team.bCallerSleeping.store(0, std::memory_order_relaxed);
}

void run_on_team(Team& team, int64_t nBlock, BlockBody pBody, void* pContext) {
  const auto nHelper = static_cast<int32_t>(std::min<int64_t>(team.nWorker, nBlock - 1));
  team.pBody = pBody;
  team.pContext = pContext;
  team.nBlock = nBlock;
  team.pFault = nullptr;
  team.iNext.store(0, std::memory_order_relaxed);
  const uint32_t generation = ++team.generation;
  team.state.store(uint64_t{generation} << 32, std::memory_order_release);
  for (int32_t iWorker = 0; iWorker < nHelper; ++iWorker) {
    wake(team.aWorker[iWorker], generation);
  }
  {
    const DepthScope depth;
    claim_blocks(team);
  }
  close_run(team);
  if (team.pFault) std::rethrow_exception(std::exchange(team.pFault, nullptr));
}

void end_team(Team& team) {
  team.bQuit.store(true, std::memory_order_release);
  const uint32_t generation = ++team.generation;
  for (int iWorker = 0; iWorker < team.nWorker; ++iWorker) {
    wake(team.aWorker[iWorker], generation);
  }
  for (int iWorker = 0; iWorker < team.nWorker; ++iWorker) {
    team.pKernel->releaseThread(team.aWorker[iWorker].pThread);
  }
  team.nWorker = 0;
}

// The threads a team may have in all from the system options: 1 (the caller alone) under
// THREADS=0, or when an option cannot be read; else CPUCOUNT within [1, kMaxThreads].
int threads_from_options() {
  if (v_global_gcb_anchor == nullptr) return 1;
  double threads = 0;
  double cpuCount = 0;
  if (host::xyrngef("THREADS", 7, &threads) != 0 || threads == 0) return 1;
  if (host::xyrngef("CPUCOUNT", 8, &cpuCount) != 0 || !(cpuCount >= 1)) return 1;
  return static_cast<int>(std::min<double>(cpuCount, kMaxThreads));
}

std::unique_ptr<Team> make_team(int nThread) {
  const auto* pKernel = static_cast<const host::Kernel*>(Exported_HJHandle);
  if (pKernel == nullptr || nThread < 2) return nullptr;
  auto pTeam = std::make_unique<Team>();
  pTeam->pKernel = pKernel;
  pTeam->aWorker = std::make_unique<Worker[]>(static_cast<size_t>(nThread - 1));
  for (int iWorker = 0; iWorker < nThread - 1; ++iWorker) {
    Worker& worker = pTeam->aWorker[iWorker];
    worker.pTeam = pTeam.get();
    worker.pThread =
        pKernel->createThread(&worker_main, &worker, nullptr, host::kKernelThreadFlags);
    if (worker.pThread == nullptr) break;
    ++pTeam->nWorker;
  }
  if (pTeam->nWorker == 0) return nullptr;
  return pTeam;
}

// The step's team and what was decided for it; guarded by `mutex`, which a run holds throughout.
// Its destructor (when the module unloads) ends a team still alive.
struct TeamState {
  std::mutex mutex;
  bool bDecided = false;     // the options were read (and the team made when they allow one)
  bool bOwnerKnown = false;  // a step (or the first run) has named its thread
  std::thread::id owner;
  std::unique_ptr<Team> pTeam;

  void reset() {
    if (pTeam) end_team(*pTeam);
    pTeam.reset();
    bDecided = false;
  }
  TeamState() = default;
  TeamState(const TeamState&) = delete;
  TeamState& operator=(const TeamState&) = delete;
  ~TeamState() { reset(); }
};

TeamState gState;

// The team the calling thread may run on (state locked): null when the thread is not the step's
// or the options leave the caller alone.
Team* team_for_caller(TeamState& state) {
  const std::thread::id self = std::this_thread::get_id();
  if (!state.bOwnerKnown) {
    state.owner = self;
    state.bOwnerKnown = true;
  }
  if (state.owner != self) return nullptr;
  if (!state.bDecided) {
    state.bDecided = true;
    state.pTeam = make_team(threads_from_options());
  }
  return state.pTeam.get();
}

}  // namespace

void run_blocks(int64_t nBlock, BlockBody pBody, void* pContext) {
  if (nBlock < 2 || tDepth > 0) {
    run_serial(nBlock, pBody, pContext);
    return;
  }
  std::unique_lock lock(gState.mutex, std::try_to_lock);
  Team* pTeam = lock.owns_lock() ? team_for_caller(gState) : nullptr;
  if (pTeam == nullptr) {
    if (lock.owns_lock()) lock.unlock();
    run_serial(nBlock, pBody, pContext);
    return;
  }
  run_on_team(*pTeam, nBlock, pBody, pContext);
}

BlockTeamStep::BlockTeamStep() {
  const std::lock_guard lock(gState.mutex);
  gState.reset();
  gState.owner = std::this_thread::get_id();
  gState.bOwnerKnown = true;
}

BlockTeamStep::~BlockTeamStep() {
  const std::lock_guard lock(gState.mutex);
  gState.reset();
  gState.bOwnerKnown = false;
}

void end_block_team() {
  const std::lock_guard lock(gState.mutex);
  gState.reset();
}

int block_team_workers() {
  const std::lock_guard lock(gState.mutex);
  return gState.pTeam ? gState.pTeam->nWorker : 0;
}

}  // namespace numeric
