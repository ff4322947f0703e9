// Provider side of the plugin protocol: PrepareInteractionForVerification hands the host one
// interaction of a pact; VerifyInteraction sends that interaction's request over the relay and
// judges the answer through a VerifierMessageRelay.
#include <chrono>
#include <cmath>
#include <exception>
#include <iomanip>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "comparison/HostReply.h"
#include "logging/Log.h"
#include "pact/PactFFIImpl.h"
#include "relay/BoundedJson.h"
#include "relay/VerifierMessageRelay.h"
#include "service/InteractionLookup.h"
#include "service/LoggedTexts.h"
#include "service/PactCache.h"
#include "service/PluginServiceImpl.h"
#include "service/RelayTarget.h"
#include "service/RequestLogText.h"
#include "service/StructFields.h"
#include "tidewell_relay.grpc.pb.h"

using grpc::ServerContext;
using grpc::Status;
using nlohmann::json;
using vexa::Tidewell::comparison::MatchingRules;
using vexa::Tidewell::comparison::ReplyText;
using vexa::Tidewell::gRPC::MakeRelay;
using vexa::Tidewell::gRPC::ParseBoundedJson;
using vexa::Tidewell::gRPC::RelayPtr;
using vexa::Tidewell::gRPC::VerifierMessageRelay;
using vexa::Tidewell::logging::LogEntry;
namespace plugin = io::pact::plugin;

namespace {

constexpr std::chrono::seconds kConnectTimeout{2};
constexpr std::chrono::seconds kStreamTimeout{5};
constexpr std::chrono::milliseconds kHalfCloseGrace{50};

// How the log's references name an interaction's data (service/LoggedTexts.h).
constexpr const char* kInteractionDataKind = "interaction data";

// A relay port from the verification config: the number truncated toward zero, or nothing
// when it is NaN or outside the port range (no such target can be reached).
std::optional<int> RelayPort(double number) {
  if (std::isnan(number)) {
    return std::nullopt;
  }
  const double truncated = std::trunc(number);
  if (truncated < 0 || truncated > 65535) {
    return std::nullopt;
  }
  return static_cast<int>(truncated);
}

// The relay target named by the config's "host" (a string) and "port" (a number), or the text
// of the error to report.
struct TargetOrError {
  std::string target;
  std::string error;
};

TargetOrError RelayTargetFromConfig(const google::protobuf::Struct& config) {
  const auto host = GetStructField(config, "host");
  if (!host || host->kind_case() != google::protobuf::Value::kStringValue) {
    return {"", "Host string value not found in config"};
  }
  const auto port = GetStructField(config, "port");
  const std::optional<int> portNumber = port && port->kind_case() == google::protobuf::Value::kNumberValue
                                            ? RelayPort(port->number_value())
                                            : std::nullopt;
  if (!portNumber) {
    return {"", "Port number value not found in config"};
  }
  return {RelayTarget(host->string_value(), *portNumber), ""};
}

}  // namespace

Status PluginServiceImpl::PrepareInteractionForVerification(
    ServerContext*, const plugin::VerificationPreparationRequest* request,
    plugin::VerificationPreparationResponse* response) {
  // Parsed before anything is logged: a pact that is not JSON, or nests deeper than any pact
  // needs, ends the call right here. Each distinct pact text is parsed once (PactCache).
  const std::shared_ptr<CachedPact> cached = pacts.Find(request->pact());
  const PactJson& pact = cached->Json();
  LogEntry(*log) << "PrepareInteractionForVerification" << std::endl;
  LogEntry(*log) << RequestLogText(*request, loggedTexts, {{cached->Text(), cached->Reference()}})
                 << std::endl;
  const std::string& key = request->interactionkey();
  LogEntry(*log) << "Look for interaction key " << key << std::endl;

  const json& interactions = pact.Interactions();
  if (!interactions.is_array()) {
    response->set_error("Failed to parse pact json (expected array property \"interactions\")");
    return Status::OK;
  }
  if (const std::optional<std::size_t> position = pact.Find(key)) {
    const json& interaction = interactions[*position];
    plugin::InteractionData* data = response->mutable_interactiondata();
    plugin::Body* body = data->mutable_body();
    body->set_contenttype("application/json");
    body->set_contenttypehint(plugin::Body::TEXT);
    body->mutable_content()->set_value(interaction.dump());
    // The interaction's compact text, which the host hands back with VerifyInteraction: logged
    // in full (as indented JSON) the first time the interaction is prepared, by reference after.
    const std::string& content = body->content().value();
    std::string reference = LoggedTextReference(kInteractionDataKind, content);
    if (loggedTexts.LoggedBefore(reference)) {
      LogEntry(*log) << "Interaction: " << reference << std::endl;
    } else {
      LogEntry(*log) << "Interaction: " << std::setw(2) << interaction << std::endl;
    }
    // Logged just above, one way or the other.
    LogEntry(*log) << RequestLogText(*data, {{content, std::move(reference)}}) << std::endl;
    return Status::OK;
  }
  LogEntry(*log) << "Not found" << std::endl;
  // The key may be as long as the host likes: cut like every text of a reply.
  response->set_error(ReplyText("Failed to find interaction with key " + key + " in pact"));
  return Status::OK;
}

Status PluginServiceImpl::VerifyInteraction(ServerContext*, const plugin::VerifyInteractionRequest* request,
                                            plugin::VerifyInteractionResponse* response) {
  LogEntry(*log) << "VerifyInteraction" << std::endl;
  const std::shared_ptr<CachedPact> cached = pacts.Find(request->pact());
  const std::string& bodyText = request->interactiondata().body().content().value();
  // The interaction data is the body that PrepareInteractionForVerification logged.
  LogEntry(*log) << RequestLogText(*request, loggedTexts,
                                   {{cached->Text(), cached->Reference()},
                                    {bodyText, LoggedTextReference(kInteractionDataKind, bodyText)}})
                 << std::endl;
  // Every engine call of a verification goes through an adapter of its own.
  vexa::pact::PactFFIImpl adapter;

  try {
    // The engine reads first, so a pact it cannot read is reported in its own words.
    const EnginePact& engine = cached->Engine(adapter);
    const std::size_t position = cached->Json().Position(request->interactionkey());
    LogEntry(*log) << "Interaction index = " << position << std::endl;
    // The engine lists interactions in the order of the pact's "interactions" array. One it
    // does not have is reported here, before the body is read.
    engine.Interaction(position);

    json body = ParseBoundedJson(bodyText);
    std::shared_ptr<const MatchingRules> rules = engine.BodyRules(adapter, position);
    for (const auto& rule : *rules) {
      LogEntry(*log) << "Matching rule path: " << rule->path << std::endl;
    }

    if (!body.is_object() || !body.contains("request")) {
      response->set_error("Expected request property in interaction data body");
      return Status::OK;
    }
    // A missing "contents" or "content" reads as null; a member of another kind than object
    // or null raises the JSON library's type error. The values are read in place: adding
    // members to the body's objects leaves references to the others valid.
    const json& requestValue = body["request"]["contents"]["content"];
    if (!body.contains("response")) {
      response->set_error("Expected response property in interaction data body");
      return Status::OK;
    }
    json& responses = body["response"];
    if (!responses.is_array() || responses.empty()) {
      response->set_error("Expected at least one response in interaction data body");
      return Status::OK;
    }

    const TargetOrError relay = RelayTargetFromConfig(request->config());
    if (!relay.error.empty()) {
      response->set_error(relay.error);
      return Status::OK;
    }
    LogEntry(*log) << "Connecting to grpc relay on " << relay.target << std::endl;
    const std::shared_ptr<grpc::Channel> channel = relayChannels.Get(relay.target);
    const auto stub = vexa::Tidewell::gRPC::Relay::NewStub(channel);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + kConnectTimeout)) {
      response->set_error("Timeout connecting to relay");
      return Status::OK;
    }

    // Released through its RelayPtr: should the stream still run when this handler returns,
    // its call is cancelled and the participant freed once gRPC reports the stream done.
    RelayPtr<VerifierMessageRelay> verifier = MakeRelay<VerifierMessageRelay>(log, std::move(rules));
    verifier->Start(*stub);
    const json& expectedResponse = responses[0]["contents"]["content"];
    verifier->SendRequest(requestValue, expectedResponse);

    bool finished;
    {
      std::unique_lock<std::mutex> doneLock(verifier->doneMutex);
      finished = verifier->WaitDone(doneLock, kStreamTimeout);
      if (!finished) {
        verifier->Log() << "Timeout awaiting relay stream to finish" << std::endl;
        verifier->WriteEnd();
        verifier->WaitDone(doneLock, kHalfCloseGrace);
      }
    }

    if (finished) {
      response->set_allocated_result(verifier->TakeResult().release());
    } else {
      const std::string topic = expectedResponse.value("topic", std::string("<unknown topic>"));
      response->set_error(ReplyText("Timeout awaiting response " + topic));
    }
  } catch (const std::exception& failure) {
    LogEntry(*log) << failure.what() << std::endl;
    // A parse error quotes what it read: raw bytes, and maybe most of a large body.
    response->set_error(ReplyText(failure.what()));
  } catch (...) {
    const char* unknown = "Unknown exception in VerifyInteraction";
    LogEntry(*log) << unknown << std::endl;
    response->set_error(unknown);
  }
  return Status::OK;
}
