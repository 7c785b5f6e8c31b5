// Tests of runtime/utility/sort_services.h (The memory budget of the host sort: the SORTSIZE system
// option): HostSort, HostSortOutput, SortBudget.
#include "runtime/utility/sort_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/memory_account.h"
#include "host/services.h"
#include "host/sort.h"
#include "host/utility.h"
#include "runtime/base/memory_limit.h"
#include "runtime/base/private_folder.h"
#include "runtime/memory_account.h"
#include "runtime/step.h"
#include "runtime/utility/test_support_open_request.h"
#include "runtime/utility/test_support_sort_data.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using vutest::sort_data::expected_order;
using vutest::sort_data::random_records;

host::Handle open_member(const char* zName) {
  const host::UtilityOpenRequest r = vutest::utility_open_request(zName);
  host::Handle handle = 0;
  EXPECT_EQ(host::xcopen(&handle, &r), host::kUtilityOk);
  return handle;
}

// A sort block as the module's callers fill it: the utility-member routines of the host sort,
// the I/O record, the output member and the keys with their zero terminator.
struct SortSetup {
  host::SortIo io{};
  std::vector<host::SortKey> aKey;
  std::vector<char> aRecordBuffer;
  host::SortBlock block{};

  SortSetup(host::Handle input, host::Handle output, int64_t nLength, int64_t nRecord,
            const std::vector<int64_t>& aKeyOffset) {
    aRecordBuffer.resize(static_cast<size_t>(nLength));
    io.hInput = input;
    io.nRecordLength = nLength;
    io.pRecordBuffer = aRecordBuffer.data();
    io.nRecord = nRecord;
    for (int64_t offset : aKeyOffset) {
      aKey.push_back({offset, 8, host::kSortKeyDouble, host::kSortAscending, 0});
    }
    aKey.push_back({});
    block.init = host::zsorxci;
    block.term = host::zsorxct;
    block.pIo = &io;
    block.hOutput = output;
    block.nKey = static_cast<int32_t>(aKeyOffset.size());
    block.aKey = aKey.data();
    block.aRoutine[host::kSortGet] = reinterpret_cast<host::ServiceRoutine>(host::zxcget);
    block.aRoutine[host::kSortPut] = reinterpret_cast<host::ServiceRoutine>(host::zxcput);
    block.aRoutine[host::kSortReturn] = reinterpret_cast<host::ServiceRoutine>(host::zxcrtn);
  }
};

void write_records(host::Handle member, const std::vector<char>& aRecord, int64_t nLength) {
  for (size_t i = 0; i < aRecord.size(); i += static_cast<size_t>(nLength)) {
    ASSERT_EQ(host::xcwrite(member, &aRecord[i], static_cast<int>(nLength)), host::kUtilityOk);
  }
}

std::vector<char> read_all(host::Handle member, int64_t nLength) {
  std::vector<char> aOut;
  std::vector<char> aRecord(static_cast<size_t>(nLength));
  host::xcpoint(member, host::kUtilityRewind);
  while (host::xcread(member, aRecord.data(), static_cast<int>(nLength)) == host::kUtilityOk) {
    aOut.insert(aOut.end(), aRecord.begin(), aRecord.end());
  }
  return aOut;
}

class HostSort : public ::testing::Test {
 protected:
  // Writes the records to VUPDAT1, sorts them into VUPOUT with the SORTSIZE budget and checks
  // the result against std::stable_sort.
  void sort_and_check(int64_t nRecord, int64_t nLength, const std::vector<int64_t>& aKeyOffset,
                      const char* zBudget) {
    host_.session().set_option("SORTSIZE", zBudget);
    host_.expect_step([&] {
      const host::Handle input = open_member("VUPDAT1");
      const host::Handle output = open_member("VUPOUT");
      const std::vector<char> aInput = random_records(nRecord, nLength, aKeyOffset, 99);
      write_records(input, aInput, nLength);
      host::xcpoint(input, host::kUtilityRewind);
      host::xcpoint(output, host::kUtilityTruncate);
      SortSetup setup(input, output, nLength, nRecord, aKeyOffset);
      ASSERT_EQ(host::zsortap(&setup.block), 0) << host_.log();
      EXPECT_EQ(setup.io.nDelivered, nRecord);
      EXPECT_EQ(setup.io.nWritten, nRecord);
      EXPECT_TRUE(read_all(output, nLength) == expected_order(aInput, nLength, aKeyOffset));
      // Only the two members are left in the work folder (beside its lock): the run files are gone.
      int nFile = 0;
      for (const auto& entry : fs::directory_iterator(host_.session().work_folder())) {
        if (entry.path().filename() != rt::kFolderLockName) ++nFile;
      }
      EXPECT_EQ(nFile, 2);
    });
  }

  vutest::HostFixture host_;
};

// The pattern sort: observation records (number at 0, one pattern word at 8, FREQ, weight and
// three values) by pattern word, then observation number; a 4 KB budget forces several merge
// passes through run files.
TEST_F(HostSort, SortsObservationRecordsByPatternThenNumber) {
  sort_and_check(3000, 56, {8, 0}, "4K");
}

// The large check (10 million 40-byte records in 16 MB, bench/bench_sort.cpp) at 1/50 of its
// size, with the budget scaled alike so that the run count stays about the same.
TEST_F(HostSort, SortsTwoHundredThousandRecordsThroughRunFiles) {
  sort_and_check(200000, 40, {0}, "320K");
}

TEST_F(HostSort, SortsInMemoryWithTheDefaultBudget) {
  sort_and_check(5000, 24, {16, 8}, "");
}

// Threads of one step (a BY group's pattern sort each) sort records of their own at once, each
// between scratch members of its own, in memory and through run files: each gets its own records
// in order.
TEST_F(HostSort, ThreadsSortRecordsOfTheirOwnAtOnce) {
  for (const char* zBudget : {"", "4K"}) {
    SCOPED_TRACE(zBudget);
    host_.session().set_option("SORTSIZE", zBudget);
    host_.expect_step([&] {
      constexpr int kThreads = 4;
      constexpr int64_t kLength = 56;
      const std::vector<int64_t> aKeyOffset = {8, 0};
      const host::Handle first = open_member("VUPSORT");  // the step's first member, on its thread
      std::vector<int> aWrong(kThreads, 0);
      auto sort = [&](int t) {
        const int64_t nRecord = 1500 + 250 * t;
        const host::Handle input = open_member("");
        const host::Handle output = open_member("");
        const std::vector<char> aInput =
            random_records(nRecord, kLength, aKeyOffset, 11 + static_cast<uint64_t>(t));
        for (size_t i = 0; i < aInput.size(); i += kLength) {
          host::xcwrite(input, &aInput[i], static_cast<int>(kLength));
        }
        host::xcpoint(input, host::kUtilityRewind);
        SortSetup setup(input, output, kLength, nRecord, aKeyOffset);
        if (host::zsortap(&setup.block) != 0 || setup.io.nWritten != nRecord ||
            read_all(output, kLength) != expected_order(aInput, kLength, aKeyOffset)) {
          ++aWrong[static_cast<size_t>(t)];
        }
        host::xcclose(input, host::kUtilityDelete);
        host::xcclose(output, host::kUtilityDelete);
      };
      std::vector<std::thread> aThread;
      aThread.reserve(kThreads - 1);
      for (int t = 1; t < kThreads; ++t) aThread.emplace_back(sort, t);
      sort(0);
      for (std::thread& thread : aThread) thread.join();
      EXPECT_EQ(aWrong, std::vector<int>(kThreads, 0));
      host::xcclose(first, host::kUtilityDelete);
    });
  }
  host_.session().set_option("SORTSIZE", "");
}

// The sort's memory comes from the step's memory account: all that is left when the records
// announced need more (the sort then runs through run files), given back when it returns. With
// 6 MiB left of the default 256 MiB, 200,000 records of 40 bytes (about 11 MiB with their keys)
// leave nothing while the sort reads; with less than the least a sort takes (4 MiB) left, it
// sorts with the least without taking it from the account.
int64_t gLeastLeft = 0;
int watching_get(void* pIoWord, void* pRecord) {
  gLeastLeft = std::min(gLeastLeft, rt::step_memory()->left());
  return host::zxcget(pIoWord, pRecord);
}

TEST_F(HostSort, TakesItsMemoryFromTheStepsAccountAndGivesItBack) {
  struct Case {
    const char* zName;
    int64_t nLeft;
    int64_t nLeastLeft;
  };
  const Case kCases[] = {{"whatIsLeft", int64_t{6} << 20, 0},
                         {"lessThanTheLeast", int64_t{1} << 20, int64_t{1} << 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    host_.expect_step([&] {
      const host::Handle input = open_member("VUPDAT1");
      const host::Handle output = open_member("VUPOUT");
      const std::vector<char> aInput = random_records(200000, 40, {0}, 5);
      write_records(input, aInput, 40);
      // Another holder (the module's held records, say) takes all but nLeft.
      host::MemoryReservation other;
      ASSERT_TRUE(other.reserve(rt::step_memory()->left() - c.nLeft));
      host::xcpoint(input, host::kUtilityRewind);
      host::xcpoint(output, host::kUtilityTruncate);
      SortSetup setup(input, output, 40, 200000, {0});
      setup.block.aRoutine[host::kSortGet] = reinterpret_cast<host::ServiceRoutine>(&watching_get);
      gLeastLeft = rt::step_memory()->left();
      const int64_t nBefore = gLeastLeft;
      ASSERT_EQ(host::zsortap(&setup.block), 0) << host_.log();
      EXPECT_EQ(gLeastLeft, std::min(c.nLeastLeft, nBefore));
      EXPECT_EQ(rt::step_memory()->left(), nBefore);
      EXPECT_TRUE(read_all(output, 40) == expected_order(aInput, 40, {0}));
    });
  }
}

// What zsort does around the host sort: word 248 holds the caller's init routine while the sort
// starts, the init wrapper (handle at 16) calls it and replaces the words 248 on with the handles
// of the record routines, which the sort must then use.
int gCountedGets = 0;
int counting_get(void* pIoWord, void* pRecord) {
  ++gCountedGets;
  return host::zxcget(pIoWord, pRecord);
}
int init_wrapper_double(void* pIoWord, void* pArg) {
  auto* pBlock = static_cast<host::SortBlock*>(pArg);
  EXPECT_EQ(static_cast<void*>(&pBlock->pIo), pIoWord);
  const auto init = reinterpret_cast<host::SortInitFn>(pBlock->aRoutineHandle[0]);
  pBlock->aRoutineHandle[0] = nullptr;
  const int status = init(pIoWord, pArg);
  pBlock->aRoutineHandle[host::kSortGet] = reinterpret_cast<host::ServiceRoutine>(&counting_get);
  pBlock->aRoutineHandle[host::kSortPut] = pBlock->aRoutine[host::kSortPut];
  pBlock->aRoutineHandle[host::kSortReturn] = pBlock->aRoutine[host::kSortReturn];
  return status;
}

TEST_F(HostSort, UsesTheHandlesTheInitWrapperMakes) {
  host_.expect_step([&] {
    const host::Handle input = open_member("VUPMON3");
    const host::Handle output = open_member("VUPMON2");
    const std::vector<char> aInput = random_records(100, 16, {0}, 4);
    write_records(input, aInput, 16);
    host::xcpoint(input, host::kUtilityRewind);
    SortSetup setup(input, output, 16, 100, {0});
    setup.block.aRoutineHandle[0] = reinterpret_cast<host::ServiceRoutine>(setup.block.init);
    setup.block.initHandle = &init_wrapper_double;
    gCountedGets = 0;
    ASSERT_EQ(host::zsortap(&setup.block), 0) << host_.log();
    EXPECT_EQ(gCountedGets, 101);  // every record, then the end
    EXPECT_TRUE(read_all(output, 16) == expected_order(aInput, 16, {0}));
  });
}

TEST_F(HostSort, AnInputShorterThanAnnouncedFails) {
  host_.expect_step([&] {
    const host::Handle input = open_member("VUPDAT1");
    const host::Handle output = open_member("VUPOUT");
    write_records(input, random_records(5, 24, {0}, 1), 24);
    host::xcpoint(input, host::kUtilityRewind);
    SortSetup setup(input, output, 24, 10, {0});
    EXPECT_EQ(host::zsortap(&setup.block), host::kSortInputFailed);
  });
  EXPECT_NE(host_.log().find("ERROR: The sort failed: the input member ended after 5 of the 10 "
                             "records announced"),
            std::string::npos)
      << host_.log();
}

// A record routine's status reaches the log in words: the input member ends in part of a record,
// which the get routine reports as a short record (the reason once read "the input routine failed
// with status -2147188732").
TEST_F(HostSort, ARecordRoutinesStatusIsReportedInWords) {
  host_.expect_step([&] {
    const host::Handle input = open_member("VUPDAT1");
    const host::Handle output = open_member("VUPOUT");
    write_records(input, random_records(5, 24, {0}, 1), 24);
    const std::vector<char> aPart(10, 'x');
    ASSERT_EQ(host::xcwrite(input, aPart.data(), 10), host::kUtilityOk);
    host::xcpoint(input, host::kUtilityRewind);
    SortSetup setup(input, output, 24, 6, {0});
    EXPECT_EQ(host::zsortap(&setup.block), host::kSortInputFailed);
  });
  EXPECT_NE(host_.log().find("ERROR: The sort failed: its input routine reported: A utility "
                             "member ended before the records the step had counted in it."),
            std::string::npos)
      << host_.log();
  EXPECT_EQ(host_.log().find("status"), std::string::npos) << host_.log();
}

TEST_F(HostSort, BlocksItCannotRunAreRefused) {
  struct Case {
    const char* zName;
    void (*change)(SortSetup&);
    int status;
  };
  const Case kCases[] = {
      {"keyOfFourBytes", [](SortSetup& s) { s.aKey[0].length = 4; }, host::kSortBadBlock},
      {"keyNotADouble", [](SortSetup& s) { s.aKey[0].typeCode = 2; }, host::kSortBadBlock},
      {"descendingKey", [](SortSetup& s) { s.aKey[0].orderCode = 2; }, host::kSortBadBlock},
      {"keyPastTheRecord", [](SortSetup& s) { s.aKey[0].offset = 12; }, host::kSortBadBlock},
      {"noKeys", [](SortSetup& s) { s.block.nKey = 0; }, host::kSortBadBlock},
      {"noPutRoutine", [](SortSetup& s) { s.block.aRoutine[host::kSortPut] = nullptr; },
       host::kSortBadBlock},
      {"noIoRecord", [](SortSetup& s) { s.block.pIo = nullptr; }, host::kSortBadBlock},
      {"outputNotOpen", [](SortSetup& s) { s.block.hOutput = 0; }, host::kSortOutputFailed},
      {"inputNotOpen", [](SortSetup& s) { s.io.hInput = 0; }, host::kSortInputFailed},
      {"outputIsTheInput", [](SortSetup& s) { s.block.hOutput = s.io.hInput; },
       host::kSortBadBlock},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    host_.expect_step([&] {
      const host::Handle input = open_member("VUPDAT1");
      const host::Handle output = open_member("VUPOUT");
      write_records(input, random_records(3, 16, {0}, 2), 16);
      host::xcpoint(input, host::kUtilityRewind);
      SortSetup setup(input, output, 16, 3, {0});
      c.change(setup);
      EXPECT_EQ(host::zsortap(&setup.block), c.status);
    });
  }
  EXPECT_NE(host_.log().find("ERROR: The sort failed: key 1 (length 4, codes 1 and 1) is not an "
                             "ascending 8-byte double"),
            std::string::npos)
      << host_.log();
}

// The output member is the system's always-full device: the flush after the last record fails,
// and the sort does not report success.
TEST(HostSortOutput, AnOutputThatCannotBeWrittenFailsTheSort) {
  const vutest::TempFolder folder;
  const std::string& zFolder = folder.path();
  fs::create_symlink("/dev/full", fs::path(zFolder) / "vupout.utility");
  {
    rt::SessionSettings settings;
    settings.zWorkFolder = zFolder;
    vutest::HostFixture host(settings);
    host.session().set_option("SORTSIZE", "1K");  // the members in their files
    host.expect_step([&] {
      const host::Handle input = open_member("VUPDAT1");
      const host::Handle output = open_member("VUPOUT");
      write_records(input, random_records(50, 16, {0}, 2), 16);
      host::xcpoint(input, host::kUtilityRewind);
      SortSetup setup(input, output, 16, 50, {0});
      EXPECT_LT(host::zsortap(&setup.block), 0);
    });
    EXPECT_NE(host.log().find("No space left on device"), std::string::npos) << host.log();
  }
}

// Memory the budget grants but the system refuses. Regression: a sort refused its buffer gave back
// a bare host status (0x80481002), which the module logged as such and answered by abandoning
// the BY group; later the step ended with exit code 1016 even where a smaller buffer would have
// done. Now the sort keeps what the system gives and goes on in runs through the work folder, as a
// smaller budget would have it; only a system that cannot give room for two records ends the step,
// as for any memory the system cannot give: message 39/2 naming the sort, exit code 1016.
TEST(HostSortMemory, ASortTheSystemRefusesMemoryGoesOnInRunsOrEndsTheStepSized) {
  struct Case {
    const char* zName;
    int64_t nLength;   // bytes of a record, its key at 0
    int64_t nCeiling;  // the most one request may have (bytes)
    bool bEnds;
  };
  // 20,000 records of 16 bytes take 320,000 bytes; two records with their key entries and order
  // 72. Records of 8 bytes take 160,000 bytes and the entries that order them 320,000: the sort
  // holds them all but orders them in parts, written through the work folder (regression: the
  // refused order ended the step with exit code 1016).
  const Case kCases[] = {{"roomForSomeRecords", 16, int64_t{64} << 10, false},
                         {"roomForTheRecordsNotTheirOrder", 8, 200000, false},
                         {"noRoomForTwoRecords", 16, 64, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    std::vector<char> aInput;
    std::vector<char> aOutput;
    int status = -1;
    const std::optional<int> exitCode = host.in_step([&] {
      const host::Handle input = open_member("VUPDAT1");
      const host::Handle output = open_member("VUPOUT");
      aInput = random_records(20000, c.nLength, {0}, 3);
      write_records(input, aInput, c.nLength);
      host::xcpoint(input, host::kUtilityRewind);
      SortSetup setup(input, output, c.nLength, 20000, {0});
      rt::set_memory_ceiling(c.nCeiling);
      status = host::zsortap(&setup.block);
      rt::set_memory_ceiling(0);
      aOutput = read_all(output, c.nLength);
    });
    rt::set_memory_ceiling(0);
    EXPECT_EQ(host.log().find("0x80481002"), std::string::npos) << host.log();
    if (c.bEnds) {
      EXPECT_EQ(exitCode, 1016);
      EXPECT_NE(host.log().find("ERROR: Out of memory for the sort of 20000 records of 16 bytes: "
                                "the system cannot give "),
                std::string::npos)
          << host.log();
    } else {
      EXPECT_EQ(exitCode, std::nullopt) << host.log();
      EXPECT_EQ(status, 0) << host.log();
      EXPECT_TRUE(aOutput == expected_order(aInput, c.nLength, {0}));
    }
  }
}

TEST_F(HostSort, ABudgetThatIsNotAMemorySizeIsWarnedAboutAndTheDefaultUsed) {
  sort_and_check(100, 16, {0}, "lots");
  EXPECT_NE(host_.log().find("WARNING: The SORTSIZE option value \"lots\" is not a memory size; "
                             "the sort uses 268435456 bytes."),
            std::string::npos)
      << host_.log();
}

TEST(SortBudget, MemorySizesAreBytesOrKMG) {
  struct Case {
    const char* zText;
    int64_t nWant;  // 0: not a memory size
  };
  const Case kCases[] = {
      {"100", 100},        {"4K", 4096}, {"16m", 16 << 20},  {"256MB", 256 << 20},
      {" 2G ", 2LL << 30}, {"0", 0},     {"-5", 0},          {"1.5G", 0},
      {"12X", 0},          {"", 0},      {"99999999999G", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zText);
    EXPECT_EQ(rt::utility::parse_memory_size(c.zText).value_or(0), c.nWant);
  }
}

}  // namespace
