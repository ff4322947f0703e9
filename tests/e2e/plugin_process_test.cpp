// The plugin executable as a Pact host sees it: started without arguments in a working
// directory, it announces its port in one line on standard output and then answers the plugin
// protocol on that port, logging to "pluginservice.txt" in that directory.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "plugin.grpc.pb.h"
#include "support/RelayClient.h"
#include "support/TestRelay.h"

namespace {

using namespace std::chrono_literals;
using vexa::Tidewell::e2e::ChildProcess;
using vexa::Tidewell::e2e::TempDir;
using vexa::Tidewell::test::RelayClient;
using vexa::Tidewell::test::TestRelay;
namespace plugin = io::pact::plugin;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::unique_ptr<grpc::ClientContext> WithDeadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + 5s);
  return context;
}

// One synchronous-message interaction, for verifications.
const char* const kPact = R"({
  "consumer": {"name": "QuoteClient"}, "provider": {"name": "QuoteService"},
  "interactions": [{
    "type": "Synchronous/Messages", "key": "quote", "description": "a quote", "pending": false,
    "request": {"contents": {"content": {"topic": "quote.request", "payload": 1},
                             "contentType": "application/json", "encoded": false}},
    "response": [{"contents": {"content": {"topic": "quote.response", "payload": 2},
                               "contentType": "application/json", "encoded": false}}]
  }],
  "metadata": {"pactSpecification": {"version": "4.0"}}
})";

// Waits at most `limit` for the process `pid` to end; true once it has (a zombie counts as
// ended). Event-driven: a pidfd becomes readable when its process exits.
bool AwaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    return errno == ESRCH;  // no such process any more
  }
  pollfd exited{fd, POLLIN, 0};
  const bool ended = poll(&exited, 1, static_cast<int>(limit.count())) > 0;
  close(fd);
  return ended;
}

// While it lives, orphaned descendants of this process are adopted by it instead of by the
// system's reaper, so that a test can reap them and read their exit status.
class AdoptingOrphans {
 public:
  AdoptingOrphans() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~AdoptingOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// A plugin process that this test process adopted; killed and reaped unless reaped already.
class AdoptedProcess {
 public:
  explicit AdoptedProcess(pid_t pid) : pid(pid) {}
  ~AdoptedProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      Reap();
    }
  }

  // Waits for the process's end and returns its wait status.
  int Reap() {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }

 private:
  pid_t pid;
};

// One plugin process in a temporary working directory, with a stub connected to the port it
// announced.
class PluginProcessTest : public ::testing::Test {
 protected:
  // Starts the plugin and reads its start-up line; returns the line.
  std::string Start(ChildProcess::ParentDeath parentDeath = ChildProcess::ParentDeath::kKillsChild) {
    const auto started = std::chrono::steady_clock::now();
    process = std::make_unique<ChildProcess>(TIDEWELL_PLUGIN_EXECUTABLE, workDir.Path(),
                                             std::vector<std::string>{}, parentDeath);
    const std::optional<std::string> line = process->ReadLine(10s);
    startupTime =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    if (!line) {
      ADD_FAILURE() << "the plugin wrote no start-up line";
      return "";
    }
    Connect(*line);
    return *line;
  }

  // Starts the plugin through an abandoning host (abandoning_host.cpp) and connects to it;
  // returns the plugin's process id, 0 when the host reported none.
  pid_t StartThroughHost(const std::vector<std::string>& hostArguments = {}) {
    host = std::make_unique<ChildProcess>(ABANDONING_HOST_EXECUTABLE, workDir.Path(), hostArguments);
    const std::optional<std::string> pid = host->ReadLine(10s);
    const std::optional<std::string> line = host->ReadLine(10s);
    if (!pid || !line) {
      ADD_FAILURE() << "the host reported no plugin";
      return 0;
    }
    Connect(*line);
    return std::stoi(*pid);
  }

  // Connects `stub` to the port that the start-up line announces, if it announces one.
  void Connect(const std::string& startupLine) {
    std::smatch port;
    if (std::regex_match(startupLine, port, std::regex(R"(\{"port": ([0-9]+), "serverKey": ""\})"))) {
      stub = plugin::PactPlugin::NewStub(
          grpc::CreateChannel("127.0.0.1:" + port[1].str(), grpc::InsecureChannelCredentials()));
    }
  }

  std::string Log() const { return ReadFile(workDir.Path() / "pluginservice.txt"); }

  TempDir workDir;
  std::unique_ptr<ChildProcess> host;
  std::unique_ptr<ChildProcess> process;
  std::chrono::microseconds startupTime{0};
  std::unique_ptr<plugin::PactPlugin::Stub> stub;
};

TEST_F(PluginProcessTest, AnnouncesItsPortInOneLineAndWritesNothingElseToStandardOutput) {
  const std::string line = Start();
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"port": [1-9][0-9]*, "serverKey": ""\})"))) << line;
  ASSERT_TRUE(stub);
  std::cout << "start-up to the port line: " << startupTime.count() / 1000.0 << " ms" << std::endl;
  RecordProperty("startup_microseconds", static_cast<int>(startupTime.count()));

  // The server answers on the port it announced.
  plugin::InitPluginResponse response;
  EXPECT_TRUE(stub->InitPlugin(WithDeadline().get(), plugin::InitPluginRequest(), &response).ok());

  EXPECT_EQ(process->KillAndCollectOutput(), "");
}

TEST_F(PluginProcessTest, SimpleMethodsAnswerAndLogTheirNames) {
  { std::ofstream(workDir.Path() / "pluginservice.txt") << "an old log\nfrom an earlier run\n"; }
  Start();
  ASSERT_TRUE(stub);

  plugin::InitPluginRequest init;
  init.set_implementation("plugin-driver-rust");
  init.set_version("0.0.0");
  plugin::InitPluginResponse first;
  plugin::InitPluginResponse second;
  ASSERT_TRUE(stub->InitPlugin(WithDeadline().get(), init, &first).ok());
  ASSERT_TRUE(stub->InitPlugin(WithDeadline().get(), init, &second).ok());
  ASSERT_EQ(first.catalogue_size(), 1);
  EXPECT_EQ(first.catalogue(0).type(), plugin::CatalogueEntry::TRANSPORT);
  EXPECT_EQ(first.catalogue(0).key(), "vexa_Tidewell");
  EXPECT_TRUE(first.catalogue(0).values().empty());
  EXPECT_EQ(second.SerializeAsString(), first.SerializeAsString());

  // Requests with content get the same empty answers as empty ones.
  plugin::Catalogue catalogue;
  catalogue.add_catalogue()->set_key("core/content-matcher/json");
  google::protobuf::Empty empty;
  EXPECT_TRUE(stub->UpdateCatalogue(WithDeadline().get(), catalogue, &empty).ok());

  plugin::CompareContentsRequest compare;
  compare.mutable_expected()->set_contenttype("application/json");
  compare.set_allow_unexpected_keys(true);
  plugin::CompareContentsResponse compared;
  EXPECT_TRUE(stub->CompareContents(WithDeadline().get(), compare, &compared).ok());
  EXPECT_EQ(compared.ByteSizeLong(), 0u);

  plugin::ConfigureInteractionResponse configured;
  EXPECT_TRUE(
      stub->ConfigureInteraction(WithDeadline().get(), plugin::ConfigureInteractionRequest(), &configured)
          .ok());
  EXPECT_EQ(configured.ByteSizeLong(), 0u);
  plugin::ConfigureInteractionRequest configure;
  configure.set_contenttype("application/json");
  EXPECT_TRUE(stub->ConfigureInteraction(WithDeadline().get(), configure, &configured).ok());
  EXPECT_EQ(configured.ByteSizeLong(), 0u);

  plugin::GenerateContentRequest generate;
  generate.mutable_contents()->set_contenttype("application/json");
  plugin::GenerateContentResponse generated;
  EXPECT_TRUE(stub->GenerateContent(WithDeadline().get(), generate, &generated).ok());
  EXPECT_EQ(generated.ByteSizeLong(), 0u);

  // Each entry is flushed as it is written, so the file is complete once the calls returned.
  EXPECT_EQ(Log(),
            "InitPlugin\n"
            "InitPlugin\n"
            "UpdateCatalogue\n"
            "CompareContents\n"
            "ConfigureInteraction\n"
            "\n"
            "ConfigureInteraction\n"
            "contentType: \"application/json\"\n"
            "\n"
            "GenerateContent\n");
}

TEST_F(PluginProcessTest, PluginExitsOnceItsHostIsGone) {
  const AdoptingOrphans adopting;
  // The host exits as soon as it has reported the plugin.
  const pid_t pid = StartThroughHost();
  ASSERT_GT(pid, 0);
  AdoptedProcess plugin(pid);
  const auto hostGone = std::chrono::steady_clock::now();

  ASSERT_TRUE(AwaitExit(pid, 5s)) << "the plugin outlived its host";
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hostGone);
  std::cout << "host gone to plugin gone: " << took.count() << " ms" << std::endl;
  RecordProperty("exit_after_host_milliseconds", static_cast<int>(took.count()));

  const int status = plugin.Reap();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal instead of exiting: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The server was shut down and the service destroyed on the way out.
  EXPECT_NE(Log().find("~PluginServiceImpl\n"), std::string::npos) << Log();
}

TEST_F(PluginProcessTest, PluginExitsSoonAfterItsHostDiesEvenDuringAVerification) {
  const AdoptingOrphans adopting;
  const pid_t pid = StartThroughHost({"--until-killed"});
  ASSERT_GT(pid, 0);
  AdoptedProcess plugin(pid);
  ASSERT_TRUE(stub);

  // A verification against a relay that never answers keeps its handler waiting for 5 s.
  TestRelay relay;
  plugin::VerificationPreparationRequest prepare;
  prepare.set_pact(kPact);
  prepare.set_interactionkey("quote");
  plugin::VerificationPreparationResponse prepared;
  ASSERT_TRUE(stub->PrepareInteractionForVerification(WithDeadline().get(), prepare, &prepared).ok());
  plugin::VerifyInteractionRequest verify;
  verify.set_pact(kPact);
  verify.set_interactionkey("quote");
  *verify.mutable_interactiondata() = prepared.interactiondata();
  (*verify.mutable_config()->mutable_fields())["host"].set_string_value("127.0.0.1");
  (*verify.mutable_config()->mutable_fields())["port"].set_number_value(relay.Port());
  std::thread verifying([&] {
    plugin::VerifyInteractionResponse verified;
    stub->VerifyInteraction(WithDeadline().get(), verify, &verified);
  });
  ASSERT_TRUE(relay.WaitForParticipants(1, 5s));

  host->KillAndCollectOutput();
  const auto hostGone = std::chrono::steady_clock::now();
  const bool exited = AwaitExit(pid, 5s);
  const auto took = std::chrono::steady_clock::now() - hostGone;
  verifying.join();

  ASSERT_TRUE(exited) << "the plugin outlived its host";
  EXPECT_LT(took, 2500ms) << "the plugin waited for the verification";
  const int status = plugin.Reap();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal instead of exiting: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PluginProcessTest, PluginOutlivesTheThreadThatStartedIt) {
  // A host may start the plugin from a thread that ends while the host lives on. Started without
  // the parent-death signal, as a Pact host starts it: the signal comes when the starting thread
  // ends, and would end the plugin here.
  std::thread([this] { Start(ChildProcess::ParentDeath::kLeavesChild); }).join();
  ASSERT_TRUE(stub);

  // Longer than the plugin's interval between checks of its host.
  EXPECT_FALSE(AwaitExit(process->Pid(), 1500ms)) << "the plugin exited while its host lives";
  plugin::InitPluginResponse response;
  EXPECT_TRUE(stub->InitPlugin(WithDeadline().get(), plugin::InitPluginRequest(), &response).ok());
}

TEST_F(PluginProcessTest, ConcurrentCallsNeverMixTwoEntriesOnOneLine) {
  Start();
  ASSERT_TRUE(stub);

  // A request whose debug text spans several lines, so that a torn entry would show.
  plugin::ConfigureInteractionRequest configure;
  configure.set_contenttype("application/json");
  auto& fields = *configure.mutable_contentsconfig()->mutable_fields();
  fields["topic"].set_string_value("orders.created");
  fields["relayAddress"].set_string_value("127.0.0.1:50051");

  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;
  std::vector<std::thread> callers;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        plugin::ConfigureInteractionResponse configured;
        plugin::InitPluginResponse initialised;
        const bool ok =
            (t % 2 == 0)
                ? stub->ConfigureInteraction(WithDeadline().get(), configure, &configured).ok()
                : stub->InitPlugin(WithDeadline().get(), plugin::InitPluginRequest(), &initialised).ok();
        failures[t] += ok ? 0 : 1;
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "caller " << t;
  }

  // Whole entries may follow each other in any order, but every line must be one that a
  // single entry writes, and each as often as the calls made.
  std::map<std::string, int> expected;
  constexpr int kCallsOfEach = kThreads / 2 * kCallsPerThread;
  expected["InitPlugin"] += kCallsOfEach;
  expected["ConfigureInteraction"] += kCallsOfEach;
  for (const std::string& line : Lines(configure.DebugString() + "\n")) {
    expected[line] += kCallsOfEach;
  }
  std::map<std::string, int> written;
  for (const std::string& line : Lines(Log())) {
    ++written[line];
  }
  EXPECT_EQ(written, expected);
}

// The ids of a process's threads; with a name, only of those that have that name.
std::set<std::string> Threads(pid_t pid, const std::string& name = "") {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (name.empty() || taskName == name) {
      ids.insert(task.path().filename().string());
    }
  }
  return ids;
}

TEST_F(PluginProcessTest, VerificationsKeepGrpcsCallbackThreads) {
  Start();
  ASSERT_TRUE(stub);
  TestRelay relay;
  RelayClient provider(relay.Address());
  ASSERT_TRUE(relay.WaitForParticipants(1, 5s));

  plugin::VerifyInteractionRequest request;
  request.set_pact(R"({"consumer": {"name": "c"}, "provider": {"name": "p"},
      "interactions": [{"type": "Synchronous/Messages", "key": "k", "description": "d",
        "request": {"contents": {"content": {"topic": "t.request", "payload": 1}}},
        "response": [{"contents": {"content": {"topic": "t.response", "payload": 1}}}]}],
      "metadata": {"pactSpecification": {"version": "4.0"}}})");
  request.set_interactionkey("k");
  request.mutable_interactiondata()->mutable_body()->mutable_content()->set_value(
      R"({"request": {"contents": {"content": {"topic": "t.request", "payload": 1}}},
          "response": [{"contents": {"content": {"topic": "t.response", "payload": 1}}}]})");
  auto& config = *request.mutable_config()->mutable_fields();
  config["host"].set_string_value("127.0.0.1");
  config["port"].set_number_value(relay.Port());

  // gRPC runs callback calls on a pool of threads named "nexting_thread", built with the first
  // callback call of a channel and joined when the last channel that used it goes. Building
  // and joining the pool for every verification costs more than the rest of a verification.
  std::set<std::string> firstThreads;
  std::set<std::string> secondCallbackThreads;
  for (int round = 0; round < 2; ++round) {
    auto pending = std::async(std::launch::async, [&] {
      plugin::VerifyInteractionResponse response;
      EXPECT_TRUE(stub->VerifyInteraction(WithDeadline().get(), request, &response).ok());
      return response;
    });
    ASSERT_TRUE(provider.WaitForMessages(static_cast<std::size_t>(round) + 1, 5s));
    if (round == 0) {
      firstThreads = Threads(process->Pid());
    } else {
      secondCallbackThreads = Threads(process->Pid(), "nexting_thread");
    }
    provider.Send("t.response", "{}", "1");
    const auto response = pending.get();
    ASSERT_TRUE(response.has_result() && response.result().success()) << response.error();
  }
  // The second verification runs on threads that were there during the first.
  EXPECT_FALSE(secondCallbackThreads.empty());
  for (const std::string& thread : secondCallbackThreads) {
    EXPECT_EQ(firstThreads.count(thread), 1u) << "thread " << thread << " is new";
  }
}

}  // namespace
