// tidewell-bench [N]: the plugin's costs against bare gRPC baselines, in one run, as medians of
// N iterations (default 300). Plugin and bare iterations alternate, so that both see the same
// machine load. The plugin is the real tidewell-plugin process, called over gRPC as a Pact host
// calls it (one row also calls VerifyInteraction in-process); every relay is a loopback TestRelay
// of this program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "BareParticipants.h"
#include "BenchPacts.h"
#include "Processes.h"
#include "pact/PactFFIImpl.h"
#include "service/PluginServiceImpl.h"
#include "support/TestRelay.h"

namespace {

using namespace vexa::Tidewell::bench;
using vexa::Tidewell::test::TestRelay;
namespace plugin = io::pact::plugin;

constexpr std::chrono::seconds kWait{10};
constexpr int kLargePact = 1000;
constexpr int kSmallPact = 10;

using Samples = std::vector<double>;

double Median(Samples samples) {
  if (samples.empty()) {
    return 0;
  }
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

template <class Work>
double Milliseconds(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

void Require(bool condition, const std::string& what) {
  if (!condition) {
    throw std::runtime_error(what);
  }
}

void RequirePassed(const plugin::VerifyInteractionResponse& response) {
  Require(response.has_result() && response.result().success(),
          "a verification did not pass: " +
              (response.has_result() ? response.result().DebugString() : response.error()));
}

void PrintRatioRow(const char* figure, double plugin, double bare, const char* unit, const char* goal) {
  std::printf("%-56s %10.3f %s %10.3f %s  x%-6.2f %s\n", figure, plugin, unit, bare, unit, plugin / bare,
              goal);
}

// The verification config of a relay, as the Pact engine's verifier passes it.
google::protobuf::Struct RelayConfig(const TestRelay& relay) {
  google::protobuf::Struct config;
  (*config.mutable_fields())["host"].set_string_value("127.0.0.1");
  (*config.mutable_fields())["port"].set_number_value(relay.Port());
  return config;
}

// A host's requests for one interaction of a pact: the preparation, and the verification with
// the body that the preparation gave.
struct HostRequests {
  plugin::VerificationPreparationRequest prepare;
  plugin::VerifyInteractionRequest verify;
};

HostRequests RequestsFor(HostedPlugin& host, const TestRelay& relay, const std::string& pact,
                         const std::string& key) {
  HostRequests requests;
  requests.prepare.set_pact(pact);
  requests.prepare.set_interactionkey(key);
  const auto prepared = host.Prepare(requests.prepare);
  Require(prepared.has_interactiondata(), "preparation failed: " + prepared.error());
  *requests.verify.mutable_interactiondata() = prepared.interactiondata();
  *requests.verify.mutable_config() = RelayConfig(relay);
  requests.verify.set_pact(pact);
  requests.verify.set_interactionkey(key);
  return requests;
}

// One verification with a prompt answer: VerifyInteraction against a bare verification, made
// here and, behind the same host call, by the bare peer program.
void VerificationRow(HostedPlugin& host, int rounds) {
  TestRelay relay;
  Responder provider(relay.Address(), kResponseTopic, kProviderAnswer);
  Require(relay.WaitForParticipants(1, kWait), "the provider did not join");
  const HostRequests requests = RequestsFor(host, relay, BulkPact(1), "i0");

  // The bare peer program makes the bare verification behind the same host call.
  HostedPlugin barePeer(TIDEWELL_BARE_PEER);

  Samples plugin, bare, bareBehindCall;
  for (int round = 0; round < rounds; ++round) {
    plugin.push_back(Milliseconds([&] { RequirePassed(host.Verify(requests.verify)); }));
    bare.push_back(Milliseconds([&] {
      Require(BareVerification(relay.Address(), FirstRequest(), kResponseTopic), "bare verification");
    }));
    bareBehindCall.push_back(Milliseconds([&] { RequirePassed(barePeer.Verify(requests.verify)); }));
  }
  PrintRatioRow("verification with a prompt answer", Median(plugin), Median(bare), "ms", "goal <= x1.5");
  PrintRatioRow("  the same, the bare one also behind a host call", Median(plugin), Median(bareBehindCall),
                "ms", "(bare peer process)");
}

// The same verification with VerifyInteraction called in-process, without the host's call
// over gRPC, which the bare baseline does not make either. The service logs into a temporary
// working directory.
void InProcessVerificationRow(int rounds) {
  // Changes the working directory for as long as it lives.
  struct WorkingDirectory {
    explicit WorkingDirectory(const std::filesystem::path& path) { std::filesystem::current_path(path); }
    ~WorkingDirectory() {
      std::error_code ignored;
      std::filesystem::current_path(previous, ignored);
    }
    const std::filesystem::path previous = std::filesystem::current_path();
  };
  const vexa::Tidewell::e2e::TempDir workDir;
  const WorkingDirectory inWorkDir(workDir.Path());
  {
    PluginServiceImpl service(std::make_shared<vexa::pact::PactFFIImpl>());
    TestRelay relay;
    Responder provider(relay.Address(), kResponseTopic, kProviderAnswer);
    Require(relay.WaitForParticipants(1, kWait), "the provider did not join");
    plugin::VerificationPreparationRequest prepare;
    prepare.set_pact(BulkPact(1));
    prepare.set_interactionkey("i0");
    plugin::VerificationPreparationResponse prepared;
    service.PrepareInteractionForVerification(nullptr, &prepare, &prepared);
    Require(prepared.has_interactiondata(), "preparation failed: " + prepared.error());
    plugin::VerifyInteractionRequest verify;
    *verify.mutable_interactiondata() = prepared.interactiondata();
    *verify.mutable_config() = RelayConfig(relay);
    verify.set_pact(prepare.pact());
    verify.set_interactionkey("i0");

    Samples plugin, bare;
    for (int round = 0; round < rounds; ++round) {
      plugin.push_back(Milliseconds([&] {
        plugin::VerifyInteractionResponse response;
        service.VerifyInteraction(nullptr, &verify, &response);
        RequirePassed(response);
      }));
      bare.push_back(Milliseconds([&] {
        Require(BareVerification(relay.Address(), FirstRequest(), kResponseTopic), "bare verification");
      }));
    }
    PrintRatioRow("  the same, VerifyInteraction called in-process", Median(plugin), Median(bare), "ms",
                  "(no host call over gRPC)");
  }
}

// One mock reply: a consumer's round trip through the plugin's mock participant against one
// through an echo participant, each on a relay of its own.
void MockReplyRow(HostedPlugin& host, int rounds) {
  TestRelay mockRelay;
  Requester consumer(mockRelay.Address());
  plugin::StartMockServerRequest start;
  start.set_pact(BulkPact(1));
  (*(*start.mutable_testcontext()->mutable_fields())["transport_config"]
        .mutable_struct_value()
        ->mutable_fields())["relayAddress"]
      .set_string_value(mockRelay.Address());
  const auto started = host.StartMockServer(start);
  Require(started.has_details(), "StartMockServer failed: " + started.error());
  Require(mockRelay.WaitForParticipants(2, kWait), "the mock did not join");

  TestRelay echoRelay;
  Responder echo(echoRelay.Address(), kResponseTopic, FirstResponsePayload());
  Requester echoConsumer(echoRelay.Address());
  Require(echoRelay.WaitForParticipants(2, kWait), "the echo participant did not join");

  // The same echo participant in a process of its own, as the plugin's mock is.
  TestRelay peerEchoRelay;
  Program peer(TIDEWELL_BARE_PEER, {"work", "", peerEchoRelay.Address(), "0"});
  Require(peer.ReadLine() == "ready", "the bare peer did not start its echo participant");
  Requester peerEchoConsumer(peerEchoRelay.Address());
  Require(peerEchoRelay.WaitForParticipants(2, kWait), "the bare peer's echo participant did not join");

  const vexa::Tidewell::gRPC::Message request = FirstRequest();
  vexa::Tidewell::gRPC::Message reply;
  const auto roundTrip = [&](Requester& requester, const char* what) {
    return Milliseconds(
        [&] { Require(requester.RoundTrip(request, reply) && reply.topic() == kResponseTopic, what); });
  };
  Samples plugin, bare, bareInOwnProcess;
  for (int round = 0; round < rounds; ++round) {
    plugin.push_back(roundTrip(consumer, "mock reply"));
    bare.push_back(roundTrip(echoConsumer, "echo reply"));
    bareInOwnProcess.push_back(roundTrip(peerEchoConsumer, "echo reply of the bare peer"));
  }
  PrintRatioRow("one mock reply (bare: an echo participant)", Median(plugin), Median(bare), "ms",
                "goal <= x1.2");
  PrintRatioRow("  the same, the echo participant in a process of its own", Median(plugin),
                Median(bareInOwnProcess), "ms", "(bare peer process)");
}

// Resident memory of the plugin after the verifications and replies above, against the bare
// peer program after the same bare work.
void MemoryRow(const HostedPlugin& host, int rounds) {
  const long pluginKb = ResidentKilobytes(host.Pid());

  TestRelay verifyRelay;
  Responder provider(verifyRelay.Address(), kResponseTopic, kProviderAnswer);
  TestRelay echoRelay;
  Require(verifyRelay.WaitForParticipants(1, kWait), "the provider did not join");
  Program bare(TIDEWELL_BARE_PEER,
               {"work", verifyRelay.Address(), echoRelay.Address(), std::to_string(rounds)});
  Require(bare.ReadLine() == "ready", "the bare peer did not finish its verifications");
  Requester consumer(echoRelay.Address());
  Require(echoRelay.WaitForParticipants(2, kWait), "the bare echo participant did not join");
  vexa::Tidewell::gRPC::Message reply;
  for (int round = 0; round < rounds; ++round) {
    Require(consumer.RoundTrip(FirstRequest(), reply), "bare echo reply");
  }
  const long bareKb = ResidentKilobytes(bare.Pid());

  const std::string figure = "resident memory after " + std::to_string(rounds) + " verifications and " +
                             std::to_string(rounds) + " replies";
  std::printf("%-56s %10.1f MB %10.1f MB  %+.1f MB goal <= +10 MB\n", figure.c_str(), pluginKb / 1024.0,
              bareKb / 1024.0, (pluginKb - bareKb) / 1024.0);
}

// The last interaction of a pact of 1000 against the last of a pact of 10, each as a host
// verifies it (preparation, then verification), and the log each costs.
void PactSizeRows(HostedPlugin& host, int rounds) {
  TestRelay relay;
  Responder provider(relay.Address(), kResponseTopic, kProviderAnswer);
  Require(relay.WaitForParticipants(1, kWait), "the provider did not join");

  // The first use of each pact, outside the figures.
  const auto firstLog = host.LogBytes();
  const HostRequests large = RequestsFor(host, relay, BulkPact(kLargePact), LastKey(kLargePact));
  RequirePassed(host.Verify(large.verify));
  const double firstLogBytes = static_cast<double>(host.LogBytes() - firstLog);
  const HostRequests small = RequestsFor(host, relay, BulkPact(kSmallPact), LastKey(kSmallPact));
  RequirePassed(host.Verify(small.verify));

  auto verify = [&host](const HostRequests& requests) {
    return Milliseconds([&] {
      Require(host.Prepare(requests.prepare).has_interactiondata(), "preparation");
      RequirePassed(host.Verify(requests.verify));
    });
  };
  Samples largeTimes, smallTimes, logBytes;
  for (int round = 0; round < rounds; ++round) {
    const auto before = host.LogBytes();
    largeTimes.push_back(verify(large));
    logBytes.push_back(static_cast<double>(host.LogBytes() - before));
    smallTimes.push_back(verify(small));
  }
  std::printf("%-56s %10.3f ms %10.3f ms  x%-6.2f goal <= x3 (bare column: the pact of %d)\n",
              "last interaction of a pact of 1000 vs of 10", Median(largeTimes), Median(smallTimes),
              Median(largeTimes) / Median(smallTimes), kSmallPact);
  std::printf("%-56s %10.1f kB %13s  goal <= 64 kB (first use of the pact: %.1f kB)\n",
              "log per verification of the pact of 1000", Median(logBytes) / 1024, "-", firstLogBytes / 1024);
  std::printf("%-56s %10.0f kB\n", "pact of 1000 (text)",
              static_cast<double>(large.verify.pact().size()) / 1024);
}

void StartupRow(int rounds) {
  Samples plugin, bare;
  for (int round = 0; round < rounds; ++round) {
    plugin.push_back(StartupMilliseconds(TIDEWELL_PLUGIN_EXECUTABLE));
    bare.push_back(StartupMilliseconds(TIDEWELL_BARE_PEER));
    Require(plugin.back() > 0 && bare.back() > 0, "a program announced no port");
  }
  PrintRatioRow("start-up to the port line (bare: a gRPC server)", Median(plugin), Median(bare), "ms",
                "goal <= x1.2");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: %s [iterations (default 300)]\n", argv[0]);
    return 2;
  }
  std::printf(
      "Medians of %d iterations. Plugin: the tidewell-plugin process called over gRPC as a Pact host\n"
      "calls it. Bare: plain gRPC clients (synchronous API) in this program on the same loopback relay.\n"
      "A bare verification's new channel shares a kept connection to the relay (gRPC's subchannel\n"
      "pool), here and behind a host call in the bare peer process alike, as the plugin keeps its\n"
      "relay channels.\n\n",
      rounds);
  std::printf("%-56s %13s %13s  %s\n", "figure", "plugin", "bare", "ratio");
  std::fflush(stdout);
  try {
    HostedPlugin host(TIDEWELL_PLUGIN_EXECUTABLE);
    VerificationRow(host, rounds);
    InProcessVerificationRow(rounds);
    MockReplyRow(host, rounds);
    MemoryRow(host, rounds);
    PactSizeRows(host, rounds);
    StartupRow(rounds);
  } catch (const std::exception& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "tidewell-bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
