// A run stopped by SIGTERM, SIGINT or SIGHUP: the watching thread removes the temporaries still
// live, the private work folder (while a sort makes run after run in it) and the temporary files
// of a kept one, writes its line and ends the process with 128 + the signal's number; a temporary
// already renamed into place stays where it went, and a kept member stays.
#include "runtime/base/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// In a child of the test (a death test forks): the signals at their defaults, blocked and
// watched, a live temporary, one renamed into place and a work folder noted, then `signal` sent
// to the process. Returns only if the process did not end.
void stop_child(const std::string& zFolder, int signal) {
  for (const int each : {SIGTERM, SIGINT, SIGHUP}) ::signal(each, SIG_DFL);
  rt::block_stop_signals();
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  const rt::StopSignalWatch watch(
      [](int got) { std::fprintf(stderr, "stopped by %s\n", rt::stop_signal_name(got).c_str()); });
  std::string zLive = zFolder + "/.out.csv.vu1.XXXXXX";
  std::string zDone = zFolder + "/.first.csv.vu1.XXXXXX";
  const int fdLive = rt::make_noted_temporary(zLive, O_CLOEXEC);
  const int fdDone = rt::make_noted_temporary(zDone, O_CLOEXEC);
  if (fdLive < 0 || fdDone < 0) return;
  ::write(fdLive, "a\n1\n", 4);
  ::close(fdDone);
  if (std::rename(zDone.c_str(), (zFolder + "/first.csv").c_str()) != 0) return;
  const std::string zWork = zFolder + "/vu-work-Abc123";
  fs::create_directory(zWork);
  std::ofstream(zWork + "/vupsort.utility") << "records";
  rt::note_private_folder(zWork);
  // A kept work folder (--work): its member stays, its sort run goes.
  const std::string zKept = zFolder + "/kept";
  fs::create_directory(zKept);
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  ::close(rt::open_work_file(zKept + "/vupout.utility", flags, 0600, false));
  ::close(rt::open_work_file(zKept + "/sort-1.run", flags, 0600, true));
  // A sort that makes run after run in the private folder as the signal comes.
  std::thread([zWork] {
    for (int i = 0;; ++i) {
      const std::string zRun = zWork + "/sort-" + std::to_string(i) + ".run";
      const int fd = rt::open_work_file(zRun, flags, 0600, true);
      if (fd >= 0) ::close(fd);
      if (i == 100) ::kill(::getpid(), SIGUSR1);  // under way: the signal may come
    }
  }).detach();
  int got = 0;
  ::sigwait(&usr1, &got);
  ::kill(::getpid(), signal);
  for (;;) ::pause();  // the watching thread ends the process
}

TEST(StopSignals, RemoveLiveTemporariesAndWorkFolderAndExitWith128PlusSignal) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child's paths are the parent's
  struct Case {
    int signal;
    int status;
    const char* zLine;
  };
  const Case kCases[] = {
      {SIGTERM, 143, "stopped by SIGTERM"},
      {SIGINT, 130, "stopped by SIGINT"},
      {SIGHUP, 129, "stopped by SIGHUP"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zLine);
    const vutest::TempFolder folder;
    EXPECT_EXIT(stop_child(folder.path(), c.signal), testing::ExitedWithCode(c.status), c.zLine);
    // What is left: the temporary renamed into place before the signal and the kept folder's
    // member, nothing else.
    std::vector<std::string> aLeft;
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
      aLeft.push_back(entry.path().lexically_relative(folder.path()).string());
    }
    std::sort(aLeft.begin(), aLeft.end());
    EXPECT_EQ(aLeft, (std::vector<std::string>{"first.csv", "kept", "kept/vupout.utility"}));
  }
}

}  // namespace
