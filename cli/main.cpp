// vu: runs a program of procedure steps in a fresh host session and exits with the program's
// status (0 success or warnings, 1 a step ended with return code 112, 2 a step was ended by an
// exit code or the program had errors, 3 warnings under --strict, 64 a usage error, 128 + the
// signal's number when SIGTERM, SIGINT or SIGHUP stopped it).

#include <malloc.h>
#include <pthread.h>
#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>
#include <string_view>
#include <tuple>

#include "cli/options.h"
#include "cli/pool_command.h"
#include "host/message_names.h"
#include "host/text.h"
#include "runtime/base/catalogue.h"
#include "runtime/base/file_replace.h"
#include "runtime/base/memory_limit.h"
#include "runtime/base/stop_signals.h"
#include "runtime/run/host_session.h"
#include "runtime/run/program.h"
#include "runtime/session.h"

namespace {

std::optional<std::string> read_program(const cli::CommandLine& line) {
  if (line.zProgramText) return *line.zProgramText;
  if (line.zProgramPath == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
  }
  std::ifstream in(line.zProgramPath, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The allocator keeps what a run frees for the run's next arrays: a fit, an imputation or a BY
// group frees storage of the sizes the next one asks for, and storage given back to the system
// comes back as fresh pages that fault and are zeroed again. Blocks below kMapFrom come from the
// heap (not the dynamic threshold, which starts at 128 KB and maps each such array anew until one
// is freed), free heap is given back only beyond kTrimFrom, and the heap grows kPad at a time.
// The arrays of the store of large blocks (host/large_blocks.h) do not go through it.
void set_allocator_policy() {
  // Under an address-space or data limit (ulimit -v, ulimit -d) every byte reserved counts,
  // whether touched or not: a thread's stack would reserve the stack limit (8 MB as a rule) and
  // each thread's allocator arena 64 MB, and free heap kept for reuse, split among sizes, may not
  // hold the next large request (a report of megabytes at the run's end), so that a thread made
  // or an array kept under a larger limit could leave a step less than a smaller limit leaves it.
  // Threads then get small stacks and share one arena, and arrays from kLimitedMapFrom bytes are
  // mapped on their own and given back when freed, as is free heap beyond kLimitedMapFrom.
  const bool bLimited = rt::address_space_limited();
  constexpr int kLimitedMapFrom = 128 << 10;
  constexpr int kMapFrom = 4 << 20;
  constexpr int kTrimFrom = 64 << 20;
  constexpr int kPad = 4 << 20;
  mallopt(M_MMAP_THRESHOLD, bLimited ? kLimitedMapFrom : kMapFrom);
  mallopt(M_TRIM_THRESHOLD, bLimited ? kLimitedMapFrom : kTrimFrom);
  mallopt(M_TOP_PAD, bLimited ? 0 : kPad);
  if (bLimited) {
    constexpr size_t kLimitedStack = size_t{1} << 20;
    mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      if (pthread_attr_setstacksize(&attr, kLimitedStack) == 0) pthread_setattr_default_np(&attr);
      pthread_attr_destroy(&attr);
    }
  }
}

// The log or the listing in the file a command-line option names, written in place as the run
// goes: the path's links followed as every output's are (rt::resolve_output), a regular file
// emptied first, a pipe, device or descriptor written as a stream.
class ReportFile {
 public:
  bool open(const std::string& zPath, std::string* pzError) {
    rt::OutputTarget target;
    if (!rt::resolve_output(zPath, &target, pzError)) return false;
    const int fd = rt::open_output_in_place(target, pzError);
    if (fd < 0) return false;
    pBuffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
    stream_.rdbuf(pBuffer_.get());
    return true;
  }
  std::ostream& stream() { return stream_; }
  // Flushes and closes the file; false when a write, the flush or the close failed.
  bool close() {
    stream_.flush();
    const bool bClosed = pBuffer_ != nullptr && pBuffer_->close() != nullptr;
    return bClosed && !stream_.fail();
  }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> pBuffer_;
  std::ostream stream_{nullptr};
};

// Memory refused to the run outside a step's own handling: message 39/2 in the log (what needed
// it and the bytes, as runtime/base/memory_limit.h noted them), else one line on standard error.
void report_run_refusal(rt::Session& session) noexcept {
  try {
    const rt::MemoryRefusal refusal = rt::refusal_of_bad_alloc("the run's working storage");
    const std::string zBytes = host::byte_count_text(refusal.nBytes);
    session.log_message(
        msg::run::kSet, msg::run::kOutMemorySystemCannot,
        {host::MsgArg::text(refusal.zWhat.c_str()), host::MsgArg::text(zBytes.c_str())});
  } catch (const std::exception&) {
    std::fputs("vu: out of memory\n", stderr);
  }
}

// The status after a failure of status `failed` (1 or 2): the larger of the two, where the
// status of warnings under --strict (3) ranks below every failure.
int raised_status(int status, int failed) {
  return status == 3 ? failed : std::max(status, failed);
}

int run(int argc, char** argv) {
  // SIGTERM, SIGINT and SIGHUP end the run in order (runtime/base/stop_signals.h): blocked here,
  // before any thread is made, and waited for by one thread once the session exists.
  rt::block_stop_signals();
  // A listing or log whose reader went away (`vu prog.vu | head`) is a failed write that ends the
  // run in order (exit status 2, the output data sets and the work folder dealt with), not a
  // signal that kills the process midway.
  std::signal(SIGPIPE, SIG_IGN);
  set_allocator_policy();
  // The memory limits and the message catalogue are read while memory is still at hand, so that
  // a run short of memory can say so (runtime/base/memory_limit.h).
  rt::memory_ceiling();
  rt::MessageCatalogue::builtin();
  if (argc >= 2 && std::string_view(argv[1]) == "pool")
    return cli::run_pool_command(argc - 1, argv + 1);
  auto [line, status] = cli::parse_command_line(argc, argv);
  if (!line) return status;

  const auto zProgram = read_program(*line);
  if (!zProgram) {
    std::cerr << "vu: cannot read the program " << line->zProgramPath << "\n";
    return cli::kUsageError;
  }

  if (const std::string zFault = cli::report_data_set_fault(*line, *zProgram); !zFault.empty()) {
    std::cerr << "vu: " << zFault << "\nRun 'vu --help' for the options.\n";
    return cli::kUsageError;
  }

  ReportFile logFile;
  ReportFile listingFile;
  std::string zError;
  if (!line->zLogPath.empty() && !logFile.open(line->zLogPath, &zError)) {
    std::cerr << "vu: cannot write the log " << line->zLogPath << ": " << zError << "\n";
    return cli::kUsageError;
  }
  if (!line->zListingPath.empty() && !listingFile.open(line->zListingPath, &zError)) {
    std::cerr << "vu: cannot write the listing " << line->zListingPath << ": " << zError << "\n";
    return cli::kUsageError;
  }
  std::ostream& log = line->zLogPath.empty() ? std::cerr : logFile.stream();
  std::ostream& standardListing = line->bListingToError ? std::cerr : std::cout;
  std::ostream& listing = line->zListingPath.empty() ? standardListing : listingFile.stream();

  rt::HostSession session(line->settings, log, listing);
  for (const auto& [zName, zValue] : line->aMacro) session.set_macro(zName, zValue);
  for (const auto& [zName, zValue] : line->aOption) session.set_option(zName, zValue);
  rt::SessionScope scope(&session);
  const rt::StopSignalWatch watch([&session](int signal) { session.log_stopped(signal); });
  // Two runs never share a --work folder's members: the second is refused before it runs.
  if (!session.claim_work_folder()) return 2;
  int exitStatus = 2;
  try {
    exitStatus = rt::run_program(session, *zProgram).status;
  } catch (const std::bad_alloc&) {
    report_run_refusal(session);
  }
  // A log or listing that could not be written whole is a failure, whatever the steps did.
  for (auto [pFile, zPath, zWhat] : {std::tuple{&logFile, &line->zLogPath, "log"},
                                     {&listingFile, &line->zListingPath, "listing"}}) {
    if (zPath->empty()) continue;
    if (!pFile->close()) {
      std::cerr << "vu: writing the " << zWhat << " " << *zPath << " failed\n";
      exitStatus = raised_status(exitStatus, 2);
    }
  }
  if (line->zListingPath.empty() && (!standardListing.flush() || session.listing_failed())) {
    exitStatus = raised_status(exitStatus, 2);
  }
  // So is the log on standard error whose reader went away (`vu prog.vu 2>&1 | head`).
  if (line->zLogPath.empty() && !std::cerr.flush()) exitStatus = raised_status(exitStatus, 2);
  return exitStatus;
}

}  // namespace

// Tells operator new that main has begun (operator_new.cpp): from now on a refusal is thrown,
// and caught below or by the session. false when not even the memory for the exception of a
// refusal can be had: the run does not begin.
bool main_begins();

int main(int argc, char** argv) {
  if (!main_begins()) {
    std::fputs("vu: out of memory: the system refused the memory the run needs to begin\n", stderr);
    return 2;
  }
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Memory refused before the session could report it (the command line, the catalogue).
    std::fputs("vu: out of memory: the system refused the memory the run needs to begin\n", stderr);
    return 2;
  }
}
