/*
 * Builds an OpenSSL server context from the options and wraps each accepted socket in a transport
 * that speaks TLS over it. Init makes a fresh SSL_CTX, wired to the password and peer-verification
 * callbacks, and swaps it in under the lock; NewServerTransport takes a new session from whichever
 * context is current. The transport repeats each OpenSSL call after waiting on the plain socket in
 * the direction OpenSSL asks for, and turns failures into the Tcp error classes. The error queue
 * is cleared before each call so that SSL_get_error judges that call alone.
 */
#include "platform/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/TcpErrors.h"

namespace {

// The first queued OpenSSL error as text, and the queue cleared.
std::string SslReason() {
  // Only the first code is reported; clearing the rest keeps stale entries from being blamed on a
  // later call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // An empty queue gives "", so WithReason returns the bare text.
  if (code == 0) return "";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string WithReason(const char* text, const std::string& reason) {
  return reason.empty() ? std::string(text) : std::string(text) + " " + reason;
}

// Runs TLS over an accepted socket. The plain transport underneath owns the
// descriptor and gives the waits and the shutdown.
class TlsTransport : public Transport {
 public:
  TlsTransport(SocketHandle socket, SSL* ssl) : lower_(std::move(socket)), ssl_(ssl) {
    // The session reads and writes the plain transport's descriptor, and the accept state makes
    // the handshake the server's side.
    SSL_set_fd(ssl_, lower_.Handle());
    SSL_set_accept_state(ssl_);
  }

  ~TlsTransport() override {
    // A close_notify when the session is sound; never after a fatal error.
    if (established_ && !failed_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
    // Cleared after freeing so that no error is left queued for this thread's next OpenSSL call.
    ERR_clear_error();
  }

  WaitResult Handshake(int timeoutMs, const StopCheck& stop) override {
    // One deadline for the whole loop: every retry of the handshake shares timeoutMs, unlike
    // SendAll.
    Deadline deadline(timeoutMs);
    for (;;) {
      ERR_clear_error();
      // errno is reset here and saved before SSL_get_error, so savedErrno reflects only this call.
      errno = 0;
      int rc = SSL_do_handshake(ssl_);
      int savedErrno = errno;
      if (rc == 1) {
        established_ = true;
        return WaitResult::Ready;
      }
      int error = SSL_get_error(ssl_, rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        WaitResult waited = WaitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stop);
        if (waited != WaitResult::Ready) return waited;
        continue;
      }
      failed_ = true;
      // The client sent close_notify before the handshake finished.
      if (error == SSL_ERROR_ZERO_RETURN) throw EIdConnClosedGracefully();
      // A syscall failure with an empty queue is a socket failure: errno 0 is an end of file from
      // the client, treated as a graceful close; otherwise the errno goes to RaiseSocketError.
      if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (savedErrno == 0) throw EIdConnClosedGracefully();
        RaiseSocketError(savedErrno);
      }
      std::string reason = SslReason();
      // When a client certificate fails verification, the message ends with the X509 reason in
      // parentheses.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      throw EIdOSSLAcceptError(WithReason("Error accepting connection with SSL.", reason));
    }
  }

  long Receive(char* buf, size_t len, int timeoutMs, const StopCheck& stop) override {
    Deadline deadline(timeoutMs);
    for (;;) {
      ERR_clear_error();
      errno = 0;
      size_t got = 0;
      int rc = SSL_read_ex(ssl_, buf, len, &got);
      int savedErrno = errno;
      if (rc == 1) return static_cast<long>(got);
      int error = SSL_get_error(ssl_, rc);
      // WANT_WRITE can occur on a read as well, so the wait direction follows the error and not
      // the call.
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        WaitResult waited = WaitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stop);
        // Time-outs and stops come back as the kTimedOut and kStopped values rather than
        // exceptions.
        if (waited == WaitResult::TimedOut) return kTimedOut;
        if (waited == WaitResult::Stopped) return kStopped;
        continue;
      }
      // A close_notify reads as 0, the end of the stream.
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      RaiseFailure(error, savedErrno);
    }
  }

  WaitResult SendAll(const char* buf, size_t len, int timeoutMs, const StopCheck& stop) override {
    while (len > 0) {
      ERR_clear_error();
      errno = 0;
      size_t sent = 0;
      int rc = SSL_write_ex(ssl_, buf, len, &sent);
      int savedErrno = errno;
      if (rc == 1) {
        // Partial-write mode (set in Init) lets a write return fewer bytes; the loop advances past
        // them until len reaches 0.
        buf += sent;
        len -= sent;
        continue;
      }
      int error = SSL_get_error(ssl_, rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // Each wait gets the whole time-out: it bounds a pause, not the send.
        Deadline deadline(timeoutMs);
        WaitResult waited = WaitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stop);
        if (waited != WaitResult::Ready) return waited;
        continue;
      }
      // The peer closed TLS while data was still being sent, so this is reported like a write to a
      // closed socket.
      if (error == SSL_ERROR_ZERO_RETURN) RaiseSocketError(EPIPE);
      RaiseFailure(error, savedErrno);
    }
    return WaitResult::Ready;
  }

  // Decrypted bytes already buffered inside OpenSSL, which a poll on the socket would not show; a
  // negative result counts as 0.
  size_t Pending() const override { return static_cast<size_t>(std::max(SSL_pending(ssl_), 0)); }
  void Shutdown() noexcept override { lower_.Shutdown(); }
  void ShutdownSend() noexcept override {
    // Reading goes on after the close_notify until the peer's own.
    if (established_ && !failed_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    lower_.ShutdownSend();
  }
  int Handle() const noexcept override { return lower_.Handle(); }

 private:
  WaitResult WaitFor(short events, const Deadline& deadline, const StopCheck& stop) {
    int left = deadline.RemainingMs();
    // A spent deadline times out without polling.
    if (left == 0) return WaitResult::TimedOut;
    return WaitSocket(lower_.Handle(), events, left, stop);
  }

  [[noreturn]] void RaiseFailure(int error, int savedErrno) {
    // Once a call fails, the destructor and ShutdownSend send no close_notify.
    failed_ = true;
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      // The socket failed under TLS; an end of file here is a reset.
      RaiseSocketError(savedErrno != 0 ? savedErrno : ECONNRESET);
    }
    throw EIdSocketError(EPROTO, WithReason("TLS error:", SslReason()));
  }

  PlainTransport lower_;
  SSL* ssl_;
  bool established_ = false;
  bool failed_ = false;
};

}  // namespace

TlsContext::TlsContext() { IgnoreSigPipe(); }

TlsContext::~TlsContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

int TlsContext::PasswordCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  auto* self = static_cast<TlsContext*>(userdata);
  // Returning 0 supplies no password, so an encrypted key fails to load and Init raises
  // EIdOSSLLoadingKeyError. A longer password is cut to size bytes.
  if (!self->onGetPassword_ || size <= 0) return 0;
  try {
    std::string password = self->onGetPassword_();
    int len = static_cast<int>(std::min<size_t>(password.size(), static_cast<size_t>(size)));
    std::memcpy(buf, password.data(), static_cast<size_t>(len));
    return len;
  } catch (...) {
    return 0;  // nothing may escape into OpenSSL
  }
}

int TlsContext::VerifyCallback(int preverifyOk, X509_STORE_CTX* store) {
  // Reaches this object through the handshaking session's context, whose app data Init sets to
  // this.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (self != nullptr && self->onVerifyPeer_ && cert != nullptr) {
    char subject[512] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    try {
      self->onVerifyPeer_(subject);
    } catch (...) {
      // The verdict stays OpenSSL's; a failing logger changes nothing.
    }
  }
  // The callback only observes: OpenSSL's own verdict is returned unchanged.
  return preverifyOk;
}

void TlsContext::Init() {
  ERR_clear_error();
  // The new context is built outside the lock, so a failing Init leaves the previous context in
  // use.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw EIdOSSLCreatingContextError(WithReason("Error creating SSL context.", SslReason()));
  // Freed unless it replaces the current context at the end.
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> guard(ctx, SSL_CTX_free);
  SSL_CTX_set_app_data(ctx, this);
  // An end of file without close_notify then counts as a normal close (SSL_ERROR_ZERO_RETURN)
  // instead of an error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Moving-buffer mode allows a retried write to pass a buffer at a different address, as SendAll
  // does after advancing buf.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, &TlsContext::PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, this);
  static const unsigned char kSessionContext[] = "TcpServer";
  // sizeof minus 1 leaves out the terminating null; a session id context is needed to resume
  // sessions when client certificates are verified.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  const TlsServerOptions& o = options_;
  if (!o.rootCertificateFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, o.rootCertificateFile.c_str(), nullptr) != 1) {
      throw EIdOSSLLoadingRootCertError(WithReason("Could not load root certificate.", SslReason()));
    }
    // Tells clients which authorities their certificate may come from.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.rootCertificateFile.c_str())) {
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    // A client CA list that fails to load is not fatal; its errors are cleared.
    ERR_clear_error();
  }
  if (!o.certificateFile.empty() && SSL_CTX_use_certificate_chain_file(ctx, o.certificateFile.c_str()) != 1) {
    throw EIdOSSLLoadingCertError(WithReason("Could not load certificate.", SslReason()));
  }
  if (!o.keyFile.empty()) {
    if (SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        (!o.certificateFile.empty() && SSL_CTX_check_private_key(ctx) != 1)) {
      throw EIdOSSLLoadingKeyError(WithReason("Could not load key, check password.", SslReason()));
    }
  }
  if (!o.cipherList.empty() && SSL_CTX_set_cipher_list(ctx, o.cipherList.c_str()) != 1) {
    throw EIdOSSLSettingCipherError(WithReason("SetCipher failed.", SslReason()));
  }
  int mode = SSL_VERIFY_NONE;
  if (o.verify.verifyPeer) {
    mode = SSL_VERIFY_PEER;
    if (o.verify.failIfNoPeerCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (o.verify.clientOnce) mode |= SSL_VERIFY_CLIENT_ONCE;
  }
  SSL_CTX_set_verify(ctx, mode, &TlsContext::VerifyCallback);
  SSL_CTX_set_verify_depth(ctx, o.verifyDepth);

  std::lock_guard<std::mutex> lock(mutex_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);  // sessions hold their own reference
  ctx_ = guard.release();
}

bool TlsContext::Initialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ctx_ != nullptr;
}

std::unique_ptr<Transport> TlsContext::NewServerTransport(SocketHandle socket) {
  SSL* ssl = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Init has not run, or it failed before any context was set.
    if (ctx_ == nullptr) throw EIdOSSLCreatingContextError("Error creating SSL context.");
    ERR_clear_error();
    // SSL_new runs under the lock so that a concurrent Init cannot free ctx_ before the session
    // takes its own reference to it.
    ssl = SSL_new(ctx_);
  }
  if (ssl == nullptr) throw EIdOSSLCreatingContextError(WithReason("Error creating SSL context.", SslReason()));
  return std::make_unique<TlsTransport>(std::move(socket), ssl);
}
