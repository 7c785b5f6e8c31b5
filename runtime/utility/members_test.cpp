// Tests of runtime/utility/members.h (Utility members of the WORK library: the running step's open
// members (a registry of handles over utility files in the session's work folder) and the checks on
// member names): UtilityMemberNames, UtilityMembers, UtilityMembersOfSteps.
#include "runtime/utility/members.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/memory_account.h"
#include "host/services.h"
#include "host/utility.h"
#include "runtime/utility/test_support_open_request.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

host::Handle open_member(const std::string& zName) {
  host::Handle handle = 0;
  const host::UtilityOpenRequest r = vutest::utility_open_request(zName);
  EXPECT_EQ(host::xcopen(&handle, &r), host::kUtilityOk) << zName;
  EXPECT_NE(handle, 0u);
  return handle;
}

// Records of nLength bytes whose bytes all depend on the record number.
std::vector<char> record(int64_t iRecord, int nLength) {
  std::vector<char> a(static_cast<size_t>(nLength));
  for (int i = 0; i < nLength; ++i)
    a[i] = static_cast<char>((iRecord * 131 + int64_t{i} * 7) & 0xFF);
  return a;
}

double read_double(host::Handle member) {
  double value = -1;
  EXPECT_EQ(host::xcread(member, &value, 8), host::kUtilityOk);
  return value;
}

using vutest::TempFolder;

int count_files(const std::string& zFolder) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(zFolder)) {
    (void)entry;
    ++n;
  }
  return n;
}

// The names of the member files in a work folder, sorted (the folder's claim is left out).
std::vector<std::string> member_files(const std::string& zFolder) {
  std::vector<std::string> a;
  for (const auto& entry : fs::directory_iterator(zFolder)) {
    if (entry.path().extension() == ".utility") a.push_back(entry.path().filename().string());
  }
  std::sort(a.begin(), a.end());
  return a;
}

// Every member test runs with the members' bytes in memory (the default budget), moving to their
// files part way (a budget of 3 MiB: the first chunk of 64 KiB and eleven of 256 KiB fit, the
// next does not) and in their files from the start (a budget below the first chunk).
constexpr const char* kInMemory = "256M";
constexpr const char* kMovedPartWay = "3M";
constexpr const char* kInFile = "1K";

class UtilityMembers : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { host_.session().set_option("SORTSIZE", GetParam()); }
  vutest::HostFixture host_;
};

INSTANTIATE_TEST_SUITE_P(Budgets, UtilityMembers,
                         ::testing::Values(kInMemory, kMovedPartWay, kInFile));

// Record lengths that end inside, at and past the file buffer (64 KiB), so that whole records
// cross buffer boundaries and a record bigger than the buffer is written and read through.
TEST_P(UtilityMembers, WriteRewindReadToTheEndOfTheMember) {
  const int aLength[] = {8, 56, 70000};
  for (int nLength : aLength) {
    SCOPED_TRACE(nLength);
    host_.expect_step([&] {
      const host::Handle member = open_member("VUPDATA");
      const int64_t nRecord = nLength > 1000 ? 5 : 60000;  // 56 bytes: 3.4 MB
      for (int64_t i = 0; i < nRecord; ++i) {
        ASSERT_EQ(host::xcwrite(member, record(i, nLength).data(), nLength), host::kUtilityOk);
      }
      ASSERT_EQ(host::xcpoint(member, host::kUtilityRewind), host::kUtilityOk);
      std::vector<char> aBuffer(static_cast<size_t>(nLength));
      for (int64_t i = 0; i < nRecord; ++i) {
        ASSERT_EQ(host::xcread(member, aBuffer.data(), nLength), host::kUtilityOk);
        ASSERT_EQ(aBuffer, record(i, nLength)) << "record " << i;
      }
      EXPECT_EQ(host::xcread(member, aBuffer.data(), nLength), host::kUtilityEnd);
      EXPECT_EQ(host::xcread(member, aBuffer.data(), nLength), host::kUtilityEnd);
    });
  }
}

TEST_P(UtilityMembers, TruncateEmptiesTheMemberAndTheRecordLengthMayChange) {
  host_.expect_step([&] {
    const host::Handle member = open_member("VUPSORT");
    for (int i = 0; i < 3; ++i) host::xcwrite(member, record(i, 16).data(), 16);
    ASSERT_EQ(host::xcpoint(member, host::kUtilityTruncate), host::kUtilityOk);
    for (int i = 0; i < 2; ++i) host::xcwrite(member, record(10 + i, 24).data(), 24);
    ASSERT_EQ(host::xcpoint(member, host::kUtilityRewind), host::kUtilityOk);
    std::vector<char> aBuffer(24);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(host::xcread(member, aBuffer.data(), 24), host::kUtilityOk);
      EXPECT_EQ(aBuffer, record(10 + i, 24));
    }
    EXPECT_EQ(host::xcread(member, aBuffer.data(), 24), host::kUtilityEnd);
    if (GetParam() == kInFile) {
      const fs::path file = fs::path(host_.session().work_folder()) / "vupsort.utility";
      EXPECT_EQ(fs::file_size(file), 48u);  // nothing of the 16-byte records is left
    }
  });
}

// Positions are byte positions: the fitter appends after its n-th record, the percentile rule
// reads the j-th value, the page store writes page k at k times the page size (past the end).
TEST_P(UtilityMembers, BytePositionsPlaceReadsAndWrites) {
  host_.expect_step([&] {
    const host::Handle member = open_member("VUPTEMP");
    for (int i = 0; i < 4; ++i) {
      const double value = i;
      host::xcwrite(member, &value, 8);
    }
    const double nine = 9;
    ASSERT_EQ(host::xcpoint(member, int64_t{2} * 8), host::kUtilityOk);
    host::xcwrite(member, &nine, 8);  // overwrites record 2
    ASSERT_EQ(host::xcpoint(member, int64_t{4} * 8), host::kUtilityOk);
    host::xcwrite(member, &nine, 8);  // appends record 4
    ASSERT_EQ(host::xcpoint(member, int64_t{7} * 8), host::kUtilityOk);
    host::xcwrite(member, &nine, 8);  // record 7, past the end: records 5 and 6 read as zeros

    ASSERT_EQ(host::xcpntd(member, int64_t{3} * 8), host::kUtilityOk);
    EXPECT_EQ(read_double(member), 3);
    EXPECT_EQ(read_double(member), 9);
    EXPECT_EQ(read_double(member), 0);
    ASSERT_EQ(host::xcpoint(member, host::kUtilityRewind), host::kUtilityOk);
    const double aWant[] = {0, 1, 9, 3, 9, 0, 0, 9};
    for (double want : aWant) EXPECT_EQ(read_double(member), want);
    double value;
    EXPECT_EQ(host::xcread(member, &value, 8), host::kUtilityEnd);
  });
}

TEST_P(UtilityMembers, PartOfARecordAtTheEndIsAFailure) {
  host_.expect_step([&] {
    const host::Handle member = open_member("VUPMISS");
    host::xcwrite(member, record(0, 12).data(), 12);
    host::xcpoint(member, host::kUtilityRewind);
    char aBuffer[8];
    EXPECT_EQ(host::xcread(member, aBuffer, 8), host::kUtilityOk);
    EXPECT_EQ(host::xcread(member, aBuffer, 8), host::kUtilityShortRecord);
    EXPECT_EQ(host::xcread(member, aBuffer, 4), host::kUtilityOk);  // position was kept
    EXPECT_EQ(host::xcread(member, aBuffer, 4), host::kUtilityEnd);
  });
  EXPECT_NE(host_.log().find("ERROR: Only part of a record of 8 bytes is left in the utility "
                             "member VUPMISS at byte 8."),
            std::string::npos)
      << host_.log();
}

// Member names come from the module; anything that is not a plain name is refused before the
// file system is touched.
TEST_P(UtilityMembers, RequestsThatAreNotPlainMemberNamesAreRefused) {
  struct Case {
    const char* zName;
    std::string zMember;
    int nLength;
    const char* zLibrary;
    const char* zType;
  };
  const Case kCases[] = {
      {"parentFolder", "../ETC", 6, "WORK", "UTILITY"},
      {"slash", "A/B", 3, "WORK", "UTILITY"},
      {"dot", "VUP.DATA", 8, "WORK", "UTILITY"},
      {"digitFirst", "1ABC", 4, "WORK", "UTILITY"},
      {"blankInside", "VUP DATA", 8, "WORK", "UTILITY"},
      {"allBlank", "", 8, "WORK", "UTILITY"},
      {"tooLong", "VUPDATA", 9, "WORK", "UTILITY"},
      {"negativeLength", "VUPDATA", -1, "WORK", "UTILITY"},
      {"nonAscii",
       "\xC3\x84"
       "B",
       3, "WORK", "UTILITY"},
      {"otherLibrary", "VUPDATA", 7, "MYLIB", "UTILITY"},
      {"otherType", "VUPDATA", 7, "WORK", "DATA"},
  };
  host_.expect_step([&] {
    const std::string zFolder = host_.session().work_folder();
    const int nBefore = count_files(zFolder);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      host::UtilityOpenRequest r = vutest::utility_open_request("X", c.zLibrary, c.zType);
      std::memset(r.aMemberName, ' ', sizeof r.aMemberName);
      std::memcpy(r.aMemberName, c.zMember.data(), c.zMember.size());
      r.nMemberName = static_cast<int16_t>(c.nLength);
      host::Handle handle = 77;
      EXPECT_EQ(host::xcopen(&handle, &r), host::kUtilityBadRequest);
      EXPECT_EQ(handle, 0u);
    }
    EXPECT_EQ(count_files(zFolder), nBefore);
  });
  EXPECT_NE(host_.log().find("ERROR: A utility-file request was refused: \"../ETC\" is not a "
                             "member name"),
            std::string::npos)
      << host_.log();
}

TEST_P(UtilityMembers, NamesIgnoreCaseAndAMemberOpenTwiceSharesItsRecords) {
  host_.expect_step([&] {
    const host::Handle first = open_member("vupmon1");
    const double aValue[] = {4.5, 1};
    host::xcwrite(first, aValue, 16);
    const host::Handle second = open_member("VUPMON1");
    EXPECT_NE(first, second);
    EXPECT_EQ(read_double(second), 4.5);  // its buffer now holds both records
    const double changed = 7.25;
    host::xcpoint(first, 8);
    host::xcwrite(first, &changed, 8);
    host::xcpoint(first, host::kUtilityRewind);  // flushes
    host::xcpntd(second, 8);                     // drops what it had read ahead
    EXPECT_EQ(read_double(second), 7.25);
    EXPECT_TRUE(fs::exists(fs::path(host_.session().work_folder()) / "vupmon1.utility"));
  });
}

TEST_P(UtilityMembers, ScratchMembersAreSeparateAndDeletedOnRequest) {
  host_.expect_step([&] {
    const std::string zFolder = host_.session().work_folder();
    const host::Handle a = open_member("");
    const host::Handle b = open_member("");
    EXPECT_NE(a, b);
    const double one = 1;
    const double two = 2;
    host::xcwrite(a, &one, 8);
    host::xcwrite(b, &two, 8);
    host::xcpoint(a, host::kUtilityRewind);
    host::xcpoint(b, host::kUtilityRewind);
    EXPECT_EQ(read_double(a), 1);
    EXPECT_EQ(read_double(b), 2);
    const int nOpen = count_files(zFolder);
    EXPECT_EQ(host::xcclose(a, host::kUtilityDelete), host::kUtilityOk);
    EXPECT_EQ(count_files(zFolder), nOpen - 1);
    double value;
    EXPECT_EQ(host::xcread(a, &value, 8), host::kUtilityBadHandle);  // closed
  });
}

// Arguments no service can act on are refused with a status and a logged reason, and leave the
// member as it was; a handle that was never opened is refused by every service.
TEST_P(UtilityMembers, ArgumentsOutOfRangeAndUnknownHandlesAreRefused) {
  host_.expect_step([&] {
    const host::Handle member = open_member("VUPTEMP");
    const double value = 7;
    ASSERT_EQ(host::xcwrite(member, &value, 8), host::kUtilityOk);
    double got = 0;
    char* pView = nullptr;
    int64_t nView = 0;
    const host::Handle kNever = ~host::Handle{0};
    struct Case {
      const char* zName;
      std::function<int()> call;
      int want;
    };
    const Case kCases[] = {
        {"pointNegative", [&] { return host::xcpoint(member, -1); }, host::kUtilityBadRequest},
        {"pointReadNegative", [&] { return host::xcpntd(member, -8); }, host::kUtilityBadRequest},
        {"readNegativeLength", [&] { return host::xcread(member, &got, -1); },
         host::kUtilityBadRequest},
        {"readIntoNothing", [&] { return host::xcread(member, nullptr, 8); },
         host::kUtilityBadRequest},
        {"writeNegativeLength", [&] { return host::xcwrite(member, &value, -8); },
         host::kUtilityBadRequest},
        {"writeFromNothing", [&] { return host::xcwrite(member, nullptr, 8); },
         host::kUtilityBadRequest},
        {"openWithoutSlot",
         [&] {
           const host::UtilityOpenRequest r = vutest::utility_open_request("VUPOUT");
           return host::xcopen(nullptr, &r);
         },
         host::kUtilityBadRequest},
        {"unknownPoint", [&] { return host::xcpoint(kNever, 0); }, host::kUtilityBadHandle},
        {"unknownPointRead", [&] { return host::xcpntd(kNever, 0); }, host::kUtilityBadHandle},
        {"unknownRead", [&] { return host::xcread(kNever, &got, 8); }, host::kUtilityBadHandle},
        {"unknownWrite", [&] { return host::xcwrite(kNever, &value, 8); }, host::kUtilityBadHandle},
        {"unknownClose", [&] { return host::xcclose(kNever, host::kUtilityKeep); },
         host::kUtilityBadHandle},
        {"viewNegative", [&] { return host::xcview(member, -1, &pView, &nView); },
         host::kUtilityBadRequest},
        {"viewWithoutSlots", [&] { return host::xcview(member, 0, nullptr, &nView); },
         host::kUtilityBadRequest},
        {"unknownView", [&] { return host::xcview(kNever, 0, &pView, &nView); },
         host::kUtilityBadHandle},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      const size_t nLog = host_.log().size();
      EXPECT_EQ(c.call(), c.want);
      EXPECT_NE(host_.log().find("ERROR", nLog), std::string::npos);
    }
    // The member still holds its one record.
    ASSERT_EQ(host::xcpoint(member, host::kUtilityRewind), host::kUtilityOk);
    EXPECT_EQ(read_double(member), 7);
    EXPECT_EQ(host::xcread(member, &got, 8), host::kUtilityEnd);
  });
}

// A member held in memory is read and rewritten in place, piece by piece: the pieces, taken in
// turn, hold the member's bytes, and a byte rewritten in place is what a read then gives. A member
// whose bytes are in its file has no view, and the end has none.
TEST_P(UtilityMembers, ViewsGiveTheBytesOfAMemberInMemoryInPlace) {
  host_.expect_step([&] {
    const host::Handle member = open_member("VUPTEMP");
    // 3.5 MiB of records of 24 bytes (past the budget that moves members part way): over the
    // first piece of 64 KiB and the pieces after it, with records that span two.
    constexpr int kLength = 24;
    constexpr int64_t kRecords = (int64_t{7} << 19) / kLength;
    for (int64_t i = 0; i < kRecords; ++i) {
      ASSERT_EQ(host::xcwrite(member, record(i, kLength).data(), kLength), host::kUtilityOk);
    }
    const int64_t nSize = kRecords * kLength;
    char* pView = nullptr;
    int64_t nView = 0;
    const int status = host::xcview(member, 0, &pView, &nView);
    if (GetParam() != kInMemory) {
      EXPECT_EQ(status, host::kUtilityOnFile);
      return;
    }
    ASSERT_EQ(status, host::kUtilityOk);
    std::vector<char> aAll;
    for (int64_t iAt = 0; iAt < nSize; iAt += nView) {
      ASSERT_EQ(host::xcview(member, iAt, &pView, &nView), host::kUtilityOk) << iAt;
      ASSERT_GT(nView, 0);
      aAll.insert(aAll.end(), pView, pView + nView);
    }
    ASSERT_EQ(static_cast<int64_t>(aAll.size()), nSize);
    for (int64_t i = 0; i < kRecords; ++i) {
      ASSERT_EQ(std::memcmp(aAll.data() + i * kLength, record(i, kLength).data(), kLength), 0) << i;
    }
    EXPECT_EQ(host::xcview(member, nSize, &pView, &nView), host::kUtilityEnd);
    // Byte 10 of record 3 rewritten in place.
    ASSERT_EQ(host::xcview(member, int64_t{3} * kLength + 10, &pView, &nView), host::kUtilityOk);
    *pView = 'Z';
    ASSERT_EQ(host::xcpoint(member, int64_t{3} * kLength), host::kUtilityOk);
    std::vector<char> want = record(3, kLength);
    want[10] = 'Z';
    std::vector<char> got(kLength);
    ASSERT_EQ(host::xcread(member, got.data(), kLength), host::kUtilityOk);
    EXPECT_EQ(got, want);
  });
}

// Two members held in memory exchange their bytes without a copy; where either is in its file
// neither changes. Each handle keeps its position.
TEST_P(UtilityMembers, SwapExchangesTheBytesOfTwoMembersInMemory) {
  host_.expect_step([&] {
    const host::Handle a = open_member("VUPTEMP");
    const host::Handle b = open_member("VUPOUT");
    for (int64_t i = 0; i < 3; ++i) host::xcwrite(a, record(i, 16).data(), 16);
    host::xcwrite(b, record(9, 16).data(), 16);
    ASSERT_EQ(host::xcpoint(a, host::kUtilityRewind), host::kUtilityOk);
    ASSERT_EQ(host::xcpoint(b, 16), host::kUtilityOk);
    const int status = host::xcswap(a, b);
    // Small members stay in memory within both budgets of 3 MiB and more.
    const bool bSwapped = GetParam() != kInFile;
    EXPECT_EQ(status, bSwapped ? host::kUtilityOk : host::kUtilityOnFile);
    const auto records_of = [&](host::Handle member) {
      std::vector<std::vector<char>> aRecord;
      std::vector<char> aOne(16);
      host::xcpoint(member, host::kUtilityRewind);
      while (host::xcread(member, aOne.data(), 16) == host::kUtilityOk) aRecord.push_back(aOne);
      return aRecord;
    };
    // Positions kept: a reads from its start, b past its first 16 bytes.
    std::vector<char> aOne(16);
    ASSERT_EQ(host::xcread(a, aOne.data(), 16), host::kUtilityOk);
    EXPECT_EQ(aOne, record(bSwapped ? 9 : 0, 16));
    EXPECT_EQ(host::xcread(b, aOne.data(), 16), bSwapped ? host::kUtilityOk : host::kUtilityEnd);
    const std::vector<std::vector<char>> aThree = {record(0, 16), record(1, 16), record(2, 16)};
    const std::vector<std::vector<char>> aNine = {record(9, 16)};
    EXPECT_EQ(records_of(a), bSwapped ? aNine : aThree);
    EXPECT_EQ(records_of(b), bSwapped ? aThree : aNine);
    EXPECT_EQ(host::xcswap(a, ~host::Handle{0}), host::kUtilityBadHandle);
  });
}

// Handles belong to the step that opened them: what it leaves open is closed when it ends, and
// the files go unless the session keeps its work folder.
TEST(UtilityMembersOfSteps, TheStepEndClosesItsMembersAndRemovesTheirFiles) {
  for (bool bKeep : {false, true}) {
    SCOPED_TRACE(bKeep ? "--work given" : "private work folder");
    TempFolder folder;
    rt::SessionSettings settings;
    if (bKeep) settings.zWorkFolder = folder.path();
    vutest::HostFixture host(settings);
    host::Handle member = 0;
    std::string zFile;
    host.expect_step([&] {
      member = open_member("VUPOUT");
      zFile = (fs::path(host.session().work_folder()) / "vupout.utility").string();
      for (int i = 0; i < 10; ++i) host::xcwrite(member, record(i, 40).data(), 40);
      host::Handle closed = open_member("VUPSOUT");
      host::xcclose(closed, host::kUtilityKeep);
    });
    EXPECT_EQ(fs::exists(zFile), bKeep);
    if (bKeep) {
      EXPECT_EQ(fs::file_size(zFile), 400u);  // flushed when the step closed it
    }
    EXPECT_EQ(fs::exists(fs::path(zFile).parent_path() / "vupsout.utility"), bKeep);
    host.expect_step([&] {
      char aBuffer[40];
      EXPECT_EQ(host::xcread(member, aBuffer, 40), host::kUtilityBadHandle);
    });
    EXPECT_NE(host.log().find("ERROR: The utility-file service xcread was given handle"),
              std::string::npos);
  }
}

// A full disk: the member's file is the system's always-full device. The system's refusal is a
// host resource failure that ends the step with exit code 1012; it once came back as a status
// that the module took for a fault of the data (return code 112). The refusal comes at a flush of
// a member in its file, or when a member held in memory outgrows the budget and moves there.
TEST(UtilityMembersOfSteps, AWriteTheFileSystemRefusesEndsTheStep) {
  for (const char* zBudget : {kInFile, "64K"}) {
    SCOPED_TRACE(zBudget);
    TempFolder folder;
    fs::create_symlink("/dev/full", fs::path(folder.path()) / "vupfull.utility");
    rt::SessionSettings settings;
    settings.zWorkFolder = folder.path();
    vutest::HostFixture host(settings);
    host.session().set_option("SORTSIZE", zBudget);
    const std::optional<int> exitCode = host.in_step([&] {
      const host::Handle member = open_member("VUPFULL");
      for (int i = 0; i < 2000; ++i) host::xcwrite(member, record(i, 40).data(), 40);
      host::xcpoint(member, host::kUtilityRewind);
      ADD_FAILURE() << "the step went on after the disk refused a write";
    });
    EXPECT_EQ(exitCode, 1012);
    EXPECT_NE(host.log().find("ERROR: Writing or positioning the utility member VUPFULL failed: "
                              "write: No space left on device"),
              std::string::npos)
        << host.log();
  }
}

// Members share the budget: one that outgrows what is left moves to its file (with the handles
// that share it) and gives its memory back, so that another member can then be held in memory.
TEST(UtilityMembersOfSteps, AMemberThatOutgrowsTheBudgetMovesToItsFileWithItsOtherHandles) {
  TempFolder folder;
  rt::SessionSettings settings;
  settings.zWorkFolder = folder.path();
  vutest::HostFixture host(settings);
  host.session().set_option("SORTSIZE", kMovedPartWay);
  host.expect_step([&] {
    const host::Handle first = open_member("VUPDATA");
    const host::Handle second = open_member("VUPDATA");
    const host::Handle other = open_member("VUPMISS");
    const fs::path file = fs::path(folder.path()) / "vupdata.utility";
    constexpr int kRecords = 80000;  // 3,200,000 bytes: past the budget
    constexpr int kOther = 50000;    // 2,000,000 bytes: within it
    for (int i = 0; i < kRecords / 2; ++i) host::xcwrite(first, record(i, 40).data(), 40);
    EXPECT_EQ(fs::file_size(file), 0u);  // still in memory
    for (int i = 0; i < 500; ++i) host::xcwrite(other, record(i, 40).data(), 40);
    for (int i = kRecords / 2; i < kRecords; ++i) host::xcwrite(first, record(i, 40).data(), 40);
    host::xcpoint(first, host::kUtilityRewind);
    EXPECT_EQ(fs::file_size(file), uint64_t{40} * kRecords);  // moved, then flushed
    std::vector<char> aBuffer(40);
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_EQ(host::xcread(second, aBuffer.data(), 40), host::kUtilityOk) << i;
      ASSERT_EQ(aBuffer, record(i, 40)) << "record " << i;
    }
    EXPECT_EQ(host::xcread(second, aBuffer.data(), 40), host::kUtilityEnd);
    // The memory VUPDATA gave back holds VUPMISS as it grows past its first chunks.
    for (int i = 500; i < kOther; ++i) host::xcwrite(other, record(i, 40).data(), 40);
    EXPECT_EQ(fs::file_size(fs::path(folder.path()) / "vupmiss.utility"), 0u);
    host::xcpoint(other, host::kUtilityRewind);
    for (int i = 0; i < kOther; ++i) {
      ASSERT_EQ(host::xcread(other, aBuffer.data(), 40), host::kUtilityOk) << i;
      ASSERT_EQ(aBuffer, record(i, 40)) << "record " << i;
    }
  });
}

// Members share the step's memory account with its other holders (the module's held records,
// the DATA= rows ...): with 2 MiB of a 3 MiB SORTSIZE reserved elsewhere, a member of 1.5 MiB
// moves to its file; once that reservation is given back, the next member is held in memory.
TEST(UtilityMembersOfSteps, MembersShareTheStepsMemoryAccountWithItsOtherHolders) {
  TempFolder folder;
  rt::SessionSettings settings;
  settings.zWorkFolder = folder.path();
  vutest::HostFixture host(settings);
  host.session().set_option("SORTSIZE", "3M");
  host.expect_step([&] {
    auto pHeld = std::make_unique<host::MemoryReservation>();
    ASSERT_TRUE(pHeld->reserve(int64_t{2} << 20));
    const host::Handle first = open_member("VUPDATA");
    constexpr int kRecords = 40000;  // 1,600,000 bytes
    for (int i = 0; i < kRecords; ++i) host::xcwrite(first, record(i, 40).data(), 40);
    char* p = nullptr;
    int64_t n = 0;
    EXPECT_EQ(host::xcview(first, 0, &p, &n), host::kUtilityOnFile);
    pHeld.reset();
    const host::Handle second = open_member("VUPMISS");
    for (int i = 0; i < kRecords; ++i) host::xcwrite(second, record(i, 40).data(), 40);
    EXPECT_EQ(host::xcview(second, 0, &p, &n), host::kUtilityOk);
    EXPECT_EQ(fs::file_size(fs::path(folder.path()) / "vupmiss.utility"), 0u);
  });
}

// Threads of one step (a BY group's work each) open members of their own, named and scratch, write
// records that tell the thread, the member and the record apart, read them back and close them,
// while the step's thread opens and closes members of its own: every thread reads its own
// records. Each thread moves from one member to the other record by record, so that a lookup
// handed another thread's member, or one closed since, reads wrong bytes. As in a run, the step's
// thread opens the first member (which makes the registry and the work folder) before the others
// start.
TEST_P(UtilityMembers, ThreadsOpenUseAndCloseMembersOfTheirOwnAtOnce) {
  host_.expect_step([&] {
    const host::Handle first = open_member("VUPSORT");
    constexpr int kThreads = 4;
    constexpr int kRounds = 6;
    constexpr int kRecords = 300;
    std::vector<int> aWrong(kThreads + 1, 0);
    auto work = [&](int t) {
      for (int round = 0; round < kRounds; ++round) {
        const host::Handle aMember[2] = {open_member("G" + std::to_string(t)), open_member("")};
        for (int64_t i = 0; i < kRecords; ++i) {
          for (int k = 0; k < 2; ++k) {
            host::xcwrite(aMember[k], record(i * 16 + int64_t{t} * 2 + k, 24).data(), 24);
          }
        }
        for (const host::Handle member : aMember) host::xcpoint(member, host::kUtilityRewind);
        for (int64_t i = 0; i < kRecords; ++i) {
          for (int k = 0; k < 2; ++k) {
            char aBuffer[24];
            if (host::xcread(aMember[k], aBuffer, 24) != host::kUtilityOk ||
                std::memcmp(aBuffer, record(i * 16 + int64_t{t} * 2 + k, 24).data(), 24) != 0) {
              ++aWrong[static_cast<size_t>(t)];
            }
          }
        }
        host::xcclose(aMember[0], round % 2 == 0 ? host::kUtilityDelete : host::kUtilityKeep);
        host::xcclose(aMember[1], host::kUtilityDelete);
      }
    };
    std::vector<std::thread> aThread;
    aThread.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) aThread.emplace_back(work, t);
    work(kThreads);  // the step's thread
    for (std::thread& thread : aThread) thread.join();
    EXPECT_EQ(aWrong, std::vector<int>(kThreads + 1, 0));
    EXPECT_EQ(host::xcclose(first, host::kUtilityDelete), host::kUtilityOk);
  });
}

// Threads in namespaces of their own (a BY group's work each) open members by the names the
// step's thread uses, at once: each reads back its own records, never those of the step's member
// of that name or of the other thread's, with its bytes in memory, moving to its file or there
// from the start. The step's member, opened before and written after the threads end their
// namespaces, keeps its bytes and its file name.
TEST_P(UtilityMembers, ThreadsInNamespacesOfTheirOwnKeepTheirOwnBytesUnderOneName) {
  host_.expect_step([&] {
    const host::Handle stepMember = open_member("VUPSORT");
    host::xcwrite(stepMember, record(-1, 24).data(), 24);
    constexpr int kThreads = 2;
    constexpr int kRecords = 2000;
    std::vector<int> aWrong(kThreads, 0);
    auto work = [&](int t) {
      EXPECT_EQ(host::xmspace(t + 1), host::kUtilityOk);
      // Two handles on one name in one namespace still share their member.
      const host::Handle aMember[2] = {open_member("VUPSORT"), open_member("vupsort")};
      for (int64_t i = 0; i < kRecords; ++i) {
        host::xcwrite(aMember[0], record(i * 4 + t, 24).data(), 24);
      }
      host::xcpoint(aMember[0], host::kUtilityRewind);
      for (int64_t i = 0; i < kRecords; ++i) {
        char aBuffer[24];
        if (host::xcread(aMember[1], aBuffer, 24) != host::kUtilityOk ||
            std::memcmp(aBuffer, record(i * 4 + t, 24).data(), 24) != 0) {
          ++aWrong[static_cast<size_t>(t)];
        }
      }
      char aBuffer[24];
      EXPECT_EQ(host::xcread(aMember[1], aBuffer, 24), host::kUtilityEnd);
      EXPECT_EQ(host::xmspace(0), host::kUtilityOk);
    };
    std::vector<std::thread> aThread;
    aThread.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) aThread.emplace_back(work, t);
    for (std::thread& thread : aThread) thread.join();
    EXPECT_EQ(aWrong, std::vector<int>(kThreads, 0));
    host::xcwrite(stepMember, record(-2, 24).data(), 24);
    host::xcpoint(stepMember, host::kUtilityRewind);
    for (int64_t i : {-1, -2}) {
      char aBuffer[24];
      ASSERT_EQ(host::xcread(stepMember, aBuffer, 24), host::kUtilityOk);
      EXPECT_EQ(std::memcmp(aBuffer, record(i, 24).data(), 24), 0) << i;
    }
    char aBuffer[24];
    EXPECT_EQ(host::xcread(stepMember, aBuffer, 24), host::kUtilityEnd);
    const fs::path folder = host_.session().work_folder();
    EXPECT_EQ(member_files(folder.string()), std::vector<std::string>{"vupsort.utility"});
  });
}

// Ending a namespace closes what it left open (named and scratch members) and removes their
// files and those of its members closed before, even in a kept work folder, so that a group
// voided mid-way leaves nothing behind; the step's members stay open and kept. A negative
// namespace, or another one on a thread in a namespace, is refused and changes nothing.
TEST(UtilityMembersOfSteps, TheEndOfANamespaceRemovesItsMembers) {
  TempFolder folder;
  rt::SessionSettings settings;
  settings.zWorkFolder = folder.path();
  settings.bKeepWork = true;
  vutest::HostFixture host(settings);
  host.expect_step([&] {
    const host::Handle stepMember = open_member("VUPDATA");
    host::xcwrite(stepMember, record(0, 40).data(), 40);
    ASSERT_EQ(host::xmspace(3), host::kUtilityOk);
    EXPECT_EQ(host::xmspace(-1), host::kUtilityBadRequest);
    EXPECT_EQ(host::xmspace(4), host::kUtilityBadRequest);
    EXPECT_EQ(host::xmspace(3), host::kUtilityOk);  // already there
    const host::Handle aLeft[] = {open_member("VUPDATA"), open_member("")};
    host::xcclose(open_member("VUPSOUT"), host::kUtilityKeep);
    for (const host::Handle member : aLeft) {
      for (int i = 0; i < 100; ++i) host::xcwrite(member, record(i, 40).data(), 40);
    }
    EXPECT_EQ(member_files(folder.path()).size(), 4u);
    ASSERT_EQ(host::xmspace(0), host::kUtilityOk);
    for (const host::Handle member : aLeft) {
      char aBuffer[40];
      EXPECT_EQ(host::xcread(member, aBuffer, 40), host::kUtilityBadHandle);
    }
    EXPECT_EQ(member_files(folder.path()), std::vector<std::string>{"vupdata.utility"});
    EXPECT_EQ(host::xcpoint(stepMember, host::kUtilityRewind), host::kUtilityOk);
    char aBuffer[40];
    EXPECT_EQ(host::xcread(stepMember, aBuffer, 40), host::kUtilityOk);
    EXPECT_EQ(std::memcmp(aBuffer, record(0, 40).data(), 40), 0);
  });
  EXPECT_NE(host.log().find("xmspace 4 on a thread in namespace 3"), std::string::npos)
      << host.log();
  EXPECT_EQ(fs::file_size(fs::path(folder.path()) / "vupdata.utility"), 40u);
  EXPECT_EQ(member_files(folder.path()), std::vector<std::string>{"vupdata.utility"});
}

TEST(UtilityMemberNames, PlainNamesAreUpperCasedAndOthersRefused) {
  EXPECT_EQ(rt::utility::member_name("vupdata "), "VUPDATA");
  EXPECT_EQ(rt::utility::member_name("_X1"), "_X1");
  EXPECT_EQ(rt::utility::member_name("ABCDEFGH"), "ABCDEFGH");
  EXPECT_FALSE(rt::utility::member_name("ABCDEFGHI"));
  EXPECT_FALSE(rt::utility::member_name(" A"));
  EXPECT_FALSE(rt::utility::member_name(std::string_view("A\0B", 3)));
  EXPECT_EQ(rt::utility::member_file_name("VUPDATA"), "vupdata.utility");
  EXPECT_EQ(rt::utility::member_file_name("VUPDATA", 12), "vupdata-n12.utility");
}

}  // namespace
