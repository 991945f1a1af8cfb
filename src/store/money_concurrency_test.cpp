// Money under concurrency: many tasks on the same records at once, with and without
// failures. Also run under ThreadSanitizer (scripts/tsan).
#include <atomic>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store/kv_store.h"
#include "store/testing/ledger_fixture.h"

namespace pelto::store {
namespace {

using testing::FakeKV;
using testing::kUsers;

// Tests read the records only after RunTogether has joined its threads, so the checks themselves
// do not race.
class MoneyTest : public testing::LedgerFixture {
 protected:
  // Runs fn(i) for i in [0, n) on n threads started together.
  static void RunTogether(int n, const std::function<void(int)>& fn) {
    // Each thread counts the latch down and blocks until the nth arrival, so no call to fn starts
    // while threads are still being created. Joining before the return keeps start and fn, both
    // captured by reference, alive for the threads.
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        fn(i);
      });
    }
    for (auto& t : threads) t.join();
  }
  // An address with no stored record reads as 0, so a never-credited address can be summed like
  // the others.
  Amount Balance(const std::string& address) {
    auto b = Stored(address);
    return b ? Amount(b->USDTBalance) : Amount(0);
  }
};

TEST_F(MoneyTest, NoUpdateIsLostOnOneAccountOrEight) {
  for (int accounts : {1, 8}) {
    SCOPED_TRACE(accounts);
    for (int a = 0; a < accounts; ++a) Seed("0xAcct" + std::to_string(a), "1000");
    const int kTasks = 64;
    std::vector<std::atomic<long>> net(accounts);
    std::atomic<int> refused{0};
    RunTogether(kTasks, [&](int i) {
      const int a = i % accounts;
      const std::string name = "0xAcct" + std::to_string(a);
      // Tasks 0, 3, ..., 63 deduct and the other 42 add. With one account the deductions come to
      // 22 * 10 + 693 = 913, so the 1000 seeded covers them in any order; the adds come to 1743
      // and the balance ends at 1830.
      const bool add = i % 3 != 0;
      const long amount = 10 + i;
      auto st = add ? store_->AddBalanceAtomic(ctx_, name, amount) : store_->DeductBalanceAtomic(ctx_, name, amount);
      if (st) {
        // Only calls that report success enter net, so an update overwritten by another task shows
        // up as a balance that differs from 1000 plus net.
        net[a] += add ? amount : -amount;
      } else {
        EXPECT_TRUE(st.error().message().starts_with("insufficient balance")) << st.error().message();
        ++refused;
      }
    });
    for (int a = 0; a < accounts; ++a) EXPECT_EQ(Balance("0xAcct" + std::to_string(a)), Amount(1000) + net[a].load());
    EXPECT_EQ(store_->record_locks().Entries(), 0u);
  }
}

TEST_F(MoneyTest, UnderInjectedFailuresAReportedFailureChangedNothing) {
  for (int accounts : {1, 8}) {
    SCOPED_TRACE(accounts);
    for (int a = 0; a < accounts; ++a) Seed("0xAcct" + std::to_string(a), "100000");
    // A fixed seed per round repeats the same plan of 80 faults in each run; thread timing still
    // decides which task meets which fault.
    std::mt19937 rng(accounts);
    for (int i = 0; i < 80; ++i) {
      kv_.Inject({.method = "PUT",
                  .key_pattern = "balance:.*",
                  .nth = static_cast<int>(rng() % 3) + 1,
                  .kind = (rng() % 2) ? FakeKV::FaultKind::kDropAfterApply : FakeKV::FaultKind::kStatus});
    }
    // Faults left over from the first round fire in the second.
    std::vector<std::atomic<long>> net(accounts);
    std::atomic<int> failures{0};
    RunTogether(64, [&](int i) {
      const int a = i % accounts;
      const std::string name = "0xAcct" + std::to_string(a);
      const bool add = i % 2 == 0;
      // All deductions together are 1344 (odd i, 10 + i), far below the 100000 seeded, so no call
      // fails for want of balance.
      const long amount = 10 + i;
      auto st = add ? store_->AddBalanceAtomic(ctx_, name, amount) : store_->DeductBalanceAtomic(ctx_, name, amount);
      if (st) {
        // An error leaves net alone, so if a write had been applied and then reported as failed,
        // the balance would be off by that amount.
        net[a] += add ? amount : -amount;
      } else {
        ++failures;
      }
    });
    for (int a = 0; a < accounts; ++a) EXPECT_EQ(Balance("0xAcct" + std::to_string(a)), Amount(100000) + net[a].load());
  }
}

TEST_F(MoneyTest, ASeededWorkloadKeepsTheBooks) {
  const std::vector<std::string> accounts = {"0xW0", "0xW1", "0xW2", "0xW3"};
  for (const auto& a : accounts) Seed(a, "500");
  std::atomic<long> added{0}, deducted{0}, credited{0};
  std::atomic<int> transfers{0};
  RunTogether(48, [&](int i) {
    // Each task draws from its own seed, so the operations repeat from run to run and the
    // generator needs no lock; only the interleaving varies.
    std::mt19937 rng(1000 + i);
    for (int step = 0; step < 4; ++step) {
      const std::string& a = accounts[rng() % 4];
      const long amount = 1 + rng() % 200;
      switch (rng() % 4) {
        case 0:
          if (store_->AddBalanceAtomic(ctx_, a, amount)) added += amount;
          break;
        case 1:
          if (store_->DeductBalanceAtomic(ctx_, a, amount)) deducted += amount;
          break;
        case 2: {
          // The offset of 1 to 3 from a's index, modulo 4, never lands on a itself: index 3 with
          // offset 2 gives 5 % 4 = 1.
          const std::string& b = accounts[(rng() % 3 + 1 + (&a - accounts.data())) % 4];
          if (store_->TransferBalanceAtomic(ctx_, a, b, amount)) ++transfers;
          break;
        }
        default: {
          // Claims for a few new addresses on a few machines: each address and machine
          // is credited at most once.
          const std::string who = "0xNew" + std::to_string(rng() % 6);
          const std::string machine = "m" + std::to_string(rng() % 3);
          if (store_->ClaimFreeTrialWithReferral(ctx_, who, machine, "")) credited += kTrialUSDT;
          break;
        }
      }
    }
  });
  Amount sum = 0;
  for (const auto& a : accounts) sum += Balance(a);
  Amount claimed = 0;
  int claimants = 0;
  for (int n = 0; n < 6; ++n) {
    Amount b = Balance("0xNew" + std::to_string(n));
    claimed += b;
    claimants += b > 0;
  }
  EXPECT_EQ(sum, Amount(4 * 500) + added.load() - deducted.load());  // transfers sum to zero
  // The new addresses hold exactly the credits reported as granted, so no claim paid twice or paid
  // while reporting an error.
  EXPECT_EQ(claimed, Amount(credited.load()));
  EXPECT_LE(claimants, 3);  // one credit per machine
  EXPECT_EQ(store_->record_locks().Entries(), 0u);
}

TEST_F(MoneyTest, SimultaneousClaimsCreditOnce) {
  kv_.Put(kUsers, "referral:code:ABC234",
          base::Dump(base::ToJson(types::ReferralData{.Code = "ABC234", .OwnerAddress = "0xOwner", .TotalEarningsPelto = "0"})));
  std::atomic<int> granted{0};
  // The address and code are shared and the machine differs per task, so each refusal must name
  // the address.
  RunTogether(16, [&](int i) {
    auto got = store_->ClaimFreeTrialWithReferral(ctx_, "0xNew", "machine-" + std::to_string(i), "ABC234");
    if (got) {
      ++granted;
    } else {
      EXPECT_EQ(got.error().message(), "free trial already claimed by this address");
    }
  });
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(Balance("0xNew"), kReferralTrialUSDT);
  EXPECT_EQ(Balance("0xOwner"), kReferrerRewardUSDT);
  auto code = base::FromJsonText<types::ReferralData>(*kv_.Value(kUsers, "referral:code:ABC234"));
  EXPECT_EQ(code->TotalReferrals, 1);
  int claims = 0;
  for (const auto& k : kv_.Keys(kUsers)) claims += k.starts_with("referral:claim:");
  EXPECT_EQ(claims, 1);

  // Four addresses on one machine: one credit.
  granted = 0;
  // Now the addresses differ and the machine is shared, so the refusal names the device.
  RunTogether(4, [&](int i) {
    auto got = store_->ClaimFreeTrialWithReferral(ctx_, "0xOne" + std::to_string(i), "shared-machine", "");
    if (got) {
      ++granted;
    } else {
      EXPECT_EQ(got.error().message(), "free trial already claimed by this device");
    }
  });
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(store_->record_locks().Entries(), 0u);
}

TEST_F(MoneyTest, SimultaneousCodeCreationsForOneOwnerMakeOneCode) {
  std::vector<std::string> codes(8);
  RunTogether(8, [&](int i) {
    // Record locks go by exact key text, so these two spellings of one owner meet on one lock only
    // if they lead to the same key.
    auto made = store_->CreateReferralCode(ctx_, i % 2 ? "0xAbC" : "0XABC");
    ASSERT_TRUE(made) << made.error().message();
    codes[i] = made->Code;
  });
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 1u);
  int records = 0;
  for (const auto& k : kv_.Keys(kUsers)) records += k.starts_with("referral:code:");
  EXPECT_EQ(records, 1);
}

TEST_F(MoneyTest, SimultaneousPeriodNumbersAreEachHandedOutOnce) {
  std::vector<std::int64_t> got(16);
  RunTogether(16, [&](int i) {
    auto id = store_->GetNextPeriodID(ctx_, RewardType("mining"));
    ASSERT_TRUE(id) << id.error().message();
    got[i] = *id;
  });
  std::set<std::int64_t> distinct(got.begin(), got.end());
  // Sixteen distinct values with least 1 and greatest 16 can only be 1 to 16: none repeated, none
  // skipped.
  EXPECT_EQ(distinct.size(), 16u);
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), 16);
}

}  // namespace
}  // namespace pelto::store
