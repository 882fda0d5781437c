// The engine host's operator operations: start and stop with their event-log
// lines and result texts, the binding checks, settings reloads and the stop
// hand-over between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Common/uProgramMode.h"
#include "HTTPRedirect/uEngineHooks.h"
#include "platform/MessageBox.h"
#include "tests/HTTPRedirect/HostFixture.h"

namespace {

using hosttest::FreePort;
using hosttest::HostTest;
using hosttest::Settings;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

class EngineHost : public HostTest {
 protected:
  // One enabled domain listening on Port, written and loaded.
  void LoadOneDomain(int port) {
    Settings s;
    s.AddDomain("shop.example", port, 1);
    s.Save();
    // ASSERT_EQ in a void helper returns only from the helper, so a failed load still lets the
    // calling test go on; the caller then meets the failure in its later checks.
    ASSERT_EQ(Load(), "Settings reloaded");
  }
};

TEST_F(EngineHost, StartAndStopWriteTheirLinesAndResults) {
  // The name set here appears verbatim as the third line the start writes.
  SetInstallTypeName("Vantrell Program");
  const int port = FreePort();
  LoadOneDomain(port);
  // Since(mark) yields only the lines written after this point, and WithoutStats filters
  // statistics lines out, so the list below holds just the start's own lines.
  size_t mark = Mark();
  EXPECT_EQ(Start(), "Server started");
  EXPECT_EQ(State(), 1);
  EXPECT_TRUE(Host().HTTPServer->Active());
  // The whole sequence is compared, including the loopback probe of the port and the second
  // "Starting HTTP Listener..." after it; any reordering of the start steps fails here.
  EXPECT_EQ(WithoutStats(Since(mark)),
            (Lines{"Server starting...", "  Version = 2.2.51", "  Install type = Vantrell Program",
                   Format("Preparing to listen on all local IPs:%d", port), "Starting HTTP Listener...",
                   Format("Checking for listening server on 127.0.0.1:%d", port), "Starting HTTP Listener...",
                   "HTTP Listener started", "Starting HTTPS Listener...", "Verifying Load Balancing Servers...",
                   "Load Balancing Servers verified", "Server started"}));
  // RawConnect yields -1 when no connection is made, so a real socket proves the port is bound.
  EXPECT_NE(tcptest::RawConnect(port).Get(), -1) << "the listener takes connections";

  mark = Mark();
  EXPECT_EQ(Stop(), "SERVER STOPPED");
  EXPECT_EQ(State(), 3);
  EXPECT_FALSE(Host().HTTPServer->Active());
  // The stop's lines end with an empty string, which the expected list must keep.
  EXPECT_EQ(WithoutStats(Since(mark)),
            (Lines{"Stopping Server!", "Server stopping...", "Disabling server...", "Disabling HTTP server...",
                   "Disabled HTTP server", "Terminating pooled threads...", "SERVER STOPPED", ""}));
  // A failed connect shows the stop closes the socket rather than only changing the state.
  EXPECT_EQ(tcptest::RawConnect(port).Get(), -1) << "nothing listens after the stop";

  // The listener keeps its bindings; the next start rebuilds them.
  EXPECT_EQ(Start(), "Server started");
  // A second start and stop on the same host object both succeed.
  EXPECT_EQ(Stop(), "SERVER STOPPED");
}

// Start on a running engine and Stop on a stopped one change no state. Each writes one refusal
// line, and Stop writes its opening line before the refusal.
TEST_F(EngineHost, StartWhileRunningAndStopWhileStoppedChangeNothing) {
  LoadOneDomain(FreePort());
  ASSERT_EQ(Start(), "Server started");
  size_t mark = Mark();
  EXPECT_EQ(Start(), "Server not stopped");
  EXPECT_EQ(State(), 1);
  EXPECT_EQ(WithoutStats(Since(mark)), Lines{"Server not stopped"});
  ASSERT_EQ(Stop(), "SERVER STOPPED");

  mark = Mark();
  EXPECT_EQ(Stop(), "Server not running!");
  EXPECT_EQ(State(), 3);
  EXPECT_EQ(WithoutStats(Since(mark)), (Lines{"Stopping Server!", "Server not running!"}));
}

// A stop on another thread marks "stopping" before it waits for the lock a
// start holds: the start finds its own listener still listening.
TEST_F(EngineHost, StartWhileAStopWaitsForTheLockChangesNothing) {
  LoadOneDomain(FreePort());
  ASSERT_EQ(Start(), "Server started");
  // With the listener active, state 2 is what the other thread's stop leaves before it takes the
  // lock.
  Host().Stats->ServerState = 2;
  const size_t mark = Mark();
  // Start sees state 2 and refuses it like state 1, keeping the listener active and the state at
  // 2.
  EXPECT_EQ(Start(), "Server not stopped");
  EXPECT_EQ(State(), 2);
  EXPECT_TRUE(Host().HTTPServer->Active());
  EXPECT_EQ(WithoutStats(Since(mark)), Lines{"Server not stopped"});
  // A stop still completes from state 2 and ends in state 3.
  EXPECT_EQ(Stop(), "SERVER STOPPED");
  EXPECT_EQ(State(), 3);
}

TEST_F(EngineHost, PortTakenByAnotherProgramFailsTheStart) {
  // other holds the port until the test ends, so the domain loaded below collides with it.
  SocketHandle other = tcptest::RawListener();
  const int port = tcptest::PortOf(other.Get());
  LoadOneDomain(port);
  // The result joins two ERROR lines with CRLF, and the second carries the error text.
  EXPECT_EQ(Start(), "ERROR : Failed to start server. \r\nERROR : The error message was:Operation aborted");
  EXPECT_EQ(State(), 3);
  EXPECT_FALSE(Host().HTTPServer->Active());
  // The loopback probe logs the collision before the start itself fails.
  EXPECT_TRUE(Logged(Format("ERROR : Failed to start server, there is already a server listening to 127.0.0.1:%d", port)));
  // The failure text is two stamped lines.
  EXPECT_TRUE(Logged("ERROR : The error message was:Operation aborted"));
}

TEST_F(EngineHost, InteractiveStartShowsItsFailures) {
  auto boxer = std::make_unique<RecordingMessageBoxer>();
  RecordingMessageBoxer* boxes = boxer.get();
  InstallMessageBoxer(std::move(boxer));
  SocketHandle other = tcptest::RawListener();
  const int port = tcptest::PortOf(other.Get());
  LoadOneDomain(port);
  // Interactive is set just around this Start and cleared right after it.
  Host().Interactive = true;
  const std::string msg = Start();
  Host().Interactive = false;
  // The probe's own box, then the start's.
  ASSERT_EQ(boxes->shown.size(), 2u);
  EXPECT_EQ(boxes->shown[0].text,
            Format("ERROR : Failed to start server, there is already a server listening to 127.0.0.1:%d", port));
  // The second box shows exactly the text Start returned.
  EXPECT_EQ(boxes->shown[1].text, msg);
  for (const auto& box : boxes->shown) {
    EXPECT_EQ(box.caption, "Vantrell Switch");
    EXPECT_EQ(box.type, TMsgDlgType::mtError);
  }
  // After this, boxes must not be used.
  InstallMessageBoxer(nullptr);
}

TEST_F(EngineHost, RefusedBindings) {
  struct Case {
    TcpBinding binding;
    std::string msgStart;
    uint8_t stateAfter;  // 0 = unchanged
  };
  // The same free port serves the unreachable-address case and the loopback pass below.
  const int port = FreePort();
  const Case cases[] = {
      {{"1.2.3.256", 80}, "ERROR : Failed to start server, invalid IP number for binding 1.2.3.256:80.", 0},
      {{"", 70000}, "ERROR : Failed to start server, port must be in range 0 to 65535 for binding :70000!", 0},
      {{"", -1}, "ERROR : Failed to start server, port must be in range 0 to 65535 for binding :-1!", 0},
      // An address of no local interface: the probe fails, then the test bind.
      {{"192.0.2.1", port}, Format("ERROR : Failed to start server, could not bind to 192.0.2.1:%d, error was:\r\n", port),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msgStart);
    // The state is reset to 0 before each case. A stateAfter of 0 therefore shows the check left
    // the state untouched, and only the bind failure moves it to 3.
    Host().Stats->ServerState = 0;
    // msg starts as "old" so each check shows CheckBinding replaces the text rather than appending
    // to it.
    std::string msg = "old";
    EXPECT_FALSE(Host().CheckBinding(msg, c.binding));
    EXPECT_EQ(msg.substr(0, c.msgStart.size()), c.msgStart);
    // A message ending in a newline is followed by a system error text that varies, so only its
    // prefix is compared; every other message must match in full.
    if (c.msgStart.back() != '\n') {
      EXPECT_EQ(msg, c.msgStart);
    }
    EXPECT_EQ(State(), c.stateAfter);
    // The log is searched up to the first '\r'. For the bind case that is "...error was:" alone;
    // the other messages have no '\r', so find gives npos and substr keeps the whole text.
    EXPECT_TRUE(Logged(c.msgStart.substr(0, c.msgStart.find('\r'))));
  }
  // A free port on the loopback passes, as does port 0.
  std::string msg = "old";
  EXPECT_TRUE(Host().CheckBinding(msg, {"127.0.0.1", port}));
  // A passing check clears msg to "".
  EXPECT_EQ(msg, "");
  EXPECT_TRUE(Host().CheckBinding(msg, {"", 0}));
}

TEST_F(EngineHost, NoEnabledDomainStartsListeningNowhere) {
  Settings s;
  // AddDomain returns the domain, so it is disabled before Save writes it.
  s.AddDomain("off.example", FreePort(), 1)->Enabled = false;
  s.Save();
  ASSERT_EQ(Load(), "Settings reloaded");
  const size_t mark = Mark();
  // Start succeeds with no enabled domain, logs the note and makes zero bindings.
  EXPECT_EQ(Start(), "Server started");
  const Lines lines = Since(mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Note: No active domains configured, Vantrell Switch isn't listening on any ports!"),
            lines.end());
  EXPECT_EQ(Host().HTTPServer->BindingCount(), 0);
}

TEST_F(EngineHost, LoadSettingsWithoutFileAndTheMaxThreadsTable) {
  // The client threads' overload rule reads the pool size before any
  // statistics tick has copied it.
  EXPECT_EQ(Host().Stats->PoolSize, 40);
  // A missing file still applies the default of 150, and the change is logged with the old and new
  // sizes.
  EXPECT_EQ(Load(), "No settings file found!");
  EXPECT_EQ(Host().Stats->PoolSize, 150);
  EXPECT_TRUE(Logged("MaxThreadsToPool changed from 40 to 150."));
  EXPECT_EQ(Host().HTTPThreadPool->PoolSize(), 150);

  struct Case {
    int32_t maxThreads;
    int expectedPool;
    std::string line;  // "" = none
  };
  // The cases run in order, each on the pool the one before left. 0 and -5 keep 150 with no line,
  // and 150 equals the current size, so no line either. 60 changes the pool and logs, then 0 keeps
  // 60, so a non-positive value keeps the current size.
  const Case cases[] = {
      {0, 150, ""},
      {-5, 150, ""},
      {150, 150, ""},
      {60, 60, "MaxThreadsToPool changed from 150 to 60."},
      {0, 60, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxThreads);
    Settings s;
    s.handler.MaxThreads = c.maxThreads;
    s.Save();
    const size_t mark = Mark();
    EXPECT_EQ(Load(), "Settings reloaded");
    EXPECT_EQ(Host().HTTPThreadPool->PoolSize(), c.expectedPool);
    EXPECT_EQ(Host().Stats->PoolSize, c.expectedPool);
    const Lines lines = Since(mark);
    // The change line, when there is one, must be the last line of the load.
    EXPECT_EQ(lines.empty() ? std::string() : lines.back(), c.line);
  }
}

TEST_F(EngineHost, FirstEnabledDomainWhileRunningRestartsTheListeners) {
  ASSERT_EQ(Load(), "No settings file found!");
  ASSERT_EQ(Start(), "Server started");
  // Running with no domain gives zero bindings.
  EXPECT_EQ(Host().HTTPServer->BindingCount(), 0);

  const int port = FreePort();
  const size_t mark = Mark();
  // The first enabled domain arriving while the engine runs makes the load stop and start it. The
  // lines open with "Stopping Server!", end with "Server started", and the new port accepts
  // connections.
  LoadOneDomain(port);
  const Lines lines = WithoutStats(Since(mark));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Stopping Server!");
  EXPECT_NE(std::find(lines.begin(), lines.end(), Format("Preparing to listen on all local IPs:%d", port)), lines.end());
  EXPECT_EQ(lines.back(), "Server started");
  EXPECT_EQ(State(), 1);
  EXPECT_NE(tcptest::RawConnect(port).Get(), -1);
}

TEST_F(EngineHost, LastDomainDisabledRestartsEvenAStoppedEngine) {
  const int port = FreePort();
  LoadOneDomain(port);
  ASSERT_EQ(Start(), "Server started");
  ASSERT_EQ(Stop(), "SERVER STOPPED");

  Settings s;
  // The same domain, now disabled, leaves no enabled domain.
  s.AddDomain("shop.example", port, 1)->Enabled = false;
  s.Save();
  EXPECT_EQ(Load(), "Settings reloaded");
  EXPECT_EQ(State(), 1) << "a reload without an enabled domain restarts the engine";
  EXPECT_EQ(Host().HTTPServer->BindingCount(), 0);
  // The restarted engine has no bindings, so the old port is refused.
  EXPECT_EQ(tcptest::RawConnect(port).Get(), -1);
}

// A kill during a save leaves its temporary copy beside the settings file,
// its backup or the affinity file; the first load of the next start removes
// every such copy and says how many in one line. The real files stay as
// they are.
TEST_F(EngineHost, FirstLoadRemovesTheTemporaryFilesOfInterruptedSaves) {
  Settings s;
  s.Save();
  s.handler.GateName = "second save";
  s.Save();  // settings.dat.old as well
  // This writes an affinity file, so all three real files exist.
  WriteWholeFile("data/lbconnections.bin", std::string("\x01\0\0\0\0\0\0\0", 8));
  const char* const real[] = {"data/settings.dat", "data/settings.dat.old", "data/lbconnections.bin"};
  std::vector<std::string> before;
  for (const char* file : real) {
    before.push_back(ReadWholeFile(file));
    // Each copy carries its real file's content and the same suffix.
    WriteWholeFile(std::string(file) + ".tmp-a1B2c3", before.back());
  }

  const size_t mark = Mark();
  ASSERT_EQ(Load(), "Settings reloaded");
  for (size_t i = 0; i < std::size(real); ++i) {
    EXPECT_FALSE(FileExists(std::string(real[i]) + ".tmp-a1B2c3")) << real[i];
    EXPECT_EQ(ReadWholeFile(real[i]), before[i]) << real[i];
  }
  const Lines lines = Since(mark);
  // Exactly one "Removed" line; it is the load's first line and counts all 3 copies.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Removed", 0) == 0; }),
            1);
  EXPECT_EQ(lines.front(), "Removed 3 temporary files left by interrupted saves");
}

TEST_F(EngineHost, CorruptSettingsKeepTheRunningConfiguration) {
  const int port = FreePort();
  LoadOneDomain(port);
  ASSERT_EQ(Start(), "Server started");
  // The settings file is overwritten with text that cannot load while the engine runs.
  WriteWholeFile(SettingsFileName, "not a settings file at all");
  const std::string msg = Load();
  // The result starts with "LoadSettings failed : " and is logged as is. The enabled domain, state
  // 1 and the listening port from the earlier load remain.
  EXPECT_EQ(msg.rfind("LoadSettings failed : ", 0), 0u) << msg;
  EXPECT_TRUE(Logged(msg));
  EXPECT_EQ(Config().CountEnabledDomains(), 1);
  EXPECT_EQ(State(), 1);
  EXPECT_NE(tcptest::RawConnect(port).Get(), -1);
}

TEST_F(EngineHost, StopFromAnotherThreadWaitsForTheMainLoop) {
  LoadOneDomain(FreePort());
  ASSERT_EQ(Start(), "Server started");
  // returned is atomic because the main thread polls it while stopper sets it. msg and stateSeen
  // are plain and read only after join.
  std::atomic<bool> returned{false};
  std::string msg;
  uint8_t stateSeen = 0;
  std::thread stopper([&] {
    Host().StopServer(msg);
    stateSeen = State();
    returned = true;
  });
  // Without the main loop the stop timer cannot fire.
  std::this_thread::sleep_for(400ms);
  // After 400 ms without pumping, the stopper is still blocked inside StopServer.
  EXPECT_FALSE(returned);
  // PumpUntil runs the main loop until the stopper returns.
  EXPECT_TRUE(PumpUntil([&] { return returned.load(); }));
  stopper.join();
  EXPECT_EQ(msg, "SERVER STOPPED");
  // The state read right after StopServer returns is already 3.
  EXPECT_EQ(stateSeen, 3) << "the waiter sees the final state";
}

// A thread that ignores the stop for a while, so that deactivation times out.
class StubbornThread : public PeerThread {
 protected:
  // Run sleeps 600 ms before stopping itself; the test below expects deactivation to time out
  // during that sleep.
  void Run() override {
    std::this_thread::sleep_for(600ms);
    Stop();
  }
};

TEST_F(EngineHost, FailedStopStillReturnsWithItsResult) {
  LoadOneDomain(FreePort());
  // Each client thread the server makes becomes a StubbornThread.
  Host().SetThreadClass([] { return std::make_unique<StubbornThread>(); });
  Host().HTTPServer->SetTerminateWaitTime(20);
  ASSERT_EQ(Start(), "Server started");
  const int port = Host().HTTPServer->ListeningPort(0);
  SocketHandle client = tcptest::RawConnect(port);
  // One active thread serves the connection, so the stop has a thread to terminate.
  ASSERT_TRUE(tcptest::WaitUntil([&] { return Host().HTTPServer->ActiveThreadCount() == 1; }));

  std::string msg;
  std::atomic<bool> returned{false};  // msg is the stopper's until it returns
  std::thread stopper([&] {
    Host().StopServer(msg);
    returned = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return returned.load(); }));
  stopper.join();
  // The result reports the failure, the log holds the timeout reason, and the state still reaches
  // 3.
  EXPECT_EQ(msg, "HTTP Server Stop failed!");
  EXPECT_TRUE(Logged("Stop server failed : Terminate Thread Timeout"));
  EXPECT_EQ(State(), 3) << "the listener is inactive after the failed stop";
}

TEST_F(EngineHost, HooksPointAtTheHostUntilItGoes) {
  std::string msg;
  EngineHooks::RestartServer(nullptr, msg);
  EXPECT_EQ(msg, "") << "creation does not assign the restart hook";
  Host().RegisterHooks();
  EngineHooks::RestartServer(nullptr, msg);
  // Once registered, a restart of a stopped host answers "Server not running", without the
  // exclamation mark Stop uses.
  EXPECT_EQ(msg, "Server not running");
  EXPECT_EQ(EngineHooks::GetDomainHandler(), &Config());
  EXPECT_FALSE(EngineHooks::IsServerRunning());

  LoadOneDomain(FreePort());
  EngineHooks::StartServer(nullptr, msg);
  EXPECT_EQ(msg, "Server started");
  EXPECT_TRUE(EngineHooks::IsServerRunning());
  // A restart of a running engine ends with "Server started".
  EngineHooks::RestartServer(nullptr, msg);
  EXPECT_EQ(msg, "Server started");
  EngineHooks::StopServer(nullptr, msg);
  EXPECT_EQ(msg, "SERVER STOPPED");

  // A log through the domain handler reaches the event log with a "Web Admin : " prefix.
  Config().Log("login from 10.0.0.1");
  EXPECT_TRUE(Logged("Web Admin : login from 10.0.0.1"));

  // Destroying the host unhooks it: StartServer leaves msg as it was, and the handler and
  // dmHTTPBase read null.
  host_.reset();
  msg = "untouched";
  EngineHooks::StartServer(nullptr, msg);
  EXPECT_EQ(msg, "untouched");
  EXPECT_EQ(EngineHooks::GetDomainHandler(), nullptr);
  EXPECT_EQ(dmHTTPBase.load(), nullptr);
}

TEST_F(EngineHost, ConnectionArrivingDuringTheStopIsNotRegistered) {
  LoadOneDomain(FreePort());
  ASSERT_EQ(Start(), "Server started");
  const int port = Host().HTTPServer->ListeningPort(0);
  const int32_t live = Host().Stats->LiveConnections;
  // State 2 with the listener active: a connection arriving now is closed and not counted in
  // LiveConnections.
  Host().Stats->ServerState = 2;
  tcptest::RawPeer client(tcptest::RawConnect(port));
  EXPECT_TRUE(client.SeesClose());
  EXPECT_EQ(Host().Stats->LiveConnections, live);
  // The state returns to 1, matching the still-active listener.
  Host().Stats->ServerState = 1;
}

}  // namespace
