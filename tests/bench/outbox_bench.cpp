// The outbox under load. BM_DeliveryLife: one delivery's whole life (queued, claimed, marked
// sent, pruned) beside a history of finished rows or a backlog of due rows of 100 users, both
// kept at their size. BM_FireWhileDraining: the service's send as the module's fire does it
// (mail and two devices), alone (0) and while a delivery loop drains a backlog of the outbox in
// a process of its own against receivers that answer at once (1) or after 1 ms (2); real time,
// since waits for the write lock are time the sender does not get back.
// Run inside the sandbox: sandbox/wexo-sandbox --build build -- build/bin/outbox_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "notification/notifyd/channel.h"
#include "notification/notifyd/dispatcher.h"
#include "notification/notifyd/outbox.h"
#include "notification/notifyd/settings.h"
#include "notification/send_fixture.h"
#include "notification/store.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::notification::Database;
using wexo::notification::Statement;
using wexo::notifyd::Delivery;
using wexo::notifyd::Outbox;
using wexo::notifyd::Result;

constexpr int kUsers = 100;
constexpr int kKeepDays = 7;
constexpr int64_t kHistory = 100000;  // finished rows beside the drained backlog

bool Sql(const std::string& sql) {
  return sqlite3_exec(Database(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A fresh outbox: one event per user, `history` finished mails (done at doneAt + 1 .. history)
// and `due` pending ones spread over the users.
bool Fill(int64_t history, int64_t due, int64_t doneAt = 0) {
  return Sql("DELETE FROM deliveries; DELETE FROM events; BEGIN;") &&
         Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(kUsers) +
             ") INSERT INTO events (id, sent_time, tag, user, package, message)"
             " SELECT i, 0, 'BackupDone', 'u' || i, 'BackupCenter', 'done' FROM n") &&
         Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(history) +
             ") INSERT INTO deliveries (event_id, channel, recipient, state, attempts, next_at,"
             " done_at, tried_at, user)"
             " SELECT 1 + i % 100, 'mail', 'a@example.net', 'sent', 1, 0, " + std::to_string(doneAt) +
             " + i, " + std::to_string(doneAt) + " + i, 'u' || (1 + i % 100)"
             " FROM n") &&
         Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(due) +
             ") INSERT INTO deliveries (event_id, channel, recipient, next_at, user)"
             " SELECT 1 + i % 100, 'mail', 'm' || i || '@example.net', 0, 'u' || (1 + i % 100)"
             " FROM n") &&
         Sql("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
}

void BM_DeliveryLife(benchmark::State& state) {
  const int64_t history = state.range(0);
  const int64_t due = state.range(1);
  if (!Fill(history, due)) {
    state.SkipWithError("cannot fill the outbox");
    return;
  }
  Outbox outbox("bench");
  const std::set<std::string> channels = {"mail"};
  const Outbox::Admit admit = [](Delivery*) { return true; };
  // Each turn finishes one row at `now` and prunes the oldest finished one: both sizes stay.
  int64_t turn = 0;
  for (auto _ : state) {
    const int64_t now = history + turn + 1;
    Statement queue(Database(),
                    "INSERT INTO deliveries (event_id, channel, recipient, next_at)"
                    " VALUES (?1, 'mail', ?2, 0)");
    queue.Bind(1, 1 + turn % kUsers).Bind(2, "q" + std::to_string(turn) + "@example.net");
    if (queue.Step() != SQLITE_DONE) {
      state.SkipWithError("cannot queue");
      break;
    }
    const std::vector<Delivery> claimed = outbox.Claim(now, 1, channels, {}, admit);
    if (claimed.size() != 1) {
      state.SkipWithError("nothing claimed");
      break;
    }
    outbox.Finish(claimed[0], {wexo::notifyd::Outcome::kOk, ""}, now, {});
    outbox.Forget(static_cast<int64_t>(kKeepDays) * 24 * 3600 + turn + 2, kKeepDays);
    ++turn;
  }
}
BENCHMARK(BM_DeliveryLife)
    ->ArgNames({"history", "due"})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({0, 100000});

// Takes every delivery, at once or after `delay`.
class Instant : public wexo::notifyd::Channel {
 public:
  explicit Instant(std::chrono::microseconds delay) : delay_(delay) {}
  Result Send(const Delivery&) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    return {wexo::notifyd::Outcome::kOk, ""};
  }
  std::string HostOf(const Delivery& delivery) const override {
    return delivery.channel == "mail" ? "relay" : "push";
  }

 private:
  std::chrono::microseconds delay_;
};

std::atomic<bool> gStopDrain{false};
void OnStop(int) { gStopDrain.store(true); }

pid_t StartDrain(std::chrono::microseconds delay) {
  const pid_t child = fork();
  if (child != 0) return child;
  signal(SIGTERM, OnStop);
  Instant mail(delay);
  Instant push(delay);
  const std::map<std::string, wexo::notifyd::Channel*> channels = {{"mail", &mail},
                                                                  {"mobile", &push}};
  wexo::notifyd::DeliverySettings settings;
  wexo::notifyd::RunDispatcher(settings, channels, wexo::notifyd::RenderForRecipient, gStopDrain);
  _exit(0);
}

void BM_FireWhileDraining(benchmark::State& state) {
  // A backlog for the drain to work through while the sends go on (the process's bound per
  // user would leave it idle on the sends' deliveries alone), beside a large history. The
  // history ended within the last day, so that the loop keeps it: done at the epoch, all of it
  // went in the loop's first pruning, a burst of long transactions at the start of every run.
  if (!Fill(kHistory, 50000, static_cast<int64_t>(std::time(nullptr)) - 24 * 3600)) {
    state.SkipWithError("cannot fill the outbox");
    return;
  }
  send_fixture::Prepare(true);
  ResetCredentialsByName("system", true);
  const pid_t drain =
      state.range(0) != 0 ? StartDrain(std::chrono::microseconds(state.range(0) == 2 ? 1000 : 0))
                          : 0;
  int64_t slow = 0;
  int64_t sends = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (WEXOSendPersonalNotifiction("BackupDone", "alice", "BackupCenter", nullptr) < 0) {
      state.SkipWithError("send failed");
      break;
    }
    ++sends;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1)) ++slow;
  }
  // Sends that took over a millisecond: those that slept in the wait for the write lock.
  state.counters["over_1ms"] = sends > 0 ? static_cast<double>(slow) / sends : 0;
  if (drain > 0) {
    kill(drain, SIGTERM);
    waitpid(drain, nullptr, 0);
  }
  // The deliveries that the loop took, the history aside.
  Statement sent(Database(), "SELECT count(*) - " + std::to_string(kHistory) + " FROM deliveries WHERE state != 'pending'");
  state.counters["handled"] = sent.Step() == SQLITE_ROW ? static_cast<double>(sent.ColumnInt(0)) : 0;
  ResetCredentialsByName("root", true);
}
BENCHMARK(BM_FireWhileDraining)
    ->ArgName("drain")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
BENCHMARK_MAIN();
