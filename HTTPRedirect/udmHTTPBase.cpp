/*
 * Owns the HTTP listener, its thread pool, the event log and the statistics, and runs server
 * start, stop and settings reload for the main loop. The constructor builds the server components,
 * log and statistics first, and only then points the logger, W3C files, engine hooks and timers at
 * the host; the destructor undoes this in reverse. A start checks every binding, then activates
 * the HTTP and SSL listeners, marks the server running and enables the tick timer. A stop marks
 * the state, enables the stop timer, whose handler does the work from the main loop and publishes
 * a result through stopWaiter_, and waits for that result. Pool threads enter through
 * ServerConnect and Server_HTTPExecute, which read Stats->ServerState and turn connections away
 * while the server is stopping or stopped.
 */
#include "HTTPRedirect/udmHTTPBase.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "Common/uCachedLogFileClasses.h"
#include "Common/uDomainHandler.h"
#include "Common/uHTTPHeads.h"
#include "Common/uIPMisc.h"
#include "Common/uLoadBalancingClasses.h"
#include "Common/uLogger.h"
#include "Common/uProgramMode.h"
#include "Common/uStatHolder.h"
#include "HTTPRedirect/uEngineHooks.h"
#include "HTTPRedirect/udmHTTPBaseParts.h"
#include "platform/AntiFreeze.h"
#include "platform/Classes.h"
#include "platform/MessageBox.h"
#include "platform/TcpClient.h"
#include "platform/TcpErrors.h"

// The first host constructed claims this by compare-exchange from null, and the destructor clears
// it only while it still points at that host, so a second host neither replaces nor clears it.
std::atomic<TdmHTTPBase*> dmHTTPBase{nullptr};

namespace {

// The host whose LoggerCallback the global logger calls.
std::atomic<TdmHTTPBase*> loggerOwner{nullptr};

// Delay of the stop timer: the stop work starts this long after StopServer enables it.
constexpr uint32_t kStopTimerMs = 250;
// Tick interval: a connection sweep and an event-log flush once a second while the server runs.
constexpr uint32_t kTickTimerMs = 1000;
// Interval of the statistics timer, the only timer created enabled.
constexpr uint32_t kStatsTimerMs = 250;
// Length of each wait round when StopServer runs on the main thread and must pump events between
// rounds.
constexpr int kStopPollMs = 150;
// How long CheckBinding's probe tries to connect before it concludes nothing listens.
constexpr int kProbeTimeoutMs = 150;

const char* const kBoxCaption = "Vantrell Switch";

// One step above normal; needs the right to raise priority, so it is best
// effort. A pool thread keeps it for its later connections.
void RaiseThreadPriority() {
  // Per thread, so each pool thread lowers its nice value once; without it every connection would
  // lower it again. The flag is set before the call, so a refused setpriority is not retried.
  thread_local bool raised = false;
  if (raised) return;
  raised = true;
  // On Linux, setpriority with PRIO_PROCESS and a thread id acts on that one thread; a nice value
  // one lower is one step higher priority.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, ::getpriority(PRIO_PROCESS, tid) - 1);
}

}  // namespace

// ------------------------------------------------------------ creation

TdmHTTPBase::TdmHTTPBase(MainLoop& loop)
    : loop_(loop),
      programFolder_(IncludeTrailingPathDelimiter(GetCurrentDir())),
      stopWaiter_(std::make_unique<TStopWaiter>()), relay_(std::make_shared<TRelay>()) {
  // Must come first: the pool size read below and SetThreadClass both need HTTPThreadPool.
  CreateServerComponents();
  try {
    // A failure here is rethrown with its reason; the destructor does not run for a host whose
    // constructor throws, which is why hooks, callbacks and timers are registered only further
    // down.
    LogFile = std::make_unique<TLogFile>(programFolder_ + "Log/VT/",
                                         TLogFile::smDateTime, true, "txt", "vt", "");
    LogFile->SetSeparator("|");
  } catch (const std::exception& e) {
    throw EVantrell(std::string("ERROR : Vantrell failed to create log. Logging disabled ;") + e.what());
  }
  Stats = std::make_unique<TStatHolder>();
  // The client threads' overload rule reads it from the first connection on,
  // not only from the first statistics tick.
  Stats->PoolSize = HTTPThreadPool->PoolSize();
  // Every pool thread is a TClientThread; the connection handlers cast to it and skip or stop any
  // other peer.
  SetThreadClass([] { return std::make_unique<TClientThread>(); });

  // Callbacks and hooks point here only once everything they reach exists.
  loggerOwner = this;
  // The W3C file callbacks route write errors, dropped lines and resumed writes into the event
  // log; the destructor clears them before LogFile is freed.
  W3CFiles.SetOnWriteError([this](const std::string& path, const std::string& message, bool repeated) {
    W3CWriteFailed(path, message, repeated);
  });
  W3CFiles.SetOnDropped(
      [this](uint64_t lines) { Log(Format("W3C log queue full : %u lines dropped", lines)); });
  W3CFiles.SetOnResumed([this](const std::string& path, uint64_t lines) {
    Log(Format("W3C log write resumed : %u lines lost on %s", lines, path));
  });
  GlobalLogger->SetOnLog([this](const std::string& line) { LoggerCallback(line); });
  // Unlike the set built by RegisterHooks, this one carries no RestartServerHook.
  TEngineHookSet hooks;
  hooks.Owner = this;
  hooks.StartServerHook = [this](void*, std::string& msg) { StartServer(msg); };
  hooks.StopServerHook = [this](void*, std::string& msg) { StopServer(msg); };
  hooks.ReloadSettingsHook = [this](void*, std::string& msg) { LoadSettings(msg); };
  hooks.IsServerRunningHook = [this] { return IsServerRunning(); };
  hooks.GetDomainHandlerHook = [this] { return GetDomainHandler(); };
  hooks.WebAdminLogHook = [this](TDomainHandler* sender, const std::string& text) { WebAdminLog(sender, text); };
  EngineHooks::Assign(hooks);

  // The stop and tick timers start disabled: StopServer enables the first, a successful start the
  // second.
  Timer_StopServer = loop_.AddTimer(kStopTimerMs, [this] { Timer_StopServerTimer(); }, false);
  Timer_Tick = loop_.AddTimer(kTickTimerMs, [this] { Timer_TickTimer(); }, false);
  Timer_UpdateStats = loop_.AddTimer(kStatsTimerMs, [this] { Timer_UpdateStatsTimer(); }, true);

  // Registers this host as the global only if none holds it yet.
  TdmHTTPBase* none = nullptr;
  dmHTTPBase.compare_exchange_strong(none, this);
}

void TdmHTTPBase::CreateServerComponents() {
  // The pool is made before the server, which is given a pointer to it.
  HTTPThreadPool = std::make_unique<ThreadPool>(kPoolSize);
  HTTPServer = std::make_unique<TcpServer>();
  HTTPServer->SetListenQueue(kListenQueue);
  HTTPServer->SetReuseSocket(true);
  HTTPServer->SetThreadPool(HTTPThreadPool.get());
  HTTPServer->SetTerminateWaitTime(kTerminateWaitTime);
  // Each callback captures this and runs on pool or listener threads, so the destructor
  // deactivates the listener and ends the pool before any member is freed.
  HTTPServer->SetOnConnect([this](PeerThread& t) { Server_HTTPConnect(t); });
  HTTPServer->SetOnExecute([this](PeerThread& t) { Server_HTTPExecute(t); });
  HTTPServer->SetOnDisconnect([this](PeerThread& t) { Server_HTTPDisconnect(t); });
  HTTPServer->SetOnException([this](PeerThread& t, const Exception& e) { Server_HTTPException(t, e); });
  HTTPServer->SetOnListenException([this](const Exception& e) { Server_HTTPListenException(e); });
  HTTPServer->SetOnConnectionCeiling([this](int ceiling) { Server_ConnectionCeiling(ceiling); });
}

// Nothing may reach a part of the host after it is freed: the timers go
// first, then whatever could call in (hooks, console relays), then the
// listeners and the pool, whose threads count on Stats. Only then the
// affinity tables are saved and the rest is freed.
TdmHTTPBase::~TdmHTTPBase() {
  TdmHTTPBase* self = this;
  dmHTTPBase.compare_exchange_strong(self, nullptr);
  loop_.RemoveTimer(Timer_StopServer);
  loop_.RemoveTimer(Timer_Tick);
  loop_.RemoveTimer(Timer_UpdateStats);
  // Hooks and console relays are cut before any teardown, so outside callers cannot reach a
  // half-freed host.
  EngineHooks::ClearOwnedBy(this);
  relay_->Detach();

  // Errors are swallowed here and below: the destructor must not throw and must still reach the
  // pool termination.
  try {
    DeactivateSSLServers();
  } catch (const std::exception&) {
  }
  try {
    HTTPServer->SetActive(false);
  } catch (const std::exception&) {
  }
  // Client threads hold a raw pointer to Stats, so they end here, before Stats is reset.
  HTTPThreadPool->TerminateThreads();

  // A host that never loaded the settings holds empty tables; the file keeps
  // what the last host that ran saved.
  if (!FirstLoad) SaveConnections();

  // No client writes W3C lines any more: the queue is written while the
  // event log its errors go to still exists.
  FlushW3C();
  // These callbacks capture this and write to LogFile; they are cleared after the final flush and
  // before LogFile goes.
  W3CFiles.SetOnWriteError(nullptr);
  W3CFiles.SetOnDropped(nullptr);
  W3CFiles.SetOnResumed(nullptr);
  // Only the registered owner clears the global logger's callback, so a host that took it over
  // keeps it.
  if (loggerOwner == this) {
    GlobalLogger->SetOnLog(nullptr);
    loggerOwner = nullptr;
  }
  // Freed in order: listeners, then the pool they use, then Stats, and LogFile last because every
  // step above may log into it.
  SSLServers.reset();
  HTTPServer.reset();
  HTTPThreadPool.reset();
  Stats.reset();
  LogFile.reset();
}

// The one path used for saving, loading and cleaning up the affinity tables.
std::string TdmHTTPBase::ConnectionsFileName() const {
  return programFolder_ + "data/lbconnections.bin";
}

void TdmHTTPBase::SaveConnections() {
  const std::string path = ConnectionsFileName();
  try {
    // The read lock keeps a reload from changing the cluster tables while they are written. A
    // failure is logged, not thrown, since the destructor calls this.
    TDomainHandler& config = *Stats->DomainHandler;
    ReadLockGuard g(config.Synchronizer);
    config.ServerClusters->SaveConnectionsToFile(path);
  } catch (const std::exception& e) {
    LogFile->WriteLine(Format("Failed to save LB Connections, File=%s. %s.", path, e.what()));
  }
}

// Sums what each file's cleanup removed; only a nonzero total is logged, e.g. two temporaries
// beside the settings file and none elsewhere log "Removed 2 ...".
void TdmHTTPBase::RemoveSaveLeftovers() {
  const std::string settings = programFolder_ + SettingsFileName;
  int removed = 0;
  for (const std::string& file : {settings, settings + ".old", ConnectionsFileName()})
    removed += RemoveAbandonedTemporaries(file);
  if (removed > 0) Log(Format("Removed %d temporary files left by interrupted saves", removed));
}

void TdmHTTPBase::RegisterHooks() {
  TEngineHookSet hooks;
  hooks.Owner = this;
  hooks.StartServerHook = [this](void*, std::string& msg) { StartServer(msg); };
  hooks.StopServerHook = [this](void*, std::string& msg) { StopServer(msg); };
  hooks.ReloadSettingsHook = [this](void*, std::string& msg) { LoadSettings(msg); };
  // A restart only of a running server: the stop message is dropped and the start message
  // returned; otherwise msg reports that the server is not running.
  hooks.RestartServerHook = [this](void*, std::string& msg) {
    if (Stats->ServerState == ssRunning) {
      std::string dropped;
      StopServer(dropped);
      StartServer(msg);
    } else {
      msg = "Server not running";
    }
  };
  hooks.IsServerRunningHook = [this] { return IsServerRunning(); };
  hooks.GetDomainHandlerHook = [this] { return GetDomainHandler(); };
  hooks.WebAdminLogHook = [this](TDomainHandler* sender, const std::string& text) { WebAdminLog(sender, text); };
  EngineHooks::Assign(hooks);
}

bool TdmHTTPBase::IsServerRunning() const { return Stats->ServerState == ssRunning; }

TDomainHandler* TdmHTTPBase::GetDomainHandler() const { return Stats->DomainHandler.get(); }

void TdmHTTPBase::SetThreadClass(ThreadPool::ThreadFactory factory) { HTTPThreadPool->SetThreadClass(std::move(factory)); }

// ------------------------------------------------------------ settings

void TdmHTTPBase::LoadSettings(std::string& msg) {
  try {
    // Three phases: the load under ReloadLock, restart decisions outside it, then the pool size
    // under ReloadLock again.
    TDomainHandler& config = *Stats->DomainHandler;
    int32_t enabledBefore, enabledNow;
    bool noSettingsFile;
    {
      // Only the load itself: a restart below waits for the main loop.
      std::lock_guard<std::mutex> reload(ReloadLock);
      // Counted before and after so the transitions between no enabled domain and some can be
      // detected.
      enabledBefore = config.CountEnabledDomains();
      // Temporaries from interrupted saves go before the first load reads the settings file.
      if (FirstLoad) RemoveSaveLeftovers();
      for (const std::string& line : config.LoadFromFile(SettingsFileName)) Log(line);
      // The affinity tables load once, after the first settings load. FirstLoad is cleared first,
      // so a failed load is not retried on later reloads and the destructor still saves.
      if (FirstLoad) {
        FirstLoad = false;
        const std::string path = ConnectionsFileName();
        try {
          ReadLockGuard g(config.Synchronizer);
          config.ServerClusters->LoadConnectionsFromFile(path);
        } catch (const std::exception&) {
          LogFile->WriteLine(Format("Failed to load LB Connections, File=%s.", path));
        }
      }
      enabledNow = config.CountEnabledDomains();
      ReadLockGuard g(config.Synchronizer);
      noSettingsFile = config.NoSettingsFile;
    }
    std::string dropped;
    // New domains need listeners; without any domain the listeners must go.
    if (enabledBefore == 0 && enabledNow > 0 && Stats->ServerState == ssRunning) {
      StopServer(dropped);
      StartServer(dropped);
    }
    bool listening;
    {
      // A start on another thread rebuilds the bindings under this lock.
      std::unique_lock<std::recursive_mutex> startStop(StartStopLock, std::defer_lock);
      // Taken through the loop, as start and stop take it, so the binding counts are not read
      // while a start rebuilds them.
      loop_.LockPumping(startStop);
      listening = HTTPServer->BindingCount() > 0 || SSLBindingCount() > 0;
    }
    // No enabled domain but bindings left from an earlier PrepareBindings: stop and start again so
    // the bindings are rebuilt from the empty configuration.
    if (enabledNow == 0 && listening) {
      StopServer(dropped);
      StartServer(dropped);
    }
    {
      // The pool follows the configuration as the last reload left it.
      std::lock_guard<std::mutex> reload(ReloadLock);
      int32_t maxThreads;
      {
        ReadLockGuard g(config.Synchronizer);
        maxThreads = config.MaxThreads;
      }
      // Zero or negative leaves the pool alone. Stats->PoolSize is kept in step because the client
      // threads' overload rule reads it.
      if (maxThreads > 0 && maxThreads != HTTPThreadPool->PoolSize()) {
        Log(Format("MaxThreadsToPool changed from %d to %d.", HTTPThreadPool->PoolSize(), maxThreads));
        HTTPThreadPool->SetPoolSize(maxThreads);
        Stats->PoolSize = maxThreads;
      }
    }
    // Set only on success; any exception above leaves the failure text in msg and in the event
    // log.
    msg = noSettingsFile ? "No settings file found!" : "Settings reloaded";
  } catch (const std::exception& e) {
    msg = Format("LoadSettings failed : %s", e.what());
    LogFile->WriteLine(msg);
  }
}

// ------------------------------------------------------------ start

void TdmHTTPBase::StartServer(std::string& msg) {
  std::unique_lock<std::recursive_mutex> startStop(StartStopLock, std::defer_lock);
  loop_.LockPumping(startStop);
  // A stop marks the state before it waits for the lock, so a start that
  // holds the lock can find "stopping" while the listeners still listen:
  // that server is not stopped either, and probing its own port would fail
  // the start and mark a listening server stopped.
  const bool listening = HTTPServer->Active() || AnySSLServerActive();
  // E.g. state ssStopping with the HTTP listener still active reports "not stopped"; ssStopping
  // with every listener off proceeds to start.
  if (Stats->ServerState == ssRunning || (Stats->ServerState == ssStopping && listening)) {
    msg = "Server not stopped";
    Log(msg);
  } else {
    // Starting is set before any binding work; every exception below, including EAbort from a
    // failed binding check, ends in ssStopped.
    Stats->ServerState = ssStarting;
    Log("Server starting...");
    Log(std::string("  Version = ") + VTVersion);
    Log("  Install type = " + InstallTypeName());
    try {
      // Bindings, HTTP listener, SSL servers in that order; a throw in one skips the rest.
      PrepareBindings();
      Log("Starting HTTP Listener...");
      StartHTTPListener(msg);
      Log("Starting HTTPS Listener...");
      std::string applyMsg;
      StartSSLServers(msg, applyMsg);
      // Running only once both listener kinds are up; the tick timer starts with it.
      Stats->ServerState = ssRunning;
      loop_.SetTimerEnabled(Timer_Tick, true);
      Log("Verifying Load Balancing Servers...");
      // Logs and swallows its own errors, so a failed server check does not fail the start.
      CheckLBServers();
      Log("Load Balancing Servers verified");
      msg = "Server started";
      Log(msg);
    } catch (const std::exception& e) {
      // A bind failure gets the port-in-use wording; any other exception, including EAbort, gets
      // the general one, replacing whatever msg held.
      if (dynamic_cast<const EIdCouldNotBindSocket*>(&e) != nullptr) {
        msg = std::string("ERROR : Failed to start server, most likely you're already using the port in question for "
                          "another server. \r\nERROR : The error message was:") + e.what();
      } else {
        msg = std::string("ERROR : Failed to start server. \r\nERROR : The error message was:") + e.what();
      }
      Log(msg);
      ShowStartError(msg);
      Stats->ServerState = ssStopped;
    }
  }
  // The console is refreshed whether the start happened, failed or was refused.
  RefreshConsole();
}

void TdmHTTPBase::PrepareBindings() {
  TDomainHandler& config = *Stats->DomainHandler;
  TStringList entries;
  config.GetBindings(&entries, false);
  // Cleared on every start, so ports of removed domains are not listened on again.
  HTTPServer->ClearBindings();
  for (int i = 0; i < entries.Count(); ++i) {
    const std::string& entry = entries[i];
    const size_t bar = entry.rfind('|');
    const std::string ip = bar == std::string::npos ? entry : entry.substr(0, bar);
    const int port = StrToInt(bar == std::string::npos ? std::string_view() : std::string_view(entry).substr(bar + 1));
    HTTPServer->AddBinding(ip == "*" ? std::string() : ip, port);
    Log(Format("Preparing to listen on %s:%d", ip == "*" ? std::string("all local IPs") : ip, port));
  }
  CreateSSLServers();  // takes the configuration's read lock itself
  if (HTTPServer->BindingCount() == 0 && SSLBindingCount() == 0)
    Log("Note: No active domains configured, Vantrell Switch isn't listening on any ports!");
}

void TdmHTTPBase::StartHTTPListener(std::string& msg) {
  // Every binding is checked before any is activated; the first failure aborts the start with msg
  // already set and logged.
  for (const TcpBinding& binding : HTTPServer->Bindings()) {
    if (!CheckBinding(msg, binding)) throw EAbort();
  }
  Log("Starting HTTP Listener...");
  HTTPServer->SetActive(true);
  Log("HTTP Listener started");
}

void TdmHTTPBase::CheckLBServers() {
  try {
    Stats->DomainHandler->CheckIfLBServersAreOK();
  } catch (const std::exception& e) {
    Log(Format("CheckIfLBServersAreOK failed : %s", e.what()));
  }
}

void TdmHTTPBase::ShowStartError(const std::string& msg) {
  if (Interactive) MessageDlg(kBoxCaption, msg, TMsgDlgType::mtError);
}

bool TdmHTTPBase::CheckBinding(std::string& msg, const TcpBinding& binding) {
  // Cleared so a binding that passes returns true with an empty msg.
  msg.clear();
  const std::string text = Format("%s:%d", binding.ip, binding.port);
  // An empty address stands for all local addresses and skips the check.
  if (!binding.ip.empty() && !IsValidIPAddress(binding.ip)) {
    msg = Format("ERROR : Failed to start server, invalid IP number for binding %s.", text);
    Log(msg);
    return false;
  }
  if (binding.port < 0 || binding.port > 65535) {
    msg = Format("ERROR : Failed to start server, port must be in range 0 to 65535 for binding %s!", text);
    Log(msg);
    return false;
  }
  // For all local addresses the probe goes to loopback.
  const std::string host = binding.ip.empty() ? std::string("127.0.0.1") : binding.ip;
  bool listening = false;
  {
    // Connecting from and to the same address: a connect within the timeout means something
    // already listens; any exception counts as nothing listening.
    TcpClient probe;
    probe.SetHost(host);
    probe.SetPort(binding.port);
    probe.SetBoundIP(host);
    Log(Format("Checking for listening server on %s:%d", host, binding.port));
    try {
      probe.Connect(kProbeTimeoutMs);
      listening = true;
    } catch (const std::exception&) {
    }
    probe.Disconnect();
  }
  if (listening) {
    msg = Format("ERROR : Failed to start server, there is already a server listening to %s:%d", host, binding.port);
    Log(msg);
    ShowStartError(msg);
    Stats->ServerState = ssStopped;
    return false;
  }
  try {
    // A second check after the probe, for ports that refuse a bind although no connect succeeded.
    TestBind(host, binding.port);
  } catch (const std::exception& e) {
    msg = Format("ERROR : Failed to start server, could not bind to %s:%d, error was:\r\n", host, binding.port) + e.what();
    Log(msg);
    ShowStartError(msg);
    Stats->ServerState = ssStopped;
    return false;
  }
  return true;
}

// ------------------------------------------------------------ stop

void TdmHTTPBase::StopServer(std::string& msg) {
  Log("Stopping Server!");
  // Set before waiting for the lock, so new connections are refused at once and a start holding
  // the lock sees the stop coming.
  Stats->ServerState = ssStopping;
  std::unique_lock<std::recursive_mutex> startStop(StartStopLock, std::defer_lock);
  loop_.LockPumping(startStop);
  // Turned on for the wait and restored afterwards to what it was.
  const bool antiFreezeWas = AntiFreeze::Active();
  AntiFreeze::SetActive(true);
  try {
    // Reset before the timer is enabled, so a result from an earlier stop cannot end this wait.
    stopWaiter_->Reset();
    loop_.SetTimerEnabled(Timer_StopServer, true);
    loop_.SetTimerEnabled(Timer_Tick, false);
    // On the main thread the stop timer fires only if this thread pumps, so it waits in short
    // rounds and processes pending events between them; another thread just blocks until Publish.
    if (loop_.IsMainThread()) {
      // The stop timer fires in this thread's own pump.
      while (!stopWaiter_->WaitFor(kStopPollMs, msg)) loop_.ProcessPending(MainLoop::PumpMode::All);
    } else {
      stopWaiter_->Wait(msg);
    }
  } catch (const std::exception& e) {
    msg = std::string("Stop server failed : ") + e.what();
  }
  AntiFreeze::SetActive(antiFreezeWas);
  RefreshConsole();
}

void TdmHTTPBase::Timer_StopServerTimer() {
  // One shot: disabled first so it does not fire again while the stop runs.
  loop_.SetTimerEnabled(Timer_StopServer, false);
  std::string result;
  try {
    // DoStopServer sets result before rethrowing a listener failure, so that text is kept; only an
    // exception before any result gets its own message here.
    DoStopServer(result);
  } catch (const std::exception& e) {
    // A stop that failed before it had a result still ends the wait.
    if (result.empty()) {
      result = std::string("Stop server failed : ") + e.what();
      try {
        Log(result);
      } catch (const std::exception&) {
      }
    }
  }
  // A waiter loops until it gets a result, so an empty one is never published.
  if (result.empty()) result = "Stop server failed : unknown error";
  // The access-log lines of the last requests are in their files before a
  // waiter sees the result.
  FlushW3C();
  // The final state is settled before a waiter can see the result.
  if (!HTTPServer->Active() && !AnySSLServerActive()) Stats->ServerState = ssStopped;
  stopWaiter_->Publish(result);
}

void TdmHTTPBase::DoStopServer(std::string& result) {
  // Also stops listeners that are still active while the state is not running, e.g. after an
  // earlier failed stop.
  if (Stats->ServerState == ssRunning || HTTPServer->Active() || AnySSLServerActive()) {
    Stats->ServerState = ssStopping;
    Log("Server stopping...");
    Log("Disabling server...");
    if (HTTPServer->Active()) {
      Log("Disabling HTTP server...");
      try {
        HTTPServer->SetActive(false);
      } catch (const std::exception& e) {
        result = "HTTP Server Stop failed!";
        Log(std::string("Stop server failed : ") + e.what());
        throw;
      }
      Log("Disabled HTTP server");
    }
    if (AnySSLServerActive()) {
      Log("Disabling HTTPS server...");
      try {
        DeactivateSSLServers();
      } catch (const std::exception& e) {
        result = "HTTPS Server Stop failed!";
        Log(std::string("Stop server failed : ") + e.what());
        throw;
      }
      Log("Disabled HTTPS server");
    }
    Log("Terminating pooled threads...");
    // Pool threads end only after both listeners are off, so none are handed new connections.
    HTTPThreadPool->TerminateThreads();
    result = "SERVER STOPPED";
    Log(result);
    Log("");
  } else {
    result = "Server not running!";
    Log(result);
    Stats->ServerState = ssStopped;
  }
}

// ------------------------------------------------------------ connections

void TdmHTTPBase::Server_HTTPConnect(PeerThread& peer) { ServerConnect(peer, 0); }

void TdmHTTPBase::Server_HTTPSConnect(PeerThread& peer) { ServerConnect(peer, 1); }

// isHTTPS is 1 for the SSL listeners' connections and 0 for plain HTTP.
void TdmHTTPBase::ServerConnect(PeerThread& peer, uint8_t isHTTPS) {
  auto* client = dynamic_cast<TClientThread*>(&peer);
  if (client == nullptr) return;
  TClientThread& thread = *client;
  thread.IsHTTPS = isHTTPS;
  thread.Connection()->SetMaxLineLength(kMaxLineLength);
  thread.Stats = Stats.get();
  thread.Limits = Limits;
  const uint8_t state = Stats->ServerState;
  // Connections arriving during or after a stop are ended before they are registered.
  if (state == ssStopping || state == ssStopped) {
    thread.Stop();
    return;
  }
  try {
    // The log writers may not be set on a first connection, so they are installed before the
    // failure is written.
    thread.RegisterConnection();
  } catch (const std::exception& e) {
    InstallLogWriters(thread);
    thread.WriteLog(std::string("Exception in ServerConnect : ") + e.what());
  }
}

void TdmHTTPBase::InstallLogWriters(TClientThread& thread) {
  // Installed only when absent: a pooled thread keeps its writers for its later connections.
  if (!thread.OnLog) thread.OnLog = [this](const std::string& text, TClientThread* t) { ClientLog(text, t); };
  if (!thread.OnW3CLog) thread.OnW3CLog = [this](const std::string& text, TClientThread* t) { ClientW3CLog(text, t); };
}

void TdmHTTPBase::Server_HTTPExecute(PeerThread& peer) {
  auto* thread = dynamic_cast<TClientThread*>(&peer);
  if (thread == nullptr) {
    peer.Stop();
    return;
  }
  try {
    // Checked again here because the stop may have begun after ServerConnect ran.
    const uint8_t state = Stats->ServerState;
    if (state == ssStopping || state == ssStopped) {
      thread->Stop();
      return;
    }
    if (thread->Terminated()) return;
    InstallLogWriters(*thread);
  } catch (const std::exception& e) {
    thread->WriteLog(std::string("Exception in ServerExecute - Pre Start : ") + e.what());
  }
  try {
    RaiseThreadPriority();
    // The count drops in the destructor, so ActiveThreads stays right when HandleConnection
    // throws.
    struct ActiveCount {
      ActiveCount() { ActiveThreads.fetch_add(1); }
      ~ActiveCount() { ActiveThreads.fetch_sub(1); }
    };
    {
      ActiveCount active;
      thread->HandleConnection();
    }
    // A terminated thread only disconnects; otherwise the thread is stopped. Exceptions are
    // swallowed so the pool thread survives.
    if (thread->Terminated()) {
      thread->Disconnect(false);
    } else {
      thread->Stop();
    }
  } catch (const std::exception&) {
  }
}

void TdmHTTPBase::Server_HTTPDisconnect(PeerThread& peer) {
  auto* thread = dynamic_cast<TClientThread*>(&peer);
  if (thread == nullptr) return;
  // Both checks log only a connection that was still open when the thread ended.
  if (thread->EndServerConnection()) thread->WriteLog("Thread ended with server connected.");
  TcpConnection* client = thread->Connection();
  if (client != nullptr && client->Connected()) {
    thread->WriteLog("Thread ended with client connected.");
    client->Disconnect();
  }
}

void TdmHTTPBase::Server_HTTPException(PeerThread&, const Exception& e) {
  // Re-raising on a pool thread would only end that thread; the line is
  // all an operator can use.
  if (!TClientThread::IsReportableException(e)) return;
  Log("Exception :" + e.Message());
}

void TdmHTTPBase::Server_HTTPListenException(const Exception& e) { Log("Listen Exception :" + e.Message()); }

void TdmHTTPBase::Server_ConnectionCeiling(int ceiling) {
  Log(Format("Connection ceiling of %d live connections reached: new connections wait in the listen queue", ceiling));
}

// ------------------------------------------------------------ ticks

void TdmHTTPBase::Timer_TickTimer() {
  // Each step has its own handler, so a failed connection sweep still lets the event log flush.
  try {
    Stats->DomainHandler->RemoveOldConnections();
  } catch (const std::exception& e) {
    Log(Format("RemoveOldConnections failed : %s", e.what()));
  }
  try {
    LogFile->Flush();
  } catch (const std::exception& e) {
    Log(Format("Event log flush failed : %s", e.what()));
  }
}
