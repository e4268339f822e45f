// Concurrent requests to the credential tool against a real gnome-keyring (run it under
// tests/with-user-manager and tests/run-unprivileged), directly inside the desktop session or
// through the agent from outside it. Two loads:
//   - sets racing on a new account: every set succeeds, one item remains, and a get answers one
//     of the values set;
//   - a mixed load of set, get and delete by several workers over a few accounts: no request
//     fails, every get answers a value set for its account (or nothing), no account ever holds
//     two items, and each account ends holding what the last of its requests left there.
// Prints its figures; exits 1 when any check fails.
//
//   credentials-stress [--path direct|agent|both] [--workers N] [--ops N] [--accounts N]
//                      [--race-rounds N]

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent_support.h"

using namespace tavlen;

namespace {

const std::string kService = "com.tavlen.messaging.wordpress-account";

struct Options {
  std::string path = "both";
  int workers = 8;
  int ops = 500;
  int accounts = 50;
  int raceRounds = 20;
};

using Clock = std::chrono::steady_clock;

// One way of asking the tool: inside the session, or from outside it through the agent.
struct Road {
  std::string name;
  std::string tool;
  bool inside;

  e2e::Result ask(const std::vector<std::string>& args, const std::string& input = "") const {
    return e2e::toolRequest(tool, args, inside, "", input, 60);
  }
};

// How many items the keyring holds for the account (asked inside the session).
int itemsOf(const std::string& account) {
  e2e::Result r =
      e2e::run({"/usr/bin/secret-tool",
                {"secret-tool", "search", "--all", "service", kService, "account", account},
                {},
                ""});
  int n = 0;
  for (size_t at = 0; (at = r.out.find("\nlabel = ", at)) != std::string::npos; ++at)
    ++n;
  if (r.out.starts_with("label = "))
    ++n;
  return n;
}

struct Figures {
  int requests = 0, failures = 0, wrongReads = 0, doubled = 0, wrongEnd = 0, lastAcknowledged = 0;
  double seconds = 0;
};

bool racingSets(const Road& road, const Options& o, const std::string& prefix, Figures& f) {
  auto start = Clock::now();
  for (int round = 0; round < o.raceRounds; ++round) {
    std::string account = prefix + "race-" + std::to_string(round);
    std::vector<std::string> values;
    for (int w = 0; w < o.workers; ++w)
      values.push_back("value-" + std::to_string(round) + "-" + std::to_string(w));
    std::vector<e2e::Result> results(values.size());
    std::vector<std::thread> threads;
    for (size_t w = 0; w < values.size(); ++w)
      threads.emplace_back([&, w] { results[w] = road.ask({"set", account}, values[w]); });
    for (auto& t : threads)
      t.join();
    for (const e2e::Result& r : results) {
      ++f.requests;
      if (r.status != 0 && ++f.failures <= 5)
        std::printf("%-6s failed: set %s, status %d: %s", road.name.c_str(), account.c_str(),
                    r.status, r.err.c_str());
    }
    if (itemsOf(account) != 1)
      ++f.doubled;
    e2e::Result got = road.ask({"get", account});
    if (got.status != 0 || std::find(values.begin(), values.end(), got.out) == values.end())
      ++f.wrongReads;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f.failures == 0 && f.doubled == 0 && f.wrongReads == 0;
}

struct Done {
  std::string action;  // "set", "get" or "delete"
  std::string value;   // set: the value given; get: the value read
  Clock::time_point start, end;
  bool ok;
  int status;
  std::string err;  // what the tool said when it failed
};

bool mixedLoad(const Road& road, const Options& o, const std::string& prefix, Figures& f) {
  std::vector<std::string> accounts;
  for (int a = 0; a < o.accounts; ++a)
    accounts.push_back(prefix + "mixed-" + std::to_string(a));
  std::mutex lock;
  std::map<std::string, std::vector<Done>> history;
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < o.workers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w) * 7919u + 17u);
      for (int i = 0; i < o.ops; ++i) {
        const std::string& account = accounts[random() % accounts.size()];
        unsigned pick = random() % 20;
        Done d;
        d.action = pick < 9 ? "set" : pick < 16 ? "get" : "delete";
        if (d.action == "set")
          d.value = "w" + std::to_string(w) + "-" + std::to_string(i);
        d.start = Clock::now();
        e2e::Result r = road.ask({d.action, account}, d.value);
        d.end = Clock::now();
        d.ok = r.status == 0;
        d.status = r.status;
        d.err = r.err;
        if (d.action == "get")
          d.value = r.out;
        std::lock_guard guard(lock);
        history[account].push_back(d);
      }
    });
  }
  for (auto& t : workers)
    t.join();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // A change can be the last one an account saw when no other change began after it ended.
  auto effect = [](const Done& d) { return d.action == "set" ? d.value : std::string(); };
  for (const std::string& account : accounts) {
    const std::vector<Done>& ops = history[account];
    std::set<std::string> written{""};
    Clock::time_point lastChangeStart{};
    const Done* lastAcknowledged = nullptr;
    for (const Done& d : ops) {
      ++f.requests;
      if (!d.ok && ++f.failures <= 5)
        std::printf("%-6s failed: %s %s, status %d, after %.1f s: %s", road.name.c_str(),
                    d.action.c_str(), account.c_str(), d.status,
                    std::chrono::duration<double>(d.end - d.start).count(), d.err.c_str());
      if (d.action == "get")
        continue;
      written.insert(effect(d));
      lastChangeStart = std::max(lastChangeStart, d.start);
      if (d.ok && (!lastAcknowledged || d.end >= lastAcknowledged->end))
        lastAcknowledged = &d;
    }
    for (const Done& d : ops)
      if (d.ok && d.action == "get" && !written.count(d.value))
        ++f.wrongReads;
    if (itemsOf(account) > 1)
      ++f.doubled;
    std::string held = road.ask({"get", account}).out;
    bool possible = !lastAcknowledged && held.empty();
    for (const Done& d : ops)
      if (d.ok && d.action != "get" && d.end >= lastChangeStart && held == effect(d))
        possible = true;
    if (!possible)
      ++f.wrongEnd;
    if (held == (lastAcknowledged ? effect(*lastAcknowledged) : ""))
      ++f.lastAcknowledged;
  }
  return f.failures == 0 && f.wrongReads == 0 && f.doubled == 0 && f.wrongEnd == 0;
}

bool runRoad(const Road& road, const Options& o) {
  Figures race, mixed;
  bool raceOk = racingSets(road, o, road.name + "-", race);
  std::printf(
      "%-6s racing sets:  %d rounds of %d sets on a new account in %.1f s: %d of %d failed, "
      "%d rounds left other than one item, %d reads answered no value set\n",
      road.name.c_str(), o.raceRounds, o.workers, race.seconds, race.failures, race.requests,
      race.doubled, race.wrongReads);
  bool mixedOk = mixedLoad(road, o, road.name + "-", mixed);
  std::printf(
      "%-6s mixed load:   %d workers x %d requests over %d accounts in %.1f s (%.0f/s): "
      "%d of %d failed, %d reads answered no value set, %d accounts with more than one "
      "item, %d accounts ended other than their last requests left them, %d of %d hold "
      "exactly the last value acknowledged\n",
      road.name.c_str(), o.workers, o.ops, o.accounts, mixed.seconds,
      mixed.requests / std::max(mixed.seconds, 0.001), mixed.failures, mixed.requests,
      mixed.wrongReads, mixed.doubled, mixed.wrongEnd, mixed.lastAcknowledged, o.accounts);
  std::fflush(stdout);
  return raceOk && mixedOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--path")
      o.path = value;
    else if (key == "--workers")
      o.workers = std::max(1, std::atoi(value.c_str()));
    else if (key == "--ops")
      o.ops = std::max(1, std::atoi(value.c_str()));
    else if (key == "--accounts")
      o.accounts = std::max(1, std::atoi(value.c_str()));
    else if (key == "--race-rounds")
      o.raceRounds = std::max(1, std::atoi(value.c_str()));
  }
  if (!e2e::inUserManagerSession())
    return 1;
  e2e::TempDir dir;
  bool ok = true;
  if (o.path == "direct" || o.path == "both")
    ok = runRoad({"direct", e2e::binDir() + "/tavlen-account-credentials", true}, o) && ok;
  if (o.path == "agent" || o.path == "both") {
    e2e::AgentRoad agentRoad(dir.path());
    ok = runRoad({"agent", agentRoad.tool(), false}, o) && ok;
  }
  return ok ? 0 : 1;
}
