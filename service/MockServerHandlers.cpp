// The consumer side of the plugin service: StartMockServer joins the relay named in the test
// context as a mock participant and registers the pact's requests and responses with it;
// GetMockServerResults and ShutdownMockServer report, per request topic, whether the expected
// request arrived and matched.
#include <cstddef>
#include <iomanip>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "relay/BoundedJson.h"
#include "relay/MockServerMessageRelay.h"
#include "service/MockServerResults.h"
#include "service/PluginServiceImpl.h"
#include "service/RelayTarget.h"
#include "service/RequestLogText.h"
#include "service/StructFields.h"
#include "tidewell_relay.grpc.pb.h"

using grpc::ServerContext;
using grpc::Status;
using json = nlohmann::json;
using vexa::Tidewell::gRPC::MakeRelay;
using vexa::Tidewell::gRPC::MockEntry;
using vexa::Tidewell::gRPC::MockServerMessageRelay;
using vexa::Tidewell::gRPC::ParseBoundedJson;
using vexa::Tidewell::logging::LogBudget;
using vexa::Tidewell::logging::LogEntry;
namespace plugin = io::pact::plugin;

namespace {

// The mock listens on no port of its own: the host gets these fixed details, and later calls
// are answered from the current participant whatever server key they carry.
constexpr const char* kMockServerKey = "dontknowwhatthisisfor";
constexpr unsigned kMockServerPort = 9999;
constexpr const char* kMockServerAddress = "grpc://127.0.0.1";

constexpr const char* kNoRelayAddress =
    "Failed to start mock server: could not get relay address from transport config";

// All that registering one pact's interactions may log: ample for any ordinary pact, a bound for
// one whose contents would log far more (each response's entry repeats its request, indented).
constexpr std::size_t kRegistrationLogBudget = std::size_t{4} << 20;
constexpr const char* kRegistrationLogLeftOut =
    "... the rest of the pact's interactions is left out of the log";

// test context -> "transport_config" -> "relayAddress"; empty when any step is missing. A
// transport config that is no struct reads as an empty one, an address that is no string as "".
std::string RelayAddressFromTestContext(const google::protobuf::Struct& testContext) {
  std::optional<google::protobuf::Value> transportConfig = GetStructField(testContext, "transport_config");
  if (!transportConfig) {
    return "";
  }
  std::optional<google::protobuf::Value> address =
      GetStructField(transportConfig->struct_value(), "relayAddress");
  if (!address) {
    return "";
  }
  return address->string_value();
}

// The relay to join: the test context's "relayAddress" when it names one, otherwise the host
// interface and port of the request. The Pact engine as host passes a transport's mock server
// an empty test context, so its users name the relay as the mock server's address and port.
std::string RelayAddress(const plugin::StartMockServerRequest& request) {
  std::string address = RelayAddressFromTestContext(request.testcontext());
  if (address.empty() && !request.hostinterface().empty() && request.port() != 0) {
    address = RelayTarget(request.hostinterface(), static_cast<int>(request.port()));
  }
  return address;
}

// Registers every response of every synchronous message of the pact under its request's topic
// (the participant keeps the first one per topic). Contents that are not JSON pass the
// interaction over; a request without a string "topic" throws. What it logs shares one budget.
void RegisterInteractions(vexa::pact::AbstractPactFFI& adapter, const vexa::pact::AbstractPact& pact,
                          MockServerMessageRelay& participant, std::ostream& log) {
  LogBudget budget(kRegistrationLogBudget, kRegistrationLogLeftOut);
  const auto logEntry = [&log, &budget] {
    LogEntry entry(log);
    entry.Within(budget);
    return entry;
  };
  auto interactions = adapter.IterateInteractions(pact);
  while (void* interaction = adapter.NextInteraction(*interactions)) {
    logEntry() << "Interaction iterator: " << interaction << std::endl;
    auto message = adapter.ViewAsSynchronousMessage(interaction);
    if (!message) {
      continue;
    }
    logEntry() << "Message description " << adapter.GetSynchronousMessageDescription(*message) << std::endl;
    const std::string requestText = adapter.GetRequestContentsText(*message);
    logEntry() << "  Request:  " << requestText << std::endl;
    try {
      const json request = ParseBoundedJson(requestText);
      // Values are serialised for the log only while it takes them.
      if (!budget.Spent()) {
        logEntry() << "Request " << std::setw(2) << request << std::endl;
      }
      const std::size_t responses = adapter.CountResponses(*message);
      for (std::size_t index = 0; index < responses; ++index) {
        json response = ParseBoundedJson(adapter.GetResponseContentsText(*message, index));
        if (!budget.Spent()) {
          logEntry() << "Response " << std::setw(2) << response << std::endl;
        }
        const json& topic = request.at("topic");
        if (!budget.Spent()) {
          participant.Log().Within(budget) << "Registering mock response for " << topic.dump()
                                           << "\n  request: " << std::setw(2) << request << std::endl;
        }
        participant.Register(topic.get<std::string>(), MockEntry{request, std::move(response), false, {}});
      }
    } catch (const json::parse_error& error) {
      logEntry() << "Failed to parse message contents: " << error.what() << std::endl;
    }
  }
}

// Fills the `ok` flag and one result per registered topic (MockServerResults and
// ShutdownMockServerResponse have the same fields).
template <class Results>
void FillResults(MockServerMessageRelay& participant, std::ostream& log, Results& results) {
  const bool ok = participant.MatchedAll();
  results.set_ok(ok);
  LogEntry(log) << "messageRelay->MatchedAll(): " << (ok ? 1 : 0) << std::endl;
  FillMockServerResults(participant.Entries(), *results.mutable_results());
}

}  // namespace

Status PluginServiceImpl::StartMockServer(ServerContext*, const plugin::StartMockServerRequest* request,
                                          plugin::StartMockServerResponse* response) {
  LogEntry(*log) << "StartMockServer" << std::endl;
  const std::shared_ptr<CachedPact> cached = pacts.Find(request->pact());
  LogEntry(*log) << RequestLogText(*request, loggedTexts, {{cached->Text(), cached->Reference()}})
                 << std::endl;
  LogEntry(*log) << "testcontext:" << std::endl;
  LogEntry(*log) << request->testcontext().DebugString() << std::endl;

  auto pact = pactAdapter->ParsePact(request->pact());
  auto consumer = pactAdapter->GetConsumer(*pact);
  LogEntry(*log) << "Consumer " << pactAdapter->GetConsumerName(*consumer) << std::endl;
  auto provider = pactAdapter->GetProvider(*pact);
  LogEntry(*log) << "Provider " << pactAdapter->GetProviderName(*provider) << std::endl;

  const std::string relayAddress = RelayAddress(*request);
  if (relayAddress.empty()) {
    response->set_error(kNoRelayAddress);
    return Status::OK;
  }

  // The call keeps what it needs of the channel; the stub is only needed to start it.
  auto channel = grpc::CreateChannel(relayAddress, grpc::InsecureChannelCredentials());
  auto stub = vexa::Tidewell::gRPC::Relay::NewStub(channel);
  std::shared_ptr<MockServerMessageRelay> participant(MakeRelay<MockServerMessageRelay>(log));
  participant->Start(*stub);

  std::shared_ptr<MockServerMessageRelay> previous;
  {
    std::lock_guard<std::mutex> lock(relayMutex);
    previous = std::exchange(messageRelay, participant);
  }
  // Released without relayMutex: its deleter cancels its call, and gRPC may run the call's
  // reactions on this thread.
  previous.reset();

  // Registers into the participant created here, whatever is current by now.
  RegisterInteractions(*pactAdapter, *pact, *participant, *log);

  auto* details = response->mutable_details();
  details->set_key(kMockServerKey);
  details->set_port(kMockServerPort);
  details->set_address(kMockServerAddress);
  return Status::OK;
}

Status PluginServiceImpl::GetMockServerResults(ServerContext*, const plugin::MockServerRequest*,
                                               plugin::MockServerResults* response) {
  LogEntry(*log) << "GetMockServerResults" << std::endl;
  std::lock_guard<std::mutex> lock(relayMutex);
  if (messageRelay) {
    FillResults(*messageRelay, *log, *response);
  }
  return Status::OK;
}

Status PluginServiceImpl::ShutdownMockServer(ServerContext*, const plugin::ShutdownMockServerRequest*,
                                             plugin::ShutdownMockServerResponse* response) {
  LogEntry(*log) << "ShutdownMockServer" << std::endl;
  std::lock_guard<std::mutex> lock(relayMutex);
  if (messageRelay) {
    messageRelay->WriteEnd();
    FillResults(*messageRelay, *log, *response);
  }
  return Status::OK;
}
