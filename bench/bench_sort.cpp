// The host sort at scale: 10 million 40-byte records (400 MB) sorted by one double key in a
// 16 MB budget, from one utility member to another, through `zsortap` and its utility-member
// record routines. Reports the time of the sort, its peak memory (the process's high-water mark
// of resident memory, reset just before the sort) and checks the result.
//
// The check streams the output instead of holding a std::stable_sort copy in memory: each record
// carries its input position, and the output must hold every position once, in non-decreasing
// key order (the module's record compare) with increasing positions among equal keys. Exactly
// one sequence has these properties, the one std::stable_sort gives; the CI test
// (runtime/utility/sort_services_test.cpp) compares with std::stable_sort itself at 1/50 of the
// size.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/sort.h"
#include "host/utility.h"
#include "record/fixed_width.h"
#include "runtime/base/services.h"
#include "runtime/run/host_session.h"
#include "runtime/session.h"
#include "runtime/step.h"
#include "runtime/utility/test_support_open_request.h"
#include "runtime/utility/test_support_sort_data.h"

namespace {

namespace fs = std::filesystem;
constexpr int kLength = 40;

// Resident-memory high-water mark of the process in bytes (VmHWM), 0 when unknown.
int64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string zLine;
  while (std::getline(status, zLine)) {
    if (zLine.rfind("VmHWM:", 0) == 0) return std::stoll(zLine.substr(6)) * 1024;
  }
  return 0;
}

// Resets the high-water mark to the current resident size.
void reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

host::Handle open_member(const char* zName) {
  const host::UtilityOpenRequest r = vutest::utility_open_request(zName);
  host::Handle handle = 0;
  rt::svc::xcopen(&handle, &r);
  return handle;
}

void BM_ExternalSort(benchmark::State& state) {
  const int64_t nRecord = state.range(0);
  std::string zFolder = (fs::temp_directory_path() / "vu-bench-sort-XXXXXX").string();
  if (mkdtemp(zFolder.data()) == nullptr) {
    state.SkipWithError("cannot make a work folder");
    return;
  }
  std::ostringstream log;
  std::ostringstream listing;
  rt::SessionSettings settings;
  settings.zWorkFolder = zFolder;
  {
    rt::HostSession session(settings, log, listing);
    rt::SessionScope scope(&session);
    session.set_option("SORTSIZE", "16M");
    rt::StepContext step("", 1);
    rt::ActiveStep active(session, step);

    // The input: random keys with many repeats and missing values at 0, the input position at 8.
    const host::Handle input = open_member("VUPDAT1");
    const host::Handle output = open_member("VUPOUT");
    std::mt19937_64 random(2026);
    char aRecord[kLength];
    for (int64_t i = 0; i < nRecord; ++i) {
      const double key = vutest::sort_data::random_key(random);
      std::memcpy(aRecord, &key, 8);
      std::memcpy(aRecord + 8, &i, 8);
      for (int b = 16; b < kLength; ++b) aRecord[b] = static_cast<char>(i + b);
      rt::svc::xcwrite(input, aRecord, kLength);
    }
    rt::svc::xcpoint(input, host::kUtilityRewind);

    host::SortIo io{};
    io.hInput = input;
    io.nRecordLength = kLength;
    io.pRecordBuffer = aRecord;
    io.nRecord = nRecord;
    host::SortKey aKey[2] = {{0, 8, host::kSortKeyDouble, host::kSortAscending, 0}, {}};
    host::SortBlock block{};
    block.init = &rt::svc::zsorxci;
    block.term = &rt::svc::zsorxct;
    block.pIo = &io;
    block.hOutput = output;
    block.nKey = 1;
    block.aKey = aKey;
    block.aRoutine[host::kSortGet] = reinterpret_cast<host::ServiceRoutine>(&rt::svc::zxcget);
    block.aRoutine[host::kSortPut] = reinterpret_cast<host::ServiceRoutine>(&rt::svc::zxcput);
    block.aRoutine[host::kSortReturn] = reinterpret_cast<host::ServiceRoutine>(&rt::svc::zxcrtn);

    int status = 0;
    int64_t nPeak = 0;
    for (auto _ : state) {
      rt::svc::xcpoint(input, host::kUtilityRewind);
      rt::svc::xcpoint(output, host::kUtilityTruncate);
      reset_peak_resident();
      status = rt::svc::zsortap(&block);
      nPeak = peak_resident_bytes();
    }
    state.counters["records"] = static_cast<double>(nRecord);
    state.counters["peak_MB"] = static_cast<double>(nPeak) / (1 << 20);
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(nRecord) * kLength / 1e6,
                                                    benchmark::Counter::kIsRate);
    if (status != 0) {
      state.SkipWithError(("the sort failed: " + log.str()).c_str());
      return;
    }

    // The check: a permutation of the input in (key, input position) order.
    rt::svc::xcpoint(output, host::kUtilityRewind);
    std::vector<bool> aSeen(static_cast<size_t>(nRecord));
    char aPrevious[kLength] = {};
    int64_t nRead = 0;
    bool bOrdered = true;
    while (rt::svc::xcread(output, aRecord, kLength) == host::kUtilityOk) {
      int64_t iPosition;
      std::memcpy(&iPosition, aRecord + 8, 8);
      if (iPosition < 0 || iPosition >= nRecord || aSeen[iPosition]) {
        bOrdered = false;
        break;
      }
      aSeen[iPosition] = true;
      if (nRead > 0) {
        const int c = record::wzbcoff(aPrevious, aRecord, -1, 0);
        int64_t iPrevious;
        std::memcpy(&iPrevious, aPrevious + 8, 8);
        if (c > 0 || (c == 0 && iPrevious > iPosition)) bOrdered = false;
      }
      std::memcpy(aPrevious, aRecord, kLength);
      ++nRead;
    }
    if (!bOrdered || nRead != nRecord) state.SkipWithError("the output is not the stable order");
  }
  std::error_code ec;
  fs::remove_all(zFolder, ec);
}

BENCHMARK(BM_ExternalSort)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
