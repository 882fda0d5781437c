#include "platform/TcpServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/AntiFreeze.h"
#include "platform/FiberRuntime.h"
#include "platform/TcpErrors.h"
#include "platform/TlsContext.h"

namespace {
// Pause after an accept failure that would repeat at once (no descriptors).
constexpr int kAcceptPauseMs = 100;
// Connections one listener takes per wake-up of the acceptor.
constexpr int kAcceptBatch = 64;
// Connections a carrier takes in a row before its other fibers run: a burst
// of a thousand must not wait in a listen queue that may overflow, and a
// steady arrival of connections must not hold a carrier for long.
constexpr int kCarrierAcceptBatch = 16;
// How often an acceptor at the ceiling looks for the stop.
constexpr int kCeilingSliceMs = 50;
constexpr int kDefaultHandshakeTimeoutMs = 60000;
// Descriptors the table holds from the first listen (512 KiB of table).
constexpr int kReservedDescriptors = 65536;

SocketHandle OpenListener(const std::string& ip, int port, bool reuse, int queue) {
  in_addr addr{};
  if (!ParseIPv4(ip, addr)) throw EIdSocketError(EINVAL, "Invalid IP address: " + ip);
  SocketHandle socket = NewTcpSocket();
  if (reuse) {
    int on = 1;
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in sa = MakeSockAddr(addr, port);
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno == EADDRINUSE) throw EIdCouldNotBindSocket();
    RaiseSocketError(errno);
  }
  if (::listen(socket.Get(), queue) != 0) {
    if (errno == EADDRINUSE) throw EIdCouldNotBindSocket();
    RaiseSocketError(errno);
  }
  return socket;
}
}  // namespace

void TestBind(const std::string& ip, int port) { OpenListener(ip, port, true, 1); }

TcpServer::TcpServer() : ownPool_(std::make_unique<ThreadPool>(0)), pool_(ownPool_.get()) {}

TcpServer::~TcpServer() {
  try {
    SetActive(false);
  } catch (const Exception&) {
    // Terminate wait passed: the connections are shut down, so they end;
    // the server must outlive them.
  }
  {
    std::unique_lock<std::mutex> lock(threadsMutex_);
    threadsChanged_.wait(lock, [this] { return threads_.empty(); });
  }
  EndCarrierAcceptors();
}

void TcpServer::AddBinding(std::string ip, int port) { bindings_.push_back({std::move(ip), port}); }

int TcpServer::ListeningPort(size_t index) const {
  return index < listeners_.size() ? listeners_[index].port : 0;
}

void TcpServer::SetThreadPool(ThreadPool* pool) { pool_ = pool != nullptr ? pool : ownPool_.get(); }

void TcpServer::SetActive(bool active) {
  if (active == active_) return;
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

// ------------------------------------------------------------- activation
void TcpServer::Activate() {
  // Left over from a deactivation that timed out.
  EndCarrierAcceptors();
  if (tls_ != nullptr) tls_->Init();
  std::vector<Listener> listeners;
  for (const TcpBinding& binding : bindings_) {
    Listener listener;
    listener.socket = OpenListener(binding.ip, binding.port, reuseSocket_, listenQueue_);
    listener.port = LocalAddressOf(listener.socket.Get()).port;
    in_addr ip{};
    if (ParseIPv4(binding.ip, ip) && ip.s_addr != htonl(INADDR_ANY)) listener.local = SocketAddress{IPv4ToStr(ip), listener.port};
    listeners.push_back(std::move(listener));
  }
  // Room for a burst of connections and their back ends from the start.
  if (!listeners.empty()) ReserveDescriptorTable(kReservedDescriptors);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) RaiseSocketError(errno);
  wake_.Reset(wake);
  // On fibers every carrier accepts for itself, each through its own number
  // of every listener: a new connection wakes a carrier that sleeps and
  // starts there, where the acceptor thread would wake and then wake a
  // carrier (two switches of thread per connection on a shared machine).
  std::vector<SocketHandle> carrierFds;
  const int carriers = pool_->Runtime() == ConnectionRuntime::Fibers && !listeners.empty()
                           ? FiberRuntime::Shared().CarrierCount()
                           : 0;
  for (int c = 0; c < carriers; ++c) {
    for (const Listener& listener : listeners) {
      int fd = ::fcntl(listener.socket.Get(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) RaiseSocketError(errno);
      carrierFds.emplace_back(fd);
    }
  }
  listening_ = !listeners.empty();
  listeners_ = std::move(listeners);
  carrierFds_ = std::move(carrierFds);
  atCeiling_ = false;
  stopping_ = false;
  active_ = true;
  if (carriers == 0) {
    acceptor_ = std::thread(&TcpServer::AcceptLoop, this);
    return;
  }
  for (int c = 0; c < carriers; ++c) {
    for (size_t i = 0; i < listeners_.size(); ++i) {
      const int fd = carrierFds_[c * listeners_.size() + i].Get();
      auto flow = std::make_unique<FlowThread>();
      flow->Start([this, i, fd] { CarrierAcceptLoop(listeners_[i], fd); }, ConnectionRuntime::Fibers, c);
      carrierAcceptors_.push_back(std::move(flow));
    }
  }
}

void TcpServer::CloseListeners() {
  listening_ = false;
  carrierFds_.clear();
  listeners_.clear();
  wake_.Reset();
}

void TcpServer::Deactivate() {
  stopping_ = true;
  pool_->WakeCarrierWaits();
  uint64_t one = 1;
  if (::write(wake_.Get(), &one, sizeof one) < 0) {
    // An eventfd write only fails when its counter is full, which still wakes.
  }
  if (acceptor_.joinable()) acceptor_.join();
  if (carrierAcceptors_.empty()) {
    CloseListeners();
  } else {
    // Shutting a listener down ends its listening at once and wakes every
    // wait on it, exclusive ones too. The carriers' acceptors are joined
    // once the connections ended: a handler that holds its carrier (it
    // should park) must not make deactivation wait past its limit.
    for (const Listener& listener : listeners_) ::shutdown(listener.socket.Get(), SHUT_RDWR);
    listening_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    for (PeerThread* thread : threads_) {
      thread->Terminate();
      if (TcpConnection* connection = thread->Connection()) connection->Disconnect();
    }
  }
  active_ = false;
  Deadline deadline(terminateWaitTime_ > 0 ? terminateWaitTime_ : 0);
  std::unique_lock<std::mutex> lock(threadsMutex_);
  while (!threads_.empty()) {
    int left = deadline.RemainingMs();
    if (left == 0) throw EIdTerminateThreadTimeout();
    if (AntiFreeze::Applies()) {
      int slice = std::min(left, AntiFreeze::IdleTimeOutMs());
      threadsChanged_.wait_for(lock, std::chrono::milliseconds(slice));
      lock.unlock();
      AntiFreeze::Pump();
      lock.lock();
    } else {
      threadsChanged_.wait_for(lock, std::chrono::milliseconds(left));
    }
  }
  lock.unlock();
  EndCarrierAcceptors();
}

void TcpServer::EndCarrierAcceptors() {
  if (carrierAcceptors_.empty()) return;
  for (auto& flow : carrierAcceptors_) flow->Join();
  carrierAcceptors_.clear();
  CloseListeners();
}

// --------------------------------------------------------------- acceptor
void TcpServer::AcceptLoop() {
  std::vector<pollfd> fds;
  for (const Listener& listener : listeners_) fds.push_back({listener.socket.Get(), POLLIN, 0});
  fds.push_back({wake_.Get(), POLLIN, 0});
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      FireListenException(EIdSocketError(errno));
      if (PauseAcceptor(kAcceptPauseMs)) return;
      continue;
    }
    if (fds.back().revents != 0) return;
    // Each wake-up takes what is queued (a bounded batch per listener, so no
    // listener starves the others): when a thousand connections arrive at
    // once, the acceptor gets only its share of the machine among the busy
    // client threads, and one accept per wake-up would leave most waiting.
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (int n = 0; n < kAcceptBatch; ++n) {
        // Above the ceiling a connection stays in the backlog, where the
        // kernel holds it for nothing, rather than failing a new thread.
        if (!WaitBelowCeiling()) return;
        std::exception_ptr failure;
        const Accepted got = AcceptOne(listeners_[i], listeners_[i].socket.Get(), -1, failure);
        if (failure) FireListenException(failure);
        if (got == Accepted::Failed && PauseAcceptor(kAcceptPauseMs)) return;
        if (got != Accepted::One) break;
      }
    }
  }
}

void TcpServer::CarrierAcceptLoop(const Listener& listener, int fd) {
  const int carrier = CurrentCarrierIndex();
  std::mutex& acceptMutex = listener.carriers->mutex;
  std::atomic<bool>& leftToOther = listener.carriers->leftToOther;
  while (!stopping_) {
    if (!WaitBelowCeiling()) break;
    if (carrier >= pool_->CarriersInUse()) {
      // Not in use: out of the listener's wait, so that a new connection
      // wakes a carrier that keeps it instead of this one, which would only
      // hand it on; back once the carriers in use reach this one.
      FiberRemoveFd(fd);
      pool_->WaitForCarrierInUse(carrier, kCeilingSliceMs * 5);
      continue;
    }
    std::exception_ptr failure;
    Accepted got = Accepted::One;
    bool accepted = false;
    {
      // The room and the take as one step, so that carriers accepting from
      // the listener at once never pass the ceiling together. Nothing in it
      // parks. A carrier that finds another one accepting neither waits for
      // it (a blocked carrier sleeps, and its wake-up costs more than the
      // accept) nor comes back until it is done: busy carriers all find the
      // same edge, and all but one would spin on the lock. It leaves the
      // queue to the one accepting, which looks again after it lets the lock
      // go; noted before its second try, so that either that one sees the
      // note or this try finds the lock free.
      std::unique_lock<std::mutex> lock(acceptMutex, std::try_to_lock);
      if (!lock.owns_lock()) {
        leftToOther = true;
        if (lock.try_lock()) {
          // This one takes the queue now, whatever was left to the other.
          leftToOther = false;
        } else {
          got = Accepted::None;
        }
      }
      accepted = lock.owns_lock();
      for (int n = 0; accepted && n < kCarrierAcceptBatch; ++n) {
        // No room: WaitBelowCeiling waits for it.
        if (!pool_->WaitForRoom(0)) break;
        got = AcceptOne(listener, fd, carrier, failure);
        if (got != Accepted::One || failure) break;
      }
    }
    if (failure) FireListenException(failure);
    if (got == Accepted::None && accepted && leftToOther.exchange(false)) {
      // Another carrier left what came meanwhile to this one.
      continue;
    }
    if (got == Accepted::One) {
      // The carrier runs its new connections before it takes more: while it
      // is busy, the next connection wakes another carrier that sleeps.
      Fiber* self = Fiber::Current();
      self->PreparePark();
      self->Park(0);
    } else if (got == Accepted::Failed) {
      if (PauseAcceptor(kAcceptPauseMs)) break;
    } else {
      // Edge-triggered: the queue is empty now (or another carrier takes
      // it), so the next connection brings an edge. The slice only bounds a
      // missed stop.
      FiberWaitShared(fd, kCeilingSliceMs * 5);
    }
  }
  // Out of the carrier's set before the number closes: the listener's file
  // stays open under the other numbers until the last one closes.
  FiberRemoveFd(fd);
}

bool TcpServer::WaitBelowCeiling() {
  ThreadPool& pool = *pool_;
  if (atCeiling_ && static_cast<int64_t>(pool.ActiveCount()) * 10 < static_cast<int64_t>(pool.MaxActive()) * 9) {
    atCeiling_ = false;
  }
  // A fiber must not block its carrier in the pool's wait: it looks and
  // sleeps instead.
  const bool fiber = OnFiber();
  for (;;) {
    if (pool.WaitForRoom(atCeiling_ && !fiber ? kCeilingSliceMs : 0)) return true;
    if (!atCeiling_.exchange(true) && onConnectionCeiling_) {
      try {
        onConnectionCeiling_(pool.MaxActive());
      } catch (...) {
        // Nothing escapes the acceptor.
      }
    }
    if (PauseAcceptor(fiber ? kCeilingSliceMs : 0)) return false;
  }
}

bool TcpServer::PauseAcceptor(int ms) {
  if (OnFiber()) {
    FlowSleep(ms);
    return stopping_;
  }
  pollfd p{wake_.Get(), POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

TcpServer::Accepted TcpServer::AcceptOne(const Listener& listener, int listenFd, int carrier,
                                         std::exception_ptr& failure) {
  // The accept tells the peer, the listener's binding mostly the local end:
  // the acceptor, which serves every connection in turn, makes no other call.
  sockaddr_in peer{};
  socklen_t peerLen = sizeof peer;
  int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    switch (error) {
      case EAGAIN:
      case EINTR:
        return Accepted::None;  // nothing (more) queued
      case ECONNABORTED:
      case EPROTO:
        return Accepted::One;  // the peer gave up before we took it; others may wait
      default:
        // A listener shut down by deactivation answers so as well.
        if (stopping_) return Accepted::None;
        failure = std::make_exception_ptr(EIdSocketError(error));
        return Accepted::Failed;
    }
  }
  SocketHandle socket(fd);
  try {
    std::unique_ptr<Transport> transport = tls_ != nullptr ? tls_->NewServerTransport(std::move(socket))
                                                           : std::make_unique<PlainTransport>(std::move(socket));
    auto connection = std::make_unique<TcpConnection>(
        std::move(transport), TcpConnection::Endpoints{.peer = ToSocketAddress(peer), .local = listener.local});
    PeerThread* thread = pool_->GetThread(carrier);
    // Listed before it runs, so it can only finish after it was listed.
    std::lock_guard<std::mutex> lock(threadsMutex_);
    threads_.push_back(thread);
    thread->Start(std::move(connection), this, pool_);
  } catch (const Exception&) {
    failure = std::current_exception();
  } catch (const std::exception& e) {
    failure = std::make_exception_ptr(Exception(e.what()));
  }
  return Accepted::One;
}

int TcpServer::HandshakeTimeoutMs() const {
  return handshakeTimeout_ ? handshakeTimeout_() : kDefaultHandshakeTimeoutMs;
}

void TcpServer::FireListenException(const Exception& e) {
  if (!onListenException_) return;
  try {
    onListenException_(e);
  } catch (...) {
    // Nothing escapes the acceptor.
  }
}

void TcpServer::FireListenException(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    FireListenException(e);
  } catch (...) {
    FireListenException(Exception("Unknown exception"));
  }
}

// ------------------------------------------------------ peer-thread calls
void TcpServer::DoConnect(PeerThread& thread) {
  if (onConnect_) onConnect_(thread);
}

void TcpServer::DoExecute(PeerThread& thread) {
  if (onExecute_) {
    onExecute_(thread);
  } else {
    thread.Stop();
  }
}

void TcpServer::DoDisconnect(PeerThread& thread) {
  if (onDisconnect_) onDisconnect_(thread);
}

void TcpServer::DoException(PeerThread& thread, const Exception& e) {
  if (onException_) onException_(thread, e);
}

void TcpServer::ThreadFinished(PeerThread* thread) {
  // Notified under the lock: once the list is empty the server may be gone.
  std::lock_guard<std::mutex> lock(threadsMutex_);
  std::erase(threads_, thread);
  threadsChanged_.notify_all();
}

void TcpServer::ForEachActiveThread(const std::function<void(PeerThread&)>& fn) const {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  for (PeerThread* thread : threads_) fn(*thread);
}

int TcpServer::ActiveThreadCount() const {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  return static_cast<int>(threads_.size());
}
