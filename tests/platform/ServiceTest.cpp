/*
 * Tests how TService::Run drives a service through start, the ready notice, optional reloads, and
 * stop or shutdown. RecordingService logs each handler call and each notice together with the
 * status at that moment, so the expected lists pin down both the order and the state. Notices go
 * through the notify callback in the run options, and errors go to a recording event log. The
 * fixture resets MainLoop and binds it to the test thread around each test. The last tests send
 * real datagrams through NotifyServiceManager to the socket named in NOTIFY_SOCKET and check how
 * StartedByServiceManager reads its marker variable.
 */
#include "platform/Service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/EventLog.h"
#include "platform/MainLoop.h"
#include "tests/Common/TempFolder.h"
#include "tests/platform/NotifySocket.h"

namespace {

using namespace std::chrono_literals;

// A service that records its handlers and what was reported, and stops the
// way the host's does (it terminates its thread).
class RecordingService : public TService {
 public:
  // The first name is the prefix the event log puts on an error ("SvrTest: boom").
  RecordingService() : TService("SvrTest", "Test") {}

  // Handlers run on another thread, so the list is copied under the mutex and callers compare the
  // copy.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
  }
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> g(mutex_);
    events_.push_back(event);
  }
  TService::TRunOptions Options() {
    TService::TRunOptions options;
    // Adding the status shows that READY is sent once the status is running and STOPPING once it
    // is stop pending.
    options.notify = [this](const std::string& state) { Add(state + " while " + StatusName()); };
    options.eventLog = &eventLog;
    // The lambda reads the field at each call, so tests set systemStopping before calling Run.
    options.systemStopping = [this] { return systemStopping; };
    return options;
  }
  std::string StatusName() const {
    switch (Status()) {
      case TCurrentStatus::csStopped: return "stopped";
      case TCurrentStatus::csStartPending: return "start pending";
      case TCurrentStatus::csRunning: return "running";
      case TCurrentStatus::csStopPending: return "stop pending";
    }
    return "?";
  }

  // Copied into the start handler's result; false lets Run go on without ever reporting ready.
  bool startResult = true;
  // Makes the start handler throw before it sets its result, which tests how a raising start is
  // logged.
  bool failStart = false;
  bool systemStopping = false;
  // Runs inside the start handler after the result is set; tests use it to send controls or end
  // the loop.
  std::function<void()> onStart;
  RecordingEventLogWriter eventLog;

 protected:
  void ServiceStart(bool& started) override {
    Add("start");
    if (failStart) throw std::runtime_error("boom");
    started = startResult;
    if (onStart) onStart();
  }
  // Handles requests until one of the stop handlers calls Terminate.
  void ServiceExecute() override {
    while (!Terminated()) ProcessRequests(true);
  }
  // Terminate ends the execute loop, as the host's service does.
  void ServiceStop(bool&) override {
    Add("stop while " + StatusName());
    Terminate();
  }
  void ServiceShutdown() override {
    Add("shutdown");
    Terminate();
  }
  void ServiceReload() override { Add("reload while " + StatusName()); }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class ServiceRunThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before binding, so IsMainThread is true for the test thread and not for a thread left
    // over from an earlier test.
    MainLoop::Instance().Reset();
    MainLoop::Instance().BindToCurrentThread();
  }
  void TearDown() override { MainLoop::Instance().Reset(); }
};

TEST_F(ServiceRunThreads, StartReportsReadyAndAStopEndsTheRun) {
  struct Case {
    const char* name;
    bool systemStopping;
    bool reloadFirst;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"stop", false, false,
       {"start", "READY=1 while running", "STOPPING=1 while stop pending", "stop while stop pending"}},
      {"shutdown", true, false, {"start", "READY=1 while running", "STOPPING=1 while stop pending", "shutdown"}},
      // A reload leaves the service running; only the stop reports stopping.
      {"reload, then stop", false, true,
       {"start", "READY=1 while running", "reload while running", "STOPPING=1 while stop pending",
        "stop while stop pending"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs a new service on a freshly reset loop, so a Quit or a queued call from the
    // case before cannot carry over.
    MainLoop::Instance().Reset();
    RecordingService service;
    service.systemStopping = c.systemStopping;
    // The main loop turns while the service starts; the request comes from
    // another thread.
    bool ranOnLoop = false;
    // Synchronize runs its call on the main loop, and ranOnLoop records that it did; only then are
    // the controls sent, a reload first when the case asks for one.
    service.onStart = [&] {
      MainLoop::Instance().Synchronize([&] { ranOnLoop = MainLoop::Instance().IsMainThread(); });
      if (c.reloadFirst) service.Control(TServiceControl::scReload);
      service.Control(c.systemStopping ? TServiceControl::scShutdown : TServiceControl::scStop);
    };
    EXPECT_TRUE(service.Run(service.Options()));
    EXPECT_EQ(service.Events(), c.events);
    EXPECT_TRUE(ranOnLoop);
    EXPECT_EQ(service.Status(), TCurrentStatus::csStopped);
  }
}

TEST_F(ServiceRunThreads, AStartThatFailsOrRaisesEndsWithoutReady) {
  RecordingService notStarted;
  notStarted.startResult = false;
  // Only "start" is recorded: a start that reports false sends no READY and calls no stop handler.
  notStarted.Run(notStarted.Options());
  EXPECT_EQ(notStarted.Events(), std::vector<std::string>{"start"});

  MainLoop::Instance().Reset();
  RecordingService raising;
  raising.failStart = true;
  // An exception from the start handler makes Run return false and is written to the event log as
  // a single error whose text is the service name, a colon and the message.
  EXPECT_FALSE(raising.Run(raising.Options()));
  EXPECT_EQ(raising.Events(), std::vector<std::string>{"start"});
  ASSERT_EQ(raising.eventLog.Entries().size(), 1u);
  EXPECT_EQ(raising.eventLog.Entries()[0].text, "SvrTest: boom");
  EXPECT_EQ(raising.eventLog.Entries()[0].type, TEventLogType::etError);
}

TEST_F(ServiceRunThreads, ALoopEndedElsewhereStillStopsTheService) {
  RecordingService service;
  // Quitting the main loop from inside start must still lead to the STOPPING notice and the stop
  // handler, as the expected list shows.
  service.onStart = [] { MainLoop::Instance().Quit(); };
  service.Run(service.Options());
  EXPECT_EQ(service.Events(), (std::vector<std::string>{"start", "READY=1 while running", "STOPPING=1 while stop pending",
                                                        "stop while stop pending"}));
}

TEST(NotifyServiceManager, SendsOneDatagramToAPathOrAnAbstractName) {
  TempFolder folder;
  // A plain file path and a name starting with "@" (an abstract socket name); the process id keeps
  // the abstract name unique between runs.
  const std::string names[] = {folder.Path() + "notify", "@vantrell-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket socket(name);
    ASSERT_TRUE(socket.Bound());
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(NotifyServiceManager("READY=1"));
    EXPECT_TRUE(NotifyServiceManager("STOPPING=1"));
    EXPECT_EQ(socket.Receive(), "READY=1");
    EXPECT_EQ(socket.Receive(), "STOPPING=1");
  }
  ::setenv("NOTIFY_SOCKET", (folder.Path() + "nobody").c_str(), 1);
  // A path with nobody bound to it makes the send fail, which is reported as false.
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyServiceManager("READY=1"));  // nothing to tell
}

TEST(StartedByServiceManager, TheMarkerVariableDecides) {
  ::unsetenv("VT_TEST_MARKER");
  EXPECT_FALSE(StartedByServiceManager("VT_TEST_MARKER"));
  ::setenv("VT_TEST_MARKER", "", 1);
  // A variable that is set but empty counts as absent.
  EXPECT_FALSE(StartedByServiceManager("VT_TEST_MARKER"));
  ::setenv("VT_TEST_MARKER", "1", 1);
  EXPECT_TRUE(StartedByServiceManager("VT_TEST_MARKER"));
  ::unsetenv("VT_TEST_MARKER");
}

}  // namespace
