#include "platform/TcpClient.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/FiberRuntime.h"
#include "platform/Socket.h"
#include "platform/TcpErrors.h"

std::string TcpClient::Host() const {
  std::lock_guard<std::mutex> lock(hostMutex_);
  return host_;
}

void TcpClient::SetHost(std::string host) {
  std::lock_guard<std::mutex> lock(hostMutex_);
  if (host == host_) return;
  host_ = std::move(host);
  hostAddress_ = {};
  hostText_ = !host_.empty() && ParseIPv4(host_, hostAddress_) ? IPv4ToStr(hostAddress_) : std::string();
}

void TcpClient::Connect(int timeoutMs) {
  if (KnownConnected()) throw EIdAlreadyConnected();
  // A connection the peer closed, or one another thread shut down, is
  // closed here before the new one opens.
  Disconnect();
  in_addr target{};
  std::string targetText;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(hostMutex_);
    target = hostAddress_;
    targetText = hostText_;
    if (targetText.empty()) name = host_;
  }
  if (targetText.empty()) {  // a name, looked up anew at every connect
    target = ResolveIPv4(name);
    targetText = IPv4ToStr(target);
  }
  SocketHandle socket = NewTcpSocket();
  if (!boundIP_.empty() || boundPort_ != 0) {
    in_addr local{};
    if (!ParseIPv4(boundIP_, local)) throw EIdSocketError(EINVAL, "Invalid bound IP: " + boundIP_);
    sockaddr_in sa = MakeSockAddr(local, boundPort_);
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (errno == EADDRINUSE) throw EIdCouldNotBindSocket();
      RaiseSocketError(errno);
    }
  }
  sockaddr_in sa = MakeSockAddr(target, port_);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) RaiseSocketError(errno);
    switch (WaitSocket(socket.Get(), POLLOUT, timeoutMs > 0 ? timeoutMs : -1, Stop())) {
      case WaitResult::Ready: break;
      case WaitResult::TimedOut: throw EIdConnectTimeout();
      case WaitResult::Stopped: throw EIdClosedSocket();
    }
    // On a fiber the carrier saw the events that ended the wait: without an
    // error among them the connect succeeded, and asking costs a call.
    if (!FiberKnownNoError(socket.Get())) {
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) RaiseSocketError(errno);
      if (error != 0) RaiseSocketError(error);
    }
  }
  // A connect to a port of this host that nobody listens on may be given that
  // same port as its own and open onto itself (a simultaneous open): no server
  // answers there, and neither a start's check for a listener, a health check
  // nor a forwarded request may take it for one. Only a port the system hands
  // out as a source port can meet itself, so others cost no look. It is reset
  // rather than closed: a closed one would hold the port in TIME_WAIT, keeping
  // the switch's own listener from binding it.
  Endpoints known{.peer = SocketAddress{std::move(targetText), port_}, .local = {}};
  if (boundPort_ == port_ || IsLocalSourcePort(port_)) {
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) RaiseSocketError(errno);
    if (local.sin_addr.s_addr == target.s_addr && ntohs(local.sin_port) == port_) {
      const linger reset{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(socket.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      RaiseSocketError(ECONNREFUSED);
    }
    known.local = ToSocketAddress(local);
  }
  // A back end's close right behind its response is known with it.
  AttachTransport(std::make_unique<PlainTransport>(std::move(socket), true), std::move(known));
}
