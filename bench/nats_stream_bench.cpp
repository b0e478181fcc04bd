// nats_bench --stream-records N: call records per second stored in a
// JetStream stream and acknowledged (the path of mq.jetstream: CdrStream,
// pipelined requests with Nats-Msg-Id), beside the same records published
// plainly (at most once), on servers the bench starts itself: one node
// (replicas 1) and a three-node cluster (replicas 3), all on this machine.
// A record is three messages: the cdr and two details, of realistic sizes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/nats/test_servers.h"
#include "delivery/cdr_stream.h"
#include "nats/conn.h"
#include "queue/queue.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using callvane::delivery::CdrStream;
using callvane::delivery::CdrStreamOptions;
using callvane::delivery::StreamMsg;
using callvane::nats::testing::freePort;
using callvane::nats::testing::NatsServer;
using callvane::nats::testing::TempDir;

// nats-server processes that end with the bench.
class Servers {
 public:
  explicit Servers(std::string binary) : binary_(std::move(binary)) {}
  // One JetStream node; returns its client port.
  int single() { return start({"-js", "-sd", dir_.path() + "/single"}); }
  // Three clustered JetStream nodes; returns the first one's client port.
  int cluster() {
    int client[3], route[3];
    for (int i = 0; i < 3; ++i) client[i] = freePort(), route[i] = freePort();
    for (int i = 0; i < 3; ++i) {
      std::string routes;
      for (int j = 0; j < 3; ++j) {
        if (j == i) continue;
        if (!routes.empty()) routes.push_back(',');
        routes.append("nats://127.0.0.1:").append(std::to_string(route[j]));
      }
      const std::string name = std::string("c").append(std::to_string(i));
      start({"-js", "-n", name, "-sd", dir_.path() + "/" + name, "--cluster_name", "bench", "--cluster",
             "nats://127.0.0.1:" + std::to_string(route[i]), "--routes", routes},
            client[i]);
    }
    return client[0];
  }

 private:
  int start(std::vector<std::string> args, int port = 0) {
    servers_.push_back(std::make_unique<NatsServer>(std::move(args), port, binary_));
    return servers_.back()->port();
  }

  std::string binary_;
  TempDir dir_;  // outlives the servers, which stop first
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

// A record as the CDR writer hands it to the stream: the cdr (about 900
// bytes) and two details (about 400 bytes each).
std::vector<StreamMsg> makeRecords(const std::string& prefix, long count) {
  std::vector<StreamMsg> out;
  const std::string detail(400, 'd'), cdr(900, 'c');
  for (long i = 0; i < count; ++i) {
    const std::string id = prefix + std::to_string(i);
    out.push_back({"provider.v1.cdr", id, cdr});
    out.push_back({"provider.v1.cdr.detail", id + "." + id + "-1", detail});
    out.push_back({"provider.v1.cdr.detail", id + "." + id + "-2", detail});
  }
  return out;
}

double plainRecords(int port, const std::vector<StreamMsg>& msgs) {
  auto c = callvane::nats::Connect("nats://127.0.0.1:" + std::to_string(port));
  if (!c) throw std::runtime_error("connect: " + c.error().text);
  const auto start = Clock::now();
  for (const StreamMsg& m : msgs) {
    if (auto e = (*c)->Publish(m.subject + ".plain", m.data)) throw std::runtime_error(e.text);
  }
  if (auto e = (*c)->Flush()) throw std::runtime_error(e.text);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (*c)->Close();
  return static_cast<double>(msgs.size() / 3) / seconds;
}

// Records per second from the first hand-over to the last acknowledgement,
// handed over in batches of 256 records as the writer commits them.
double ackedRecords(callvane::queue::Queue& mq, const std::string& stream, int replicas,
                    const std::vector<StreamMsg>& msgs, std::size_t inFlight) {
  CdrStreamOptions o;
  o.stream.name = stream;
  o.stream.subjects = {"provider.v1.cdr", "provider.v1.cdr.detail"};
  o.stream.replicas = replicas;
  o.inFlight = inFlight;
  CdrStream s(mq, o);
  if (auto e = s.Start()) throw std::runtime_error(e.text);
  const auto setUp = Clock::now() + 60s;
  while (!s.ready()) {
    if (Clock::now() > setUp) throw std::runtime_error("stream " + stream + " not set up");
    std::this_thread::sleep_for(20ms);
  }
  const auto start = Clock::now();
  constexpr std::size_t kBatch = 256 * 3;
  for (std::size_t at = 0; at < msgs.size(); at += kBatch) {
    s.add(std::vector<StreamMsg>(msgs.begin() + static_cast<long>(at),
                                 msgs.begin() + static_cast<long>(std::min(at + kBatch, msgs.size()))));
  }
  while (s.waiting() > 0) std::this_thread::sleep_for(1ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  s.Stop(Clock::now());
  return static_cast<double>(msgs.size() / 3) / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int runStreamBench(long records, long rounds, const std::string& serverBinary) {
  Servers servers(serverBinary);
  const int single = servers.single();
  const int cluster = servers.cluster();
  auto mqSingle = callvane::queue::New();
  auto mqCluster = callvane::queue::New();
  if (auto e = mqSingle->Connect("127.0.0.1", std::to_string(single))) throw std::runtime_error(e.text);
  if (auto e = mqCluster->Connect("127.0.0.1", std::to_string(cluster))) throw std::runtime_error(e.text);
  // Stop-and-wait (one request in flight) on the single node shows what the
  // pipelining is worth; it runs on a tenth of the records.
  const long fewer = std::max<long>(records / 10, 1);
  std::vector<double> plain, r1, r3, r1Single;
  for (long round = 1; round <= rounds; ++round) {
    const std::string tag = "r" + std::to_string(round) + "-";
    plain.push_back(plainRecords(single, makeRecords(tag + "p", records)));
    r1.push_back(ackedRecords(*mqSingle, "CDR1", 1, makeRecords(tag + "a", records), 256));
    r3.push_back(ackedRecords(*mqCluster, "CDR3", 3, makeRecords(tag + "c", records), 256));
    r1Single.push_back(ackedRecords(*mqSingle, "CDR1", 1, makeRecords(tag + "s", fewer), 1));
    std::printf(
        "round %ld records/s  plain %10.0f   acked R1 %9.0f   acked R3 (3 nodes) %9.0f   "
        "acked R1 one in flight %8.0f\n",
        round, plain.back(), r1.back(), r3.back(), r1Single.back());
    std::fflush(stdout);
  }
  const double p = median(plain);
  std::printf("\nmedians over %ld rounds (%ld records of 3 messages, about 1.7 KB a record)\n", rounds, records);
  std::printf("plain publish            %10.0f records/s\n", p);
  std::printf("acked, 1 node, R1        %10.0f records/s   acked/plain = %.3f\n", median(r1), median(r1) / p);
  std::printf("acked, 3 nodes, R3       %10.0f records/s   acked/plain = %.3f\n", median(r3), median(r3) / p);
  std::printf("acked R1, one in flight  %10.0f records/s   pipelined/one = %.1f\n", median(r1Single),
              median(r1) / median(r1Single));
  mqSingle->Close();
  mqCluster->Close();
  return 0;
}
