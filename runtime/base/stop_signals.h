#pragma once
// The orderly end of a run stopped by SIGTERM, SIGINT or SIGHUP (a scheduler stopping a job,
// Ctrl-C, a closed terminal). `vu` blocks the three signals before it makes any thread
// (block_stop_signals), so that every thread of the process inherits the block, and one thread
// of its own waits for them (StopSignalWatch). On a signal that thread waits for a data set's
// commit under way to finish and lets no other begin (CommitGuard), removes the temporaries this
// run has beside their targets (made by make_noted_temporary), the temporary files of its work
// folder (open_work_file) and its private work folder (note_private_folder); no thread makes a
// file there after that, has the log say that the signal stopped the run, and ends the process
// with status 128 + the signal's number. The step running stops where it is: no loop checks a
// flag, and the data sets committed before stay as they are.

#include <sys/types.h>

#include <functional>
#include <string>

namespace rt {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it makes
// afterwards; call it first in main. A signal ignored when the process started (nohup, a
// background job of a shell without job control) stays ignored and is not blocked.
void block_stop_signals();

// The thread that waits for the blocked signals, started by the first watch (once a process);
// onStop is called on a signal after the temporaries and the work folder are removed (the
// caller writes the log line there), then the process ends. A signal that comes when no watch is
// alive still removes them and ends the process. The watch must not outlive what onStop uses.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(std::function<void(int signal)> onStop);
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
};

// The name of a stopping signal ("SIGTERM"); "signal N" for any other.
std::string stop_signal_name(int signal);

// mkostemp(zTemplate, flags) with the new file noted as a live temporary of this run, removed if
// a signal stops the run before the file is renamed or removed; the descriptor, -1 with errno
// when the file cannot be made. A noted file that is gone (renamed into place, removed) is
// dropped from the notes as further ones are made.
int make_noted_temporary(std::string& zTemplate, int flags);

// open(zPath, flags, mode) for a file of the run's work folder (a utility member, a sort's run),
// unless a signal is stopping the run: then the call waits for the end of the process, so that no
// file is made in the folder while the stop removes what is there. bTemporary: a file the run
// removes before it ends (remove_work_file), removed by the stop too, also from a kept --work
// folder. The descriptor; -1 with errno when the file cannot be opened.
int open_work_file(const std::string& zPath, int flags, mode_t mode, bool bTemporary);

// Removes a file of the work folder (nothing when it is gone) and drops its note.
void remove_work_file(const std::string& zPath);

// The private work folder to remove when a signal stops the run; empty once the session has
// removed it.
void note_private_folder(const std::string& zFolder);

// Holds the lock under which a data set's files are committed for its life: a stopping signal
// waits for the commit to finish, so that the data set is its old pair or its new one.
class CommitGuard {
 public:
  CommitGuard();
  ~CommitGuard();
  CommitGuard(const CommitGuard&) = delete;
  CommitGuard& operator=(const CommitGuard&) = delete;
};

}  // namespace rt
