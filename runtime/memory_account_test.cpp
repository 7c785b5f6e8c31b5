// The step's memory account: reservations within SORTSIZE, refused beyond it, given back; the
// same account through the module's services xmresv/xmrels and host::MemoryReservation.

#include "runtime/memory_account.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/memory_account.h"
#include "runtime/session.h"
#include "tests/support/host_fixture.h"

namespace {

TEST(MemoryAccount, ReservesWithinTheTotalAndTakesBackWhatIsGivenBack) {
  rt::MemoryAccount account;
  account.open(1000);
  account.open(5000);  // only the first opening counts
  EXPECT_EQ(account.total(), 1000);
  EXPECT_TRUE(account.reserve(600));
  EXPECT_FALSE(account.reserve(401)) << "past the total: nothing taken";
  EXPECT_EQ(account.left(), 400);
  EXPECT_TRUE(account.reserve(400));
  EXPECT_TRUE(account.reserve(0));
  EXPECT_FALSE(account.reserve(1));
  account.give_back(600);
  EXPECT_EQ(account.left(), 600);
}

TEST(MemoryAccount, ReservationsGiveTheirBytesBackWhenTheyEnd) {
  rt::MemoryAccount account;
  account.open(100);
  {
    rt::MemoryReservation a(&account);
    EXPECT_TRUE(a.grow(30));
    EXPECT_TRUE(a.grow(30));
    rt::MemoryReservation b(&account);
    EXPECT_FALSE(b.grow(41)) << "only 40 left";
    EXPECT_EQ(b.bytes(), 0);
    EXPECT_TRUE(a.resize(20));
    EXPECT_EQ(account.left(), 80);
    EXPECT_TRUE(b.grow(80));
    EXPECT_FALSE(a.resize(21)) << "growing past what is left";
    EXPECT_EQ(a.bytes(), 20);
    rt::MemoryReservation c = std::move(b);
    EXPECT_EQ(b.bytes(), 0);  // NOLINT(bugprone-use-after-move): the move empties it
    EXPECT_EQ(c.bytes(), 80);
  }
  EXPECT_EQ(account.left(), 100);
  rt::MemoryReservation none;
  EXPECT_FALSE(none.grow(1)) << "no account";
}

TEST(MemoryAccount, ThreadsNeverTakeMoreThanTheTotal) {
  rt::MemoryAccount account;
  account.open(1000);
  std::vector<std::thread> aThread;
  std::vector<int> aTaken(8, 0);
  for (size_t t = 0; t < aTaken.size(); ++t) {
    aThread.emplace_back([&account, &aTaken, t] {
      for (int i = 0; i < 1000; ++i) {
        if (account.reserve(1)) ++aTaken[t];
      }
    });
  }
  for (std::thread& thread : aThread) thread.join();
  int nTaken = 0;
  for (const int n : aTaken) nTaken += n;
  EXPECT_EQ(nTaken, 1000);
  EXPECT_EQ(account.left(), 0);
}

TEST(MemoryAccount, TheStepsAccountHoldsSortsizeAndServesTheModule) {
  struct Case {
    const char* zName;
    const char* zSortsize;  // null: not set
    int64_t nTotal;
  };
  const Case kCases[] = {{"set", "2K", 2048},
                         {"unset", nullptr, int64_t{256} << 20},
                         {"notASize", "lots", int64_t{256} << 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    if (c.zSortsize != nullptr) host.session().set_option("SORTSIZE", c.zSortsize);
    EXPECT_EQ(rt::step_memory(), nullptr) << "no step runs";
    host.in_step([&] {
      rt::MemoryAccount* pAccount = rt::step_memory();
      ASSERT_NE(pAccount, nullptr);
      EXPECT_EQ(pAccount->total(), c.nTotal);
      {
        host::MemoryReservation held;
        EXPECT_TRUE(held.reserve(1000));
        EXPECT_EQ(pAccount->left(), c.nTotal - 1000);
        EXPECT_FALSE(held.reserve(c.nTotal)) << "past what is left";
        EXPECT_EQ(held.bytes(), 1000);
        EXPECT_FALSE(held.reserve(-1));
        host::MemoryReservation moved = std::move(held);
        EXPECT_EQ(moved.bytes(), 1000);
      }
      EXPECT_EQ(pAccount->left(), c.nTotal);
    });
  }
}

TEST(MemoryAccount, EachStepHasAFreshAccount) {
  vutest::HostFixture host;
  host.session().set_option("SORTSIZE", "1K");
  host.in_step([] { EXPECT_TRUE(rt::step_memory()->reserve(1000)); });
  host.session().set_option("SORTSIZE", "3K");
  host.in_step([] {
    EXPECT_EQ(rt::step_memory()->total(), 3072);
    EXPECT_EQ(rt::step_memory()->left(), 3072) << "nothing left over from the step before";
  });
}

}  // namespace
