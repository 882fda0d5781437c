// build/vantrell started the way systemd starts the unit: the marker set, a
// notify socket to report to, and stopped with SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "host/ServiceHost.h"
#include "host/uGlobalName.h"
#include "platform/SysUtils.h"
#include "tests/Common/ClientRoadHost.h"
#include "tests/Common/TempFolder.h"
#include "tests/host/ProgramProcess.h"
#include "tests/platform/NotifySocket.h"

namespace {

using namespace std::chrono_literals;
using programtest::EventLog;
using programtest::Program;

// A search path in which systemctl says the system is running, whatever the
// machine's systemd says.
std::string RunningSystemPath(const std::string& folder) {
  ::mkdir((folder + "bin").c_str(), 0755);
  WriteWholeFile(folder + "bin/systemctl", "#!/bin/sh\necho running\n");
  ::chmod((folder + "bin/systemctl").c_str(), 0755);
  const char* path = std::getenv("PATH");
  return folder + "bin:" + (path != nullptr ? path : "/usr/bin:/bin");
}

TEST(ServiceRun, ReportsReadyOnceItServesAndSavesTheAffinityTableOnSigterm) {
  if (IsGlobalNameRegistered("VantrellHSService") || IsGlobalNameRegistered("VantrellHSProgram"))
    GTEST_SKIP() << "an instance already runs on this machine";
  TempFolder folder;
  roadtest::ScriptedBackend backend(roadtest::Answer(roadtest::Ok("hello")));
  const int port = tcptest::FreePort();
  programtest::WriteShopSettings(folder.Path(), port, backend.Port());
  const std::string searchPath = RunningSystemPath(folder.Path());

  size_t logBefore = 0;
  const std::string sockets[] = {folder.Path() + "notify", "@vantrell-service-run-" + std::to_string(::getpid())};
  for (const std::string& socketName : sockets) {
    SCOPED_TRACE(socketName);
    NotifySocket notify(socketName);
    ASSERT_TRUE(notify.Bound());
    Program run(folder.Path(), {},
                {{kServiceMarkerVariable, "1"}, {"NOTIFY_SOCKET", socketName}, {"PATH", searchPath}});
    const std::string ready = notify.Receive();
    if (ready.empty() && run.RefusedAsSecond()) GTEST_SKIP() << "an instance started elsewhere";
    ASSERT_EQ(ready, "READY=1") << run.Output();
    if (socketName == sockets[0]) {
      // It serves once it says so; the request makes the affinity entry.
      roadtest::Client c(port);
      c.Send("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
      EXPECT_EQ(c.ReadResponse().body, "hello");
    } else {
      // The next start restored the client's affinity entry.
      EXPECT_TRUE(tcptest::WaitUntil(
          [&] { return EventLog(folder.Path()).find("LBConn=1, ", logBefore) != std::string::npos; }, 10000ms));
    }
    EXPECT_EQ(notify.Receive(false), "");  // READY once, nothing else meanwhile
    EXPECT_EQ(run.Signal(SIGTERM), 0) << run.Output();
    EXPECT_EQ(notify.Receive(false), "STOPPING=1");
    const std::string log = EventLog(folder.Path());
    EXPECT_NE(log.find("|SERVER STOPPED\r\n", logBefore), std::string::npos);
    EXPECT_TRUE(FileExists(folder.Path() + "data/lbconnections.bin"));
    logBefore = log.size();
  }
}

// systemctl reload sends SIGHUP: the service reads its settings again, as the
// console's Reload Settings does, and runs on. A program run closes on it
// (its terminal hung up).
TEST(ServiceRun, SighupReloadsTheServiceAndClosesTheProgram) {
  if (IsGlobalNameRegistered("VantrellHSService") || IsGlobalNameRegistered("VantrellHSProgram"))
    GTEST_SKIP() << "an instance already runs on this machine";
  TempFolder folder;
  roadtest::ScriptedBackend shop(roadtest::Answer(roadtest::Ok("shop")));
  roadtest::ScriptedBackend news(roadtest::Answer(roadtest::Ok("news")));
  const int port = tcptest::FreePort();
  programtest::WriteShopSettings(folder.Path(), port, shop.Port());
  const std::string socketName = folder.Path() + "notify";
  NotifySocket notify(socketName);
  ASSERT_TRUE(notify.Bound());
  Program service(folder.Path(), {},
                  {{kServiceMarkerVariable, "1"}, {"NOTIFY_SOCKET", socketName},
                   {"PATH", RunningSystemPath(folder.Path())}});
  const std::string ready = notify.Receive();
  if (ready.empty() && service.RefusedAsSecond()) GTEST_SKIP() << "an instance started elsewhere";
  ASSERT_EQ(ready, "READY=1") << service.Output();

  // The file gains a second site on the same port, behind a back end of its own.
  programtest::WriteShopSettings(folder.Path(), port, shop.Port(), [&](TDomainHandler& h, TServerCluster&) {
    programtest::AddSite(h, "news", "newsfarm", port, news.Port());
  });
  ::kill(service.Pid(), SIGHUP);
  EXPECT_TRUE(tcptest::WaitUntil(
      [&] { return EventLog(folder.Path()).find("|Reload on SIGHUP : Settings reloaded\r\n") != std::string::npos; },
      10000ms))
      << EventLog(folder.Path());
  for (const auto& [host, body] : {std::pair<std::string, std::string>{"news.example", "news"}, {"shop.example", "shop"}}) {
    roadtest::Client c(port);
    c.Send("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body, body) << host;
  }
  EXPECT_FALSE(service.Exited());
  EXPECT_EQ(notify.Receive(false), "");  // no stop meanwhile
  EXPECT_EQ(service.Signal(SIGTERM), 0) << service.Output();

  Program program(folder.Path(), {"prog"});
  ASSERT_TRUE(program.WaitForOutput("Server started\n")) << program.Output();
  EXPECT_EQ(program.Signal(SIGHUP), 0) << program.Output();
  EXPECT_NE(program.Output().find("SERVER STOPPED\n"), std::string::npos) << program.Output();
}

}  // namespace
