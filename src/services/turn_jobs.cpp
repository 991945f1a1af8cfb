// A turn's background jobs: the history summaries, the memory of the exchange, and the
// charge with its job reward.
//
// Each job is a named task with its own time limit, in a group no turn owns, so it
// outlives the turn's call. Every job catches its own exceptions and logs them as a
// "[PANIC]" line: the task group's report would not say which job of the turn it was.
// Jobs capture only what they use (shared pointers and copies), never the service.
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "logger/logger.h"
#include "services/agent_chat_service.h"
#include "services/internal/agent_chat_shared.h"

namespace pelto::services {
namespace {

// The text of whatever was thrown.
std::string WhatOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

template <typename F>
void Guarded(std::string_view panic_line, F&& body) {
  try {
    body();
  } catch (...) {
    logger::Printf("{}{}", panic_line, WhatOf(std::current_exception()));
  }
}

bool HasReferrer(const std::string& referrer) { return !referrer.empty() && referrer != kZeroAddress; }

void RunBilling(const base::Ctx& ctx, RewardsLedger& ledger, const ModelUsage& usage, const std::string& account,
                const std::string& treasury) {
  const std::int64_t tokens = usage.TotalTokens;
  const MicroUSDT cost = ledger.CalculateUsageCost(tokens);
  // A charge of nothing is no charge: the ledger refuses to deduct 0, and a debt and an
  // alert for nothing would only ask for a reconciliation that has nothing to do.
  if (cost > 0) {
    if (auto st = ledger.DeductBalanceAtomic(ctx, account, cost); !st) {
      logger::Printf("[BALANCE] Failed to deduct balance for user {}: {}", account, st.error());
      if (auto debt = ledger.RecordDebt(ctx, account, cost, st.error().message()); !debt) {
        logger::Printf("[BALANCE] Failed to record debt for user {}: {}", account, debt.error());
      }
      if (auto* alerter = ledger.Alerter()) alerter->SendBalanceDeductionFailure(account, cost.str(), st.error());
    } else {
      const auto balance = ledger.GetUserBalance(ctx, account);
      logger::Printf("[BALANCE] Deducted {} micro USDT from user {} for {} tokens. New balance: {} micro USDT",
                     cost.str(), account, tokens, balance.USDTBalance);
    }
  }
  const std::string referrer = ledger.GetUserBalance(ctx, account).ReferrerAddress;
  if (auto st = ledger.RecordJobReward(ctx, treasury, account, tokens, referrer); !st) {
    logger::Printf("[BALANCE] Failed to record job reward for {}: {}", treasury, st.error());
  } else if (HasReferrer(referrer)) {
    logger::Printf(
        "[BALANCE] Recorded reward: {} tokens → contributor: {}, user: {}, affiliator: {} (85/5/5/5 split)", tokens,
        treasury, account, referrer);
  } else {
    logger::Printf("[BALANCE] Recorded reward: {} tokens → contributor: {}, user: {} (90/5/5 split)", tokens,
                   treasury, account);
  }
}

}  // namespace

MicroUSDT UsageCost(std::int64_t tokens, double rate_per_million) {
  const auto per_million = static_cast<std::int64_t>(rate_per_million * 1'000'000);
  return MicroUSDT(tokens) * per_million / 1'000'000;
}

void AgentChatService::StartTurnJobs(const std::shared_ptr<AgentSession>& session, const std::string& topic_id,
                                     const ChatRequest& request, const std::string& final_text) {
  if (!topic_id.empty()) StartSummaryJob(session, topic_id);
  if (Memory() && !final_text.empty()) StartMemoryJob(request, final_text);
}

void AgentChatService::StartSummaryJob(const std::shared_ptr<AgentSession>& session, const std::string& topic_id) {
  if (!app_tasks_ || !session) return;
  // The summaries read the history while the next turn of the session may append to
  // it, so the job works on a copy taken now, under the session's lock. They never
  // change the in-memory session, so nothing needs writing back.
  SummarizeStep first, then;
  {
    base::MutexLock lock(shared_->models_mu);
    first = shared_->auto_summarize;
    then = shared_->incremental_summarize;
  }
  auto copy = std::make_shared<AgentSession>(session->session_id, session->user_id, session->knowledge_base_id,
                                             session->db_session, session->Snapshot());
  app_tasks_->Go("chat summary", job_limits_.summary,
                 [copy = std::move(copy), topic_id, first = std::move(first),
                  then = std::move(then)](const base::Ctx& ctx) {
                   Guarded("❌ [PANIC] Auto-summarize panic recovered: ", [&] {
                     if (first) first(ctx, copy, topic_id);
                     if (then) then(ctx, copy, topic_id);
                   });
                 });
}

void AgentChatService::SetSummarySteps(SummarizeStep auto_step, SummarizeStep incremental_step) {
  base::MutexLock lock(shared_->models_mu);
  shared_->auto_summarize = std::move(auto_step);
  shared_->incremental_summarize = std::move(incremental_step);
}

void AgentChatService::StartMemoryJob(const ChatRequest& request, const std::string& final_text) {
  auto memory = Memory();
  if (!app_tasks_ || !memory) return;
  app_tasks_->Go("chat memory", job_limits_.memory,
                 [memory = std::move(memory), message = request.Message, final_text](const base::Ctx& ctx) {
                   Guarded("❌ [PANIC] Memory storage panic recovered: ", [&] {
                     if (auto st = memory->StoreConversationMemory(ctx, message, final_text); !st) {
                       logger::Printf("⚠️  [Memory] Failed to store conversation: {}", st.error());
                     }
                   });
                 });
}

void AgentChatService::StartTurnBilling(const std::optional<ModelUsage>& usage, const std::string& account) {
  if (!usage || usage->TotalTokens <= 0 || !ledger_) return;
  // The process-wide settings are not read here: without a source there is no treasury.
  const std::string treasury = treasury_address_ ? treasury_address_() : std::string();
  if (treasury.empty()) return;
  StartBillingJob(*usage, account, treasury);
}

void AgentChatService::StartBillingJob(const ModelUsage& usage, const std::string& account,
                                       const std::string& treasury) {
  if (!ledger_) return;
  shared_->billing_tasks.Go("chat billing", job_limits_.billing,
                            [ledger = ledger_, usage, account, treasury](const base::Ctx& ctx) {
                              Guarded("❌ [PANIC] Balance deduction/recording panic recovered: ",
                                      [&] { RunBilling(ctx, *ledger, usage, account, treasury); });
                            });
}

std::vector<std::string> AgentChatService::FinishBillingJobs(base::Duration limit) {
  auto left = shared_->billing_tasks.Join(limit);
  shared_->billing_tasks.Cancel();
  return left;
}

}  // namespace pelto::services
