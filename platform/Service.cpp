/*
 * Runs a service object on three threads: the signal thread turns signals into queued control
 * requests, the service thread runs the start and execute handlers, and the calling thread turns
 * the main loop until the service thread ends. Control and Terminate change the mutex-guarded
 * queue and flag, then wake the condition variable. ProcessRequests, called on the service thread,
 * drains the queue through Handle. Run sets notify_ before the service thread starts, since Handle
 * and ServiceThread call it.
 */
#include "platform/Service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/EventLog.h"
#include "platform/MainLoop.h"
#include "platform/SignalThread.h"

TService::TService(std::string name, std::string displayName)
    : name_(std::move(name)), displayName_(std::move(displayName)) {}

void TService::Control(TServiceControl control) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    requests_.push_back(control);
  }
  cv_.notify_all();
}

void TService::Terminate() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    terminated_ = true;
  }
  cv_.notify_all();
}

void TService::ProcessRequests(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Sleeps only while nothing is queued; Terminate also wakes it.
  if (wait) cv_.wait(lock, [this] { return !requests_.empty() || terminated_; });
  // Once terminated, requests still queued are left unhandled.
  while (!requests_.empty() && !terminated_) {
    const TServiceControl control = requests_.front();
    requests_.pop_front();
    // The lock is released around each handler, so Control from the signal thread never waits on
    // one.
    lock.unlock();
    Handle(control);
    lock.lock();
  }
}

void TService::Handle(TServiceControl control) {
  if (control == TServiceControl::scReload) {
    ServiceReload();
    return;
  }
  // Stop and Shutdown both mark the stop as pending; Reload returned above and leaves the status
  // as it was.
  status_ = TCurrentStatus::csStopPending;
  // A second Stop or Shutdown in the same run sends no second STOPPING=1.
  if (!stoppingSent_) {
    stoppingSent_ = true;
    notify_("STOPPING=1");
  }
  if (control == TServiceControl::scShutdown) {
    ServiceShutdown();
    return;
  }
  bool stopped = true;
  ServiceStop(stopped);
}

bool TService::Run(const TRunOptions& options) {
  MainLoop& loop = options.loop != nullptr ? *options.loop : MainLoop::Instance();
  notify_ = options.notify ? options.notify : [](const std::string& state) { NotifyServiceManager(state); };
  // Reset for each run, so a second Run starts clean.
  terminated_ = false;
  failed_ = false;
  stoppingSent_ = false;
  std::atomic<bool> ended{false};

  SignalThread signals([this, &options](int sig) {
    // A service has no terminal to lose: SIGHUP asks it to reload.
    if (sig == SIGHUP) {
      Control(TServiceControl::scReload);
      return;
    }
    const bool goingDown = options.systemStopping && options.systemStopping();
    Control(goingDown ? TServiceControl::scShutdown : TServiceControl::scStop);
  });
  std::thread serviceThread([&] {
    ServiceThread(options);
    ended = true;
    // Ends loop.Run on the calling thread.
    loop.Quit();
  });
  loop.Run();
  // Something else ended the loop: the service stops all the same, and the
  // loop keeps turning for it, since the engine's stop waits for its timer.
  if (!ended) {
    // The loop ended first, so the service is asked to stop; pending loop work runs every 5 ms
    // until the service thread reports it has ended.
    Control(TServiceControl::scStop);
    while (!ended) {
      loop.ProcessPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The thread's lambda refers to locals of this call, so it is joined before returning.
  serviceThread.join();
  return !failed_;
}

// Nothing escapes the thread: the framework writes what a handler raised to
// the event log, and the service ends.
void TService::ServiceThread(const TRunOptions& options) {
  status_ = TCurrentStatus::csStartPending;
  try {
    bool started = false;
    ServiceStart(started);
    if (started) {
      status_ = TCurrentStatus::csRunning;
      notify_("READY=1");
      ServiceExecute();
    }
  } catch (const std::exception& e) {
    failed_ = true;
    if (options.eventLog != nullptr) options.eventLog->LogMessage(name_ + ": " + e.what(), TEventLogType::etError);
  }
  status_ = TCurrentStatus::csStopped;
}

bool StartedByServiceManager(const std::string& markerVariable) {
  const char* value = std::getenv(markerVariable.c_str());
  // An empty value counts as unset.
  return value != nullptr && *value != '\0';
}

bool NotifyServiceManager(const std::string& state) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || *socketName == '\0') return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(socketName);
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketName, length);
  // A leading '@' becomes a NUL, which makes the address an abstract socket name.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The size covers only the name's bytes, with no terminator: "@x" gives the offset of sun_path
  // plus 2.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                             size) == static_cast<ssize_t>(state.size());
  ::close(fd);
  return sent;
}
