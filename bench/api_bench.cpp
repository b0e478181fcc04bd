// api_bench: the command API over a real nats-server, beside a bare
// request/reply through the same server, client and queue in the same run.
//
//  1. Round trip of "daemon.asterisk.ping" against a bare responder
//     registered on the same queue that answers "PONG" without the command
//     table: median and p99 of each, and the ratio of the medians (target:
//     within 1.3x).
//  2. activeCalls with 1,000 live calls: time from the request to the final
//     envelope, read by a client that takes every piece first (target:
//     under 20 ms), and pieces per second; the same query over Invoke (the
//     HTTP form) beside it.
//  3. Six commands at once, over NATS on six subjects, whose actions the PBX
//     (callvane-pbxsim with every one of them silent) never answers, through
//     the real AMI connector with its 1 s action timeout: when each error
//     reply arrives, beside one command alone in the same round: the ratio
//     of the last of the six to the one alone (target: within 1.5x, which
//     needs actions sent concurrently on the AMI connection; with one action
//     at a time the sixth waits about 6 s, 6x).
//
// The machine is shared: every figure is the median of several rounds that
// interleave the things compared, so a noisy moment hits both sides.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/nats/test_servers.h"
#include "ami/connector.h"
#include "api/api.h"
#include "bench_args.h"
#include "common/log.h"
#include "nats/conn.h"
#include "pbx_sim.h"
#include "queue/queue.h"

namespace {

using namespace callvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class AcceptingProvider : public Provider {
 public:
  std::pair<ActionParams, bool> Action(const std::string&, ActionParams) override {
    return {{{"Response", "Success"}}, true};
  }
  std::pair<std::string, bool> GetChannelVar(const std::string&, const std::string&) override { return {"", false}; }
  bool SetChannelVar(const std::string&, const std::string&, const std::string&) override { return true; }
};

class NoRecords : public history::RecordsGetter {
 public:
  Expected<std::string> GetPath(const std::string&) override { return Error("none"); }
  Expected<history::FileHandle> GetFile(const std::string&) override { return Error("none"); }
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

std::vector<double> roundTrips(nats::Conn& client, const std::string& subject, int n) {
  std::vector<double> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    auto reply = client.Request(subject, "", 2s);
    if (!reply || reply->Data != "PONG") {
      std::fprintf(stderr, "no answer on %s\n", subject.c_str());
      std::exit(1);
    }
    out.push_back(micros(Clock::now() - start));
  }
  return out;
}

// Time until the final envelope of one streamed query; checks the count.
double streamed(nats::Conn& client, const std::string& subject, long expected) {
  const std::string inbox = nats::Conn::NewInbox();
  auto sub = client.SubscribeSync(inbox);
  client.Flush();
  const auto start = Clock::now();
  client.PublishRequest(subject, inbox, "");
  long pieces = 0;
  for (;;) {
    auto msg = (*sub)->NextMsg(5s);
    if (!msg) {
      std::fprintf(stderr, "streamed reply stopped after %ld pieces: %s\n", pieces, msg.error().text.c_str());
      std::exit(1);
    }
    if (msg->Data.find("\"no\":") == std::string::npos) break;
    ++pieces;
  }
  const double took = micros(Clock::now() - start);
  (*sub)->Unsubscribe();
  if (pieces != expected) {
    std::fprintf(stderr, "expected %ld pieces, got %ld\n", expected, pieces);
    std::exit(1);
  }
  return took;
}

// Commands at once whose actions the PBX never answers: the time of each
// error reply from the moment all were sent, in ms, sorted.
// `count` of them (the first `count` of the list below).
std::vector<double> againstSilence(nats::Conn& client, const std::string& call, std::size_t count) {
  std::vector<std::pair<std::string, std::string>> commands = {
      {"provider.v1.cmd.calls.hangup", R"({"call_id":")" + call + R"("})"},
      {"provider.v1.cmd.calls.dtmf", R"({"call_id":")" + call + R"(","digit":"5"})"},
      {"provider.v1.cmd.calls.hold", R"({"call_id":")" + call + R"("})"},
      {"provider.v1.cmd.calls.redirect-abort", R"({"call_id":")" + call + R"("})"},
      {"provider.v1.cmd.calls.redirect", R"({"call_id":")" + call + R"(","method":"blind","to_number":"203"})"},
      {"provider.v1.cmd.calls.dial", R"({"from":{"extension":"PJSIP/201"},"to_number":"5551234"})"},
  };
  commands.resize(count);
  // One subscription for the reply subjects, so each reply is timed
  // when it arrives, whatever the order.
  const std::string inbox = nats::Conn::NewInbox();
  auto sub = client.SubscribeSync(inbox + ".*");
  if (!sub) std::exit(1);
  client.Flush();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    client.PublishRequest(commands[i].first, inbox + "." + std::to_string(i), commands[i].second);
  }
  client.Flush();
  std::vector<double> took;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto msg = (*sub)->NextMsg(15s);
    if (!msg || msg->Data.find("Error: Timeout") == std::string::npos) {
      std::fprintf(stderr, "no timeout reply (%s)\n", msg ? msg->Data.c_str() : msg.error().text.c_str());
      std::exit(1);
    }
    took.push_back(micros(Clock::now() - start) / 1000.0);
  }
  (*sub)->Unsubscribe();
  std::sort(took.begin(), took.end());
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  long rounds = 7;
  long requests = 2000;
  long calls = 1000;
  long silentRounds = 3;
  bench::parseCommandLine(
      argc, argv,
      "The command API over a nats-server it starts itself (on PATH or in /usr/sbin), beside a bare\n"
      "request/reply through the same server, client and queue: the daemon.asterisk.ping round trip\n"
      "against a bare responder (medians, p99, ratio), then activeCalls with --calls live calls over\n"
      "NATS and over Invoke, and six commands at once against a PBX that answers none of their\n"
      "actions. Rounds interleave the things compared; medians are reported.",
      {{.name = "rounds", .help = "interleaved rounds", .number = &rounds},
       {.name = "requests", .help = "ping round trips per round", .number = &requests},
       {.name = "calls", .help = "live calls in the model for activeCalls", .number = &calls},
       {.name = "silent-rounds", .help = "rounds of six commands against a silent PBX", .number = &silentRounds}});
  log::setLevel(log::Level::Error);

  nats::testing::NatsServer server;
  tracking::Model model;
  for (long i = 0; i < calls; ++i) {
    const std::string group = "1709240400." + std::to_string(i);
    auto g = std::make_shared<tracking::Group>(group);
    g->dieAfter = *Time::parse("2030-01-01T00:00:00Z");
    auto a = tracking::Channel::NewChannel("PJSIP/" + std::to_string(200 + i % 100) + "-" + std::to_string(i * 2), "a");
    a->completeClassification(std::to_string(200 + i % 100));
    auto b = tracking::Channel::NewChannel("PJSIP/PROVIDER-" + std::to_string(i * 2 + 1), "b");
    b->completeClassification("7495" + std::to_string(1000000 + i));
    auto call = tracking::Call::NewCall(group + "-1", a, b);
    call->state = tracking::call_state::kConnected;
    g->calls.push_back(call);
    model.AddGroup(g);
  }
  AcceptingProvider provider;
  NoRecords records;
  api::ApplicationInterface commands(model, provider, records, nullptr, {});
  commands.Preset("Asterisk", false);

  auto queue = queue::New();
  if (Error err = queue->Connect("127.0.0.1", std::to_string(server.port()))) {
    std::fprintf(stderr, "connect: %s\n", err.text.c_str());
    return 1;
  }
  if (Error err = commands.attach(*queue)) return 1;
  queue->RegisterRPC("bench.bare", [](const queue::Request&) { return std::string("PONG"); });
  auto client = nats::Connect(server.url());
  if (!client) return 1;
  nats::Conn& c = **client;
  while (!c.Request("bench.bare", "", 200ms).ok() || !c.Request("daemon.asterisk.ping", "", 200ms).ok()) {
  }

  // Warm-up.
  roundTrips(c, "daemon.asterisk.ping", 500);
  roundTrips(c, "bench.bare", 500);

  std::vector<double> pingMedian, pingP99, bareMedian, bareP99, ratio;
  std::vector<double> activeNats, activeInvoke;
  for (long r = 0; r < rounds; ++r) {
    std::vector<double> ping, bare;
    if (r % 2 == 0) {
      ping = roundTrips(c, "daemon.asterisk.ping", static_cast<int>(requests));
      bare = roundTrips(c, "bench.bare", static_cast<int>(requests));
    } else {
      bare = roundTrips(c, "bench.bare", static_cast<int>(requests));
      ping = roundTrips(c, "daemon.asterisk.ping", static_cast<int>(requests));
    }
    pingMedian.push_back(median(ping));
    pingP99.push_back(percentile(ping, 0.99));
    bareMedian.push_back(median(bare));
    bareP99.push_back(percentile(bare, 0.99));
    ratio.push_back(pingMedian.back() / bareMedian.back());
    for (int k = 0; k < 5; ++k) {
      activeNats.push_back(streamed(c, "provider.v1.cmd.calls.active", calls));
      const auto start = Clock::now();
      const std::string body = commands.Invoke("provider.v1.cmd.calls.active", "");
      activeInvoke.push_back(micros(Clock::now() - start));
      if (std::count(body.begin(), body.end(), '\n') != calls) return 1;
    }
  }

  std::printf("api_bench: %ld rounds, %ld requests per side per round, %ld live calls\n", rounds, requests, calls);
  std::printf("ping round trip      median %7.1f us   p99 %7.1f us\n", median(pingMedian), median(pingP99));
  std::printf("bare request/reply   median %7.1f us   p99 %7.1f us\n", median(bareMedian), median(bareP99));
  std::printf("ping / bare (median of round ratios) %.3fx  [target <= 1.3x]\n", median(ratio));
  const double activeMs = median(activeNats) / 1000.0;
  std::printf("activeCalls over NATS: final envelope after %.2f ms median, %.2f ms p90  [target < 20 ms]; %.0f pieces/s\n",
              activeMs, percentile(activeNats, 0.9) / 1000.0, static_cast<double>(calls) / (activeMs / 1000.0));
  std::printf("activeCalls over Invoke (HTTP body): %.2f ms median\n", median(activeInvoke) / 1000.0);
  c.Close();
  queue->Close();

  // 3. The same command API on the real AMI connector and a PBX that never
  // answers the six actions.
  pbxsim::Options simOptions;
  simOptions.user = "bench";
  simOptions.secret = "bench-5ecret";
  simOptions.silent = {"Hangup", "PlayDTMF", "Park", "CancelAtxfer", "Redirect", "Originate"};
  auto sim = pbxsim::PbxSim::Start(simOptions);
  if (!sim) {
    std::fprintf(stderr, "pbxsim: %s\n", sim.error().text.c_str());
    return 1;
  }
  ConnectorOptions connectorOptions;
  connectorOptions.client.actionTimeout = 1s;  // as in production
  auto connector = Connector::NewConnector({"bench", "bench-5ecret", "127.0.0.1", std::to_string((*sim)->port())},
                                           nullptr, connectorOptions);
  if (!connector) {
    std::fprintf(stderr, "connector: %s\n", connector.error().text.c_str());
    return 1;
  }
  api::ApplicationInterface silentCommands(model, **connector, records, nullptr, {});
  silentCommands.Preset("Asterisk", false);
  auto silentQueue = queue::New();
  if (Error err = silentQueue->Connect("127.0.0.1", std::to_string(server.port()))) return 1;
  if (Error err = silentCommands.attach(*silentQueue)) return 1;
  auto silentClient = nats::Connect(server.url());
  if (!silentClient) return 1;
  while (!(*silentClient)->Request("provider.v1.cmd.spy.stop", "null", 200ms).ok()) {
  }
  // Each round: one command alone (the reference: one action timeout),
  // then six at once.
  std::vector<double> alone, first, last, silentRatio;
  for (long r = 0; r < silentRounds; ++r) {
    alone.push_back(againstSilence(**silentClient, "1709240400.0-1", 1).front());
    const auto took = againstSilence(**silentClient, "1709240400.0-1", 6);
    first.push_back(took.front());
    last.push_back(took.back());
    silentRatio.push_back(took.back() / alone.back());
    if (r == 0) {
      std::printf("six commands against a silent PBX, round 1, replies after (ms):");
      for (double t : took) std::printf(" %.0f", t);
      std::printf("\n");
    }
  }
  std::printf("one command against a silent PBX: error after %.0f ms median\n", median(alone));
  std::printf("six at once: first error after %.0f ms, last after %.0f ms (medians of %ld rounds)\n", median(first),
              median(last), silentRounds);
  std::printf(
      "six at once, last / one alone (median of round ratios) %.2fx  [target <= 1.5x; needs concurrent AMI "
      "actions]%s\n",
      median(silentRatio), median(silentRatio) <= 1.5 ? "" : "  MISSED");
  (*silentClient)->Close();
  silentQueue->Close();
  return 0;
}
