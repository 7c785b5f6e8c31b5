// The step's memory account: reservations within SORTSIZE, refused beyond it, given back; the
// same account through the module's services xmresv/xmrels and host::MemoryReservation.

#include "runtime/memory_account.h"
#include "runtime/step.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/memory_account.h"
#include "runtime/base/memory_limit.h"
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
  EXPECT_TRUE(none.grow(int64_t{1} << 40)) << "no account: nothing counted";
  EXPECT_EQ(none.bytes(), 0);
}

TEST(MemoryAccount, TakesWhatIsLeftUpToAMost) {
  rt::MemoryAccount account;
  account.open(100);
  EXPECT_EQ(account.reserve_up_to(30, 10), 30);
  EXPECT_EQ(account.reserve_up_to(100, 10), 70) << "what is left";
  account.give_back(5);
  EXPECT_EQ(account.reserve_up_to(100, 10), 0) << "less than the least";
  EXPECT_EQ(account.left(), 5);
  rt::MemoryReservation r(&account);
  EXPECT_EQ(r.grow_up_to(50, 1), 5);
  EXPECT_EQ(r.bytes(), 5);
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

// The stores of large blocks an account is given keep blocks for reuse only within its room: each
// is told the room whenever a holder asks (what is left with the bytes just granted, or what is
// left when refused); a store given twice is told once.
std::vector<size_t> gKeep;
void note_keep(size_t nKeep) {
  gKeep.push_back(nKeep);
}

TEST(MemoryAccount, TellsItsStoresTheRoomItHasLeft) {
  rt::MemoryAccount account;
  account.open(1000);
  account.add_store(&note_keep);
  account.add_store(&note_keep);
  gKeep.clear();
  EXPECT_TRUE(account.reserve(300));
  EXPECT_FALSE(account.reserve(800));
  EXPECT_EQ(account.reserve_up_to(900, 100), 700);
  EXPECT_EQ(gKeep, (std::vector<size_t>{1000, 700, 700}));
}

// A refusal by the system inside the budget (noted as the large store or operator new note it)
// sends every holder after it down its streamed path: nothing more is granted, what is given back
// goes to the step's working storage, and the stores keep none of it. A refusal noted before the
// account opened changes nothing.
TEST(MemoryAccount, GrantsNothingOnceTheSystemRefusedMemory) {
  struct Case {
    const char* zName;
    bool bSystem;  // note_system_refusal, else note_refusal
  };
  for (const Case& c : {Case{"large store", false}, Case{"operator new", true}}) {
    SCOPED_TRACE(c.zName);
    rt::note_refusal("a block before the step", 10);
    rt::MemoryAccount account;
    account.open(1000);
    account.add_store(&note_keep);
    rt::MemoryReservation held(&account);
    ASSERT_TRUE(held.grow(300));
    if (c.bSystem) {
      rt::note_system_refusal(64);
    } else {
      rt::note_refusal("a block of the runtime's large storage", 64);
    }
    (void)rt::take_refusal();
    gKeep.clear();
    EXPECT_FALSE(account.reserve(100));
    EXPECT_EQ(account.reserve_up_to(500, 1), 0);
    EXPECT_FALSE(held.grow(1));
    EXPECT_EQ(held.bytes(), 300);
    EXPECT_EQ(gKeep, (std::vector<size_t>{0, 0, 0}));
    held.release();
    EXPECT_EQ(account.left(), 1000);
    EXPECT_FALSE(account.reserve(0 + 1));
    EXPECT_TRUE(account.reserve(0));
  }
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
    host.expect_step([&] {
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

// A worker thread's reservations come from its share of the account (host::AccountShare), which
// the driver funded from the account: granted within the share's limit whatever the account has
// left, refused past it (and the refusal noted), given back to the share they came from, also
// when another thread (the committing driver) releases them or a reservation is moved; the
// account sees only the funding.
TEST(MemoryAccount, AWorkersShareGrantsWithinItsLimitAlone) {
  vutest::HostFixture host;
  host.session().set_option("SORTSIZE", "10K");
  host.expect_step([] {
    rt::MemoryAccount* pAccount = rt::step_memory();
    host::AccountShare share;
    share.nLimit = 4000;
    host::MemoryReservation funding;
    ASSERT_TRUE(funding.reserve(share.nLimit));
    host::MemoryReservation other;
    ASSERT_TRUE(other.reserve(pAccount->left())) << "the account has nothing left now";
    host::MemoryReservation held;
    std::thread worker([&] {
      host::tAccountShare = &share;
      EXPECT_TRUE(held.reserve(3000)) << "within the share, though the account is spent";
      host::MemoryReservation more;
      EXPECT_FALSE(more.reserve(1001)) << "past the share";
      EXPECT_TRUE(more.reserve(1000));
      EXPECT_TRUE(share.bRefused);
      host::tAccountShare = nullptr;
    });
    worker.join();
    EXPECT_EQ(share.nUsed, 3000) << "the worker's own reservation went back at its end";
    EXPECT_EQ(pAccount->left(), 0);
    host::MemoryReservation moved = std::move(held);
    EXPECT_TRUE(moved.reserve(500)) << "more of the same share, on the driver";
    EXPECT_EQ(share.nUsed, 3500);
    moved.release();
    EXPECT_EQ(share.nUsed, 0);
    EXPECT_EQ(pAccount->left(), 0) << "the share's bytes stay the funding's";
    funding.release();
    EXPECT_EQ(pAccount->left(), 4000);
  });
}

TEST(MemoryAccount, EachStepHasAFreshAccount) {
  vutest::HostFixture host;
  host.session().set_option("SORTSIZE", "1K");
  host.expect_step([] { EXPECT_TRUE(rt::step_memory()->reserve(1000)); });
  host.session().set_option("SORTSIZE", "3K");
  host.expect_step([] {
    EXPECT_EQ(rt::step_memory()->total(), 3072);
    EXPECT_EQ(rt::step_memory()->left(), 3072) << "nothing left over from the step before";
  });
}

}  // namespace
