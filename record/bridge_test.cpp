// Tests of record/bridge.h (Thin bridge from the module to host services every subsystem uses: pool
// thunks, numbered messages and their captures, member spaces): Bridge.
#include "record/bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/message_names.h"
#include "host/services.h"
#include "host/utility.h"
#include "runtime/base/memory_limit.h"
#include "runtime/session.h"
#include "runtime/utility/test_support_open_request.h"
#include "tests/support/host_fixture.h"

namespace {

// A pool double that records what its two entries receive.
struct RecordingPool {
  host::MemoryPool object;
  std::vector<std::string> aCall;
  alignas(16) char aBlock[64];
};

RecordingPool* owner(host::MemoryPool* pPool) {
  return reinterpret_cast<RecordingPool*>(pPool);
}

void* recording_allocate(host::MemoryPool* pPool, int64_t nBytes, uint64_t flags) {
  owner(pPool)->aCall.push_back("allocate " + std::to_string(nBytes) + " " + std::to_string(flags));
  return nBytes > 64 ? nullptr : owner(pPool)->aBlock;
}

void recording_release(host::MemoryPool* pPool, void* p, int64_t nSize, uint64_t flags) {
  const bool bOwn = p == owner(pPool)->aBlock;
  owner(pPool)->aCall.push_back("release " + std::string(bOwn ? "own " : "other ") +
                                std::to_string(nSize) + " " + std::to_string(flags));
}

// The thunks hand their arguments to the pool's entries unchanged, flags wider than 32 bits
// included, and pass a refusal on as null.
TEST(Bridge, PoolThunksCallThePoolEntries) {
  RecordingPool pool{{&recording_allocate, &recording_release}, {}, {}};
  const uint64_t kWideFlags = (uint64_t{1} << 40) | 0x3006;
  EXPECT_EQ(record::vmalcp_handler(&pool.object, 16, 0x2), pool.aBlock);
  EXPECT_EQ(record::vmalloc_handler(&pool.object, 32, kWideFlags), pool.aBlock);
  EXPECT_EQ(record::vmalcp_handler(&pool.object, 65, 0), nullptr);
  record::vmfree_handler(&pool.object, pool.aBlock, -1, 4);
  record::vmfree_handler(&pool.object, nullptr, 24, 4);
  const std::vector<std::string> kWant = {
      "allocate 16 2", "allocate 32 " + std::to_string(kWideFlags), "allocate 65 0",
      "release own -1 4", "release other 24 4"};
  EXPECT_EQ(pool.aCall, kWant);
}

TEST(Bridge, MessagesAndExitReachTheHost) {
  vutest::HostFixture host;
  bool bAfterExit = false;
  const auto exitCode = host.in_step([&] {
    record::log_message(msg::command::kSet, msg::command::kMessage,
                        {host::MsgArg::text("from the bridge")});
    record::exit_run(host::ExitCode::kInvalidValue);
    bAfterExit = true;
  });
  EXPECT_EQ(exitCode, 3000);
  EXPECT_FALSE(bAfterExit) << "this host does not return from its exit service";
  EXPECT_NE(host.log().find("NOTE: from the bridge"), std::string::npos) << host.log();
}

// A thread's captured messages reach the log only when written, in their order, with copies of
// their texts (the caller's buffers change after the call); a warn-once mark goes with the next
// captured message alone, and means nothing without a capture.
TEST(Bridge, CapturedMessagesWaitForTheirCommit) {
  vutest::HostFixture host;
  record::MessageCapture capture;
  std::string logBefore;
  const auto exitCode = host.in_step([&] {
    record::once_message(1, 9);  // no capture: nothing kept
    record::capture_messages(&capture);
    char aText[] = "first";
    char aName[] = "nameXYZ";
    record::log_message(msg::command::kSet, msg::command::kMessage, {host::MsgArg::text(aText)});
    record::once_message(0, 3);
    record::log_message(msg::command::kSet, msg::command::kMessage, {host::MsgArg::name(aName, 4)});
    record::log_message(msg::command::kSet, msg::command::kMessage, {host::MsgArg::text("third")});
    aText[0] = 'X';
    aName[0] = 'X';
    record::capture_messages(nullptr);
    logBefore = host.log();
    for (const record::CapturedMessage& message : capture.aMessage) record::write_message(message);
  });
  EXPECT_FALSE(exitCode.has_value());
  EXPECT_EQ(logBefore.find("first"), std::string::npos) << logBefore;
  ASSERT_EQ(capture.aMessage.size(), 3U);
  const int aOnceKind[] = {-1, 0, -1};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(capture.aMessage[i].onceKind, aOnceKind[i]) << i;
  EXPECT_EQ(capture.aMessage[1].onceIndex, 3);
  const std::string log = host.log();
  const size_t iFirst = log.find("NOTE: first");
  const size_t iName = log.find("NOTE: name\n");
  const size_t iThird = log.find("NOTE: third");
  ASSERT_NE(iFirst, std::string::npos) << log;
  ASSERT_NE(iName, std::string::npos) << log;
  ASSERT_NE(iThird, std::string::npos) << log;
  EXPECT_LT(iFirst, iName);
  EXPECT_LT(iName, iThird);
}

// One group's messages, from the module and from the host: a note of the module's, a service's
// refusal (an ERROR the host writes), a host debug line, a warning of the module's.
void group_messages() {
  record::log_message(msg::command::kSet, msg::command::kMessage, {host::MsgArg::text("first")});
  char aBuffer[8];
  host::xcread(~host::Handle{0}, aBuffer, 8);
  host::xebug("from the host");
  record::log_message(msg::command::kSet, msg::command::kOutputDeliveryHostStatus,
                      {host::MsgArg::text("last")});
}

// A thread that captures its messages with the host's lines keeps the lines the host writes on
// it in their place, so that the commit on the step's thread writes the log of one thread, byte
// for byte, and counts its errors then; the capture says how many host lines it kept. Once the
// capture ends, the thread's host lines go to the log again. A capture that does not keep host
// lines leaves them to the log at once, as before.
// A host service that keeps something in the thread's output hold (a device graph's catalog
// entry) marks its place through the thread's log sink: in a capture that marks output the mark
// stands among the messages as the module's own marks do, counted as no host line; a capture that
// does not mark output drops it; a thread without a capture has no sink to tell.
TEST(Bridge, HostOutputMarksStandAmongTheCapturedMessages) {
  vutest::HostFixture host;
  for (bool bMarks : {true, false}) {
    SCOPED_TRACE(bMarks ? "marks output" : "no marks");
    record::MessageCapture capture;
    capture.bHostLines = true;
    capture.bOutputMarks = bMarks;
    bool bTold = false;
    std::thread worker([&] {
      record::capture_messages(&capture);
      record::log_message(msg::impute::kSet, msg::impute::kPlotCouldNotDrawnImputations);
      bTold = rt::Session::mark_thread_output();
      record::log_message(msg::impute::kSet, msg::impute::kPlotCouldNotDrawnImputations);
      record::capture_messages(nullptr);
    });
    worker.join();
    EXPECT_TRUE(bTold);
    EXPECT_EQ(capture.nHostLines, 0);
    ASSERT_EQ(capture.aMessage.size(), bMarks ? 3u : 2u);
    EXPECT_EQ(capture.aMessage[1].bOutputMark, bMarks);
    EXPECT_FALSE(capture.aMessage[1].bHostLine);
  }
  EXPECT_FALSE(rt::Session::mark_thread_output());
}

TEST(Bridge, HostLinesOfACapturingThreadAreCommittedInTheirPlace) {
  vutest::HostFixture one;
  ASSERT_TRUE(one.expect_step(group_messages));
  const std::string zOneThread = one.log();
  ASSERT_NE(zOneThread.find("ERROR: The utility-file service xcread"), std::string::npos)
      << zOneThread;
  ASSERT_NE(zOneThread.find("DEBUG: from the host"), std::string::npos) << zOneThread;

  for (bool bHostLines : {true, false}) {
    SCOPED_TRACE(bHostLines ? "host lines kept" : "host lines to the log");
    vutest::HostFixture host;
    record::MessageCapture capture;
    capture.bHostLines = bHostLines;
    std::string zBefore;
    int nErrorsBefore = -1;
    ASSERT_TRUE(host.expect_step([&] {
      std::thread worker([&] {
        record::capture_messages(&capture);
        group_messages();
        record::capture_messages(nullptr);
        host::xebug("after the capture");
      });
      worker.join();
      zBefore = host.log();
      nErrorsBefore = host.session().error_count();
      for (const record::CapturedMessage& message : capture.aMessage) {
        record::write_message(message);
      }
    }));
    EXPECT_EQ(zBefore.find("first"), std::string::npos) << zBefore;
    EXPECT_NE(zBefore.find("DEBUG: after the capture"), std::string::npos) << zBefore;
    if (bHostLines) {
      EXPECT_EQ(capture.nHostLines, 2);
      ASSERT_EQ(capture.aMessage.size(), 4u);
      EXPECT_EQ(capture.aMessage[1].hostKind, host::LogLineKind::kError);
      EXPECT_EQ(capture.aMessage[2].hostKind, host::LogLineKind::kNote);
      EXPECT_EQ(nErrorsBefore, 0);
      EXPECT_EQ(host.log(), "DEBUG: after the capture\n" + zOneThread);
      EXPECT_EQ(host.session().error_count(), one.session().error_count());
    } else {
      EXPECT_EQ(capture.nHostLines, 0);
      EXPECT_EQ(capture.aMessage.size(), 2u);
      EXPECT_NE(zBefore.find("DEBUG: from the host"), std::string::npos) << zBefore;
      EXPECT_NE(host.log(), "DEBUG: after the capture\n" + zOneThread);
    }
  }
}

// A member space gives the thread members of its own under the names the step uses, and its
// end closes them and removes their files; the step's member of the name keeps its bytes.
TEST(Bridge, AMemberSpaceKeepsItsMembersApartAndRemovesThemAtItsEnd) {
  vutest::HostFixture host;
  ASSERT_TRUE(host.expect_step([&] {
    const host::UtilityOpenRequest request = vutest::utility_open_request("VUPSORT");
    host::Handle stepMember = 0;
    ASSERT_EQ(host::xcopen(&stepMember, &request), host::kUtilityOk);
    const double kStep = 1.5;
    host::xcwrite(stepMember, &kStep, 8);
    host::Handle spaceMember = 0;
    {
      const record::MemberSpace space(7);
      EXPECT_EQ(space.status(), host::kUtilityOk);
      ASSERT_EQ(host::xcopen(&spaceMember, &request), host::kUtilityOk);
      const double kSpace = 2.5;
      host::xcwrite(spaceMember, &kSpace, 8);
      host::xcpoint(spaceMember, host::kUtilityRewind);
      double value = 0;
      EXPECT_EQ(host::xcread(spaceMember, &value, 8), host::kUtilityOk);
      EXPECT_EQ(value, kSpace);
      EXPECT_EQ(host::xcread(spaceMember, &value, 8), host::kUtilityEnd);
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(host.session().work_folder()) /
                                          "vupsort-n7.utility"));
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(host.session().work_folder()) /
                                         "vupsort-n7.utility"));
    double value = 0;
    EXPECT_EQ(host::xcread(spaceMember, &value, 8), host::kUtilityBadHandle);
    host::xcpoint(stepMember, host::kUtilityRewind);
    EXPECT_EQ(host::xcread(stepMember, &value, 8), host::kUtilityOk);
    EXPECT_EQ(value, kStep);
  }));
}

// Memory that cannot be had ends the run one way: message 39/2 naming what and the bytes, exit
// code 1016; a size is checked against what the host can give before it is asked for (here a
// ceiling lowered to 1 MB), and sizes whose product or sum overflows count as the largest.
TEST(Bridge, MemoryThatCannotBeHadEndsTheRun) {
  vutest::HostFixture host;
  bool bAvailable = false;
  EXPECT_EQ(host.in_step([&] {
    rt::set_memory_ceiling(int64_t{1} << 20);
    bAvailable = record::memory_available("the small array", int64_t{1} << 20);
    record::memory_available("the design rows of the model of y", int64_t{3} << 20);
  }),
            1016);
  rt::set_memory_ceiling(0);
  EXPECT_TRUE(bAvailable);
  EXPECT_NE(host.log().find("ERROR: Out of memory for the design rows of the model of y: the "
                            "system cannot give 3,145,728 bytes (3.0 MB)."),
            std::string::npos)
      << host.log();
  EXPECT_EQ(host.log().find("the small array"), std::string::npos) << host.log();

  EXPECT_EQ(record::size_product(int64_t{1} << 40, 8), int64_t{8} << 40);
  EXPECT_EQ(record::size_product(int64_t{1} << 40, int64_t{1} << 30), INT64_MAX);
  EXPECT_EQ(record::size_product(-3, 8), 0);
  EXPECT_EQ(record::size_sum(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(record::size_sum(2, 3), 5);
}

}  // namespace
