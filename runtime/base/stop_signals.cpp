// The orderly end of a run stopped by SIGTERM, SIGINT or SIGHUP: the signals blocked in every
// thread, one thread waiting for them, and what it removes before the process ends. Defines what
// runtime/base/stop_signals.h declares.
#include "runtime/base/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rt {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Tries at removing the work folder while another thread may still make a file in it: once the
// folder itself is gone no file can be made there.
constexpr int kRemoveTries = 10;

struct Registry {
  // Held by a commit of a data set's pair (CommitGuard). Recursive: a commit begun on the thread
  // of one under way (a second writer of the same data set) meets the data set's own lock instead.
  std::recursive_mutex commit;
  // aTemporary, aWorkFile and zFolder; held for good once a signal stops the run, so that no
  // file is made or opened through them after that.
  std::mutex notes;
  std::vector<std::string> aTemporary;
  std::unordered_set<std::string> aWorkFile;  // the work folder's temporary files
  std::string zFolder;
  std::mutex watch;  // onStop
  std::function<void(int)> onStop;
  sigset_t signals{};  // the signals blocked and waited for
  bool bBlocked = false;
  bool bWatching = false;
};

// The one registry of the process, never destroyed: the watching thread may use it while the
// process exits.
Registry& registry() {
  union Holder {
    Registry value;
    Holder() : value() {}
    ~Holder() {}  // NOLINT(modernize-use-equals-default): the member is never destroyed
  };
  static Holder holder;
  return holder.value;
}

void remove_folder(const std::string& zFolder) {
  for (int iTry = 0; iTry < kRemoveTries; ++iTry) {
    std::error_code ec;
    std::filesystem::remove_all(zFolder, ec);
    if (!ec) return;
  }
}

// Ends the run on `signal`: the commit under way finishes and no other begins, the live
// temporaries and the work folder go, onStop writes the log line, and the process ends. The locks
// taken here are never given back: threads that want them wait until the process ends.
[[noreturn]] void stop_run(int signal) {
  Registry& reg = registry();
  reg.commit.lock();
  reg.notes.lock();
  for (const std::string& zPath : reg.aTemporary) ::unlink(zPath.c_str());
  for (const std::string& zPath : reg.aWorkFile) ::unlink(zPath.c_str());
  if (!reg.zFolder.empty()) remove_folder(reg.zFolder);
  {
    const std::lock_guard<std::mutex> lock(reg.watch);
    if (reg.onStop) reg.onStop(signal);
  }
  ::_exit(128 + signal);
}

void watch_signals() {
  const sigset_t signals = registry().signals;
  for (;;) {
    int signal = 0;
    if (::sigwait(&signals, &signal) == 0) stop_run(signal);
  }
}

}  // namespace

void block_stop_signals() {
  Registry& reg = registry();
  sigemptyset(&reg.signals);
  for (const int signal : kStopSignals) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&reg.signals, signal);
  }
  reg.bBlocked = ::pthread_sigmask(SIG_BLOCK, &reg.signals, nullptr) == 0;
}

StopSignalWatch::StopSignalWatch(std::function<void(int signal)> onStop) {
  Registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.watch);
  reg.onStop = std::move(onStop);
  if (!reg.bBlocked || reg.bWatching) return;
  try {
    std::thread(watch_signals).detach();
    reg.bWatching = true;
  } catch (const std::system_error&) {
    // No thread to wait for them: the signals end the process as they would without the watch.
    ::pthread_sigmask(SIG_UNBLOCK, &reg.signals, nullptr);
    reg.bBlocked = false;
  }
}

StopSignalWatch::~StopSignalWatch() {
  Registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.watch);
  reg.onStop = nullptr;
}

std::string stop_signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

int make_noted_temporary(std::string& zTemplate, int flags) {
  Registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.notes);
  std::erase_if(reg.aTemporary, [](const std::string& zPath) {
    struct stat info {};
    return ::lstat(zPath.c_str(), &info) != 0 && errno == ENOENT;
  });
  const int fd = ::mkostemp(zTemplate.data(), flags);
  if (fd >= 0) {
    const int error = errno;
    reg.aTemporary.push_back(zTemplate);
    errno = error;
  }
  return fd;
}

int open_work_file(const std::string& zPath, int flags, mode_t mode, bool bTemporary) {
  Registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.notes);
  const int fd = ::open(zPath.c_str(), flags, mode);
  if (fd >= 0 && bTemporary) {
    const int error = errno;
    reg.aWorkFile.insert(zPath);
    errno = error;
  }
  return fd;
}

void remove_work_file(const std::string& zPath) {
  Registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.notes);
  ::unlink(zPath.c_str());
  reg.aWorkFile.erase(zPath);
}

void note_private_folder(const std::string& zFolder) {
  Registry& reg = registry();
  const std::lock_guard<std::mutex> lock(reg.notes);
  reg.zFolder = zFolder;
}

CommitGuard::CommitGuard() {
  registry().commit.lock();
}

CommitGuard::~CommitGuard() {
  registry().commit.unlock();
}

}  // namespace rt
