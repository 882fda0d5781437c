// The loopback runs' load client for plain HTTP: wrk's options and the lines
// of wrk's output that bench/loopback/run.sh reads, with latencies that add
// up. On the machines these runs were made on, wrk's latency figures did not
// fit its own request rate: with one connection, a mean latency of 226 us at
// 10,526 requests/s (95 us per request); over 64 connections kept alive a mean
// that 64 connections could reach only at a twelfth of the rate printed. Here
// a request's latency runs from the write of its head to the last byte of its
// response, both read from the monotonic clock by the thread that serves the
// connection; the connect of a new connection is not part of it (as in wrk).
//
//   bench_load -t THREADS -c CONNECTIONS -d SECONDS [-H "Name: value"]...
//              [--timeout SECONDS] [--latency] http://HOST:PORT/PATH
//
// Responses must carry Content-Length (the runs fetch static files). A
// request with "Connection: close", or a response with it, ends the
// connection after its response and opens the next one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Latencies in microseconds, exact below 1024 and to 1/512 above.
class Histogram {
 public:
  Histogram() : counts_(kBuckets, 0) {}
  // Sums and squares are kept as doubles so Mean and Stdev need no pass over the buckets.
  void Add(uint64_t us) {
    ++counts_[Bucket(us)];
    ++count_;
    sum_ += static_cast<double>(us);
    squares_ += static_cast<double>(us) * static_cast<double>(us);
    max_ = std::max(max_, us);
  }
  // Used by main to fold each worker's histogram into one after the threads have joined; both
  // sides have the same bucket layout, which kBuckets fixes.
  void Merge(const Histogram& other) {
    for (size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    sum_ += other.sum_;
    squares_ += other.squares_;
    max_ = std::max(max_, other.max_);
  }
  uint64_t Count() const { return count_; }
  double Mean() const { return count_ ? sum_ / static_cast<double>(count_) : 0; }
  // This is the population deviation, taken from the mean of the squares minus the squared mean;
  // the max with 0 keeps rounding from handing sqrt a small negative number.
  double Stdev() const {
    if (count_ < 2) return 0;
    const double mean = Mean();
    return std::sqrt(std::max(0.0, squares_ / static_cast<double>(count_) - mean * mean));
  }
  uint64_t Max() const { return max_; }
  // Returns the low edge of the first non-empty bucket whose running count reaches rank, the
  // ceiling of p percent of count. Example: 1,000 samples at p = 99.9 give rank 999. With no
  // samples every bucket is empty, and max_, which is 0, is returned.
  uint64_t Percentile(double p) const {
    const auto rank = static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank && counts_[i] > 0) return Low(i);
    }
    return max_;
  }

 private:
  // 1024 exact buckets, plus 512 for each of the 54 powers of two from 2^10 to 2^63.
  static constexpr size_t kBuckets = 1024 + 54 * 512;
  // Example: 1500 has msb 10 and shift 1, and 1500>>1 = 750, so its bucket is 1024 + 0 + 238 =
  // 1262; 1501 lands there too.
  static size_t Bucket(uint64_t us) {
    if (us < 1024) return us;
    const int msb = 63 - std::countl_zero(us);
    const int shift = msb - 9;
    return 1024 + static_cast<size_t>(msb - 10) * 512 + ((us >> shift) - 512);
  }
  // The inverse of Bucket, giving the bucket's smallest value: 1262 gives msb 10 and (512 + 238)
  // << 1 = 1500.
  static uint64_t Low(size_t bucket) {
    if (bucket < 1024) return bucket;
    const size_t msb = (bucket - 1024) / 512 + 10;
    return (512 + (bucket - 1024) % 512) << (msb - 9);
  }
  std::vector<uint64_t> counts_;
  uint64_t count_ = 0;
  double sum_ = 0;
  double squares_ = 0;
  uint64_t max_ = 0;
};

// Defaults when a flag is not given: 2 threads, 10 connections, 10 s, a 2 s timeout, port 80 and
// path /.
struct Options {
  int threads = 2;
  int connections = 10;
  double seconds = 10;
  double timeoutSeconds = 2;
  std::vector<std::string> headers;
  std::string url, host;
  int port = 80;
  std::string path = "/";
};

// Counts per kind; timeout counts slow responses that still completed, not abandoned ones.
struct Errors {
  uint64_t connect = 0, read = 0, write = 0, timeout = 0;
  Errors& operator+=(const Errors& other) {
    connect += other.connect;
    read += other.read;
    write += other.write;
    timeout += other.timeout;
    return *this;
  }
  uint64_t Total() const { return connect + read + write + timeout; }
};

// State of one connection slot; Open replaces it whole, and keep-alive reuse clears only head,
// inBody and status.
struct Connection {
  int fd = -1;
  bool connecting = false;
  Clock::time_point start;
  std::string head;        // response head bytes until its blank line
  bool inBody = false;
  uint64_t bodyLeft = 0;
  int status = 0;
  bool serverCloses = false;
};

// Serves one thread's share of the connections on its own epoll instance. Each socket's epoll data
// is its index in Run's vector, and each connection has at most one request in flight.
class Worker {
 public:
  Worker(const Options& options, const sockaddr_in& address, const std::string& request, int connections)
      : options_(options), address_(address), request_(request), connections_(connections),
        closes_(request.find("\r\nConnection: close\r\n") != std::string::npos) {}

  // The 10 ms wait lets the loop notice end within about 10 ms when no event comes.
  void Run(Clock::time_point end) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Connection> connections(static_cast<size_t>(connections_));
    for (size_t i = 0; i < connections.size(); ++i) Open(connections[i], i);
    std::vector<char> buffer(256 * 1024);
    epoll_event events[256];
    while (Clock::now() < end) {
      const int n = ::epoll_wait(epoll_, events, 256, 10);
      for (int e = 0; e < n; ++e) {
        const size_t index = events[e].data.u64;
        Connection& c = connections[index];
        // A non-blocking connect completes with the socket writable; SO_ERROR tells success from
        // failure.
        if (c.connecting) {
          int error = 0;
          socklen_t length = sizeof error;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0) {
            ++errors.connect;
            Reopen(c, index);
            continue;
          }
          c.connecting = false;
          // Interest switches to EPOLLIN before the request is sent, because a socket left on
          // EPOLLOUT would wake every wait while it stays writable.
          Mod(c, index, EPOLLIN);
          Send(c, index);
          continue;
        }
        Receive(c, index, buffer, end);
      }
    }
    for (Connection& c : connections) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(epoll_);
  }

  Histogram latency;
  Errors errors;
  uint64_t completed = 0;
  uint64_t bytes = 0;
  uint64_t non2xx = 0;

 private:
  // Resets the slot and connects without blocking. An immediate connect sends at once, and
  // EINPROGRESS waits for EPOLLOUT. Any other error counts a connect error and leaves fd at -1,
  // after which no event names this slot for the rest of the run.
  void Open(Connection& c, size_t index) {
    c = Connection{};
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    epoll_event ev{};
    ev.data.u64 = index;
    if (rc == 0) {
      ev.events = EPOLLIN;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
      Send(c, index);
    } else if (errno == EINPROGRESS) {
      c.connecting = true;
      ev.events = EPOLLOUT;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    } else {
      ++errors.connect;
      ::close(c.fd);
      c.fd = -1;
    }
  }

  void Reopen(Connection& c, size_t index) {
    if (c.fd >= 0) ::close(c.fd);
    Open(c, index);
  }

  void Mod(Connection& c, size_t index, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = index;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Every request, first or kept alive, is timed from here to Complete. A short or failed send
  // counts a write error and opens a new connection, whose request restarts the clock.
  void Send(Connection& c, size_t index) {
    c.start = Clock::now();
    const ssize_t n = ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(request_.size())) {
      // A request head fits any fresh send buffer: a short write is a broken
      // connection.
      ++errors.write;
      Reopen(c, index);
    }
  }

  void Receive(Connection& c, size_t index, std::vector<char>& buffer, Clock::time_point end) {
    const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
    // EAGAIN here is a wake with nothing to read; the connection is left as it is for the next
    // event.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // A close with no response bytes yet (n == 0, empty head, not in the body) is an idle
    // keep-alive connection the server dropped, so it is reopened without counting an error.
    if (n <= 0) {
      // Closed or failed before the response ended.
      if (n < 0 || c.inBody || !c.head.empty()) ++errors.read;
      Reopen(c, index);
      return;
    }
    bytes += static_cast<uint64_t>(n);
    std::string_view data(buffer.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      if (!c.inBody) {
        const size_t before = c.head.size();
        c.head.append(data);
        const size_t blank = c.head.find("\r\n\r\n");
        if (blank == std::string::npos) return;
        // Counts the bytes of this chunk that belong to the head. Example: with 10 head bytes
        // held, a 100-byte chunk appended and the blank line found at 20, used = 20 + 4 - 10 = 14,
        // and the other 86 bytes are body.
        const size_t used = blank + 4 - before;
        if (!ParseHead(c)) {
          ++errors.read;
          Reopen(c, index);
          return;
        }
        data.remove_prefix(used);
        c.inBody = true;
      }
      // The body is counted off by Content-Length only; its bytes are not kept.
      const uint64_t take = std::min<uint64_t>(c.bodyLeft, data.size());
      c.bodyLeft -= take;
      data.remove_prefix(take);
      if (c.bodyLeft > 0) return;
      if (!data.empty()) {
        // Bytes beyond the response: nothing was asked for them.
        ++errors.read;
        Reopen(c, index);
        return;
      }
      Complete(c, index, end);
      return;
    }
  }

  // Takes the status from bytes 9-11 and reads each line after the status line as a header. A head
  // without Content-Length is refused, which Receive counts as a read error.
  bool ParseHead(Connection& c) {
    std::string_view head(c.head);
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return false;
    // Example: "HTTP/1.1 404 Not Found" gives 404.
    c.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    bool length = false;
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
      const size_t next = head.find("\r\n", at + 2);
      std::string_view line = head.substr(at + 2, next - at - 2);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-length") {
          c.bodyLeft = std::strtoull(std::string(value).c_str(), nullptr, 10);
          length = true;
        } else if (name == "connection" && (value == "close" || value == "Close")) {
          c.serverCloses = true;
        }
      }
      at = next;
    }
    return length;
  }

  // A response that ends at or after end is dropped from every figure. A slow one counts as a
  // timeout yet still enters latency and completed, and any status outside 200-399 counts as
  // non2xx.
  void Complete(Connection& c, size_t index, Clock::time_point end) {
    const auto now = Clock::now();
    if (now >= end) return;  // after the run: not counted
    const auto us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c.start).count());
    latency.Add(us);
    if (static_cast<double>(us) >= options_.timeoutSeconds * 1e6) ++errors.timeout;
    ++completed;
    if (c.status < 200 || c.status > 399) ++non2xx;
    // Example: with -H "Connection: close", every response is followed by a new connect; otherwise
    // the next request goes out at once on the same socket.
    if (closes_ || c.serverCloses) {
      Reopen(c, index);
      return;
    }
    c.head.clear();
    c.inBody = false;
    c.status = 0;
    Send(c, index);
  }

  const Options& options_;
  const sockaddr_in address_;
  const std::string& request_;
  const int connections_;
  const bool closes_;
  int epoll_ = -1;
};

// Plain numbers are seconds and an m suffix means minutes; any other suffix is ignored, so "5s"
// gives 5, "2m" gives 120 and "1.5" gives 1.5.
double ParseSeconds(const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end != nullptr && *end == 'm') value *= 60;
  return value;
}

bool ParseUrl(Options& o) {
  constexpr std::string_view kScheme = "http://";
  std::string_view url(o.url);
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  o.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const size_t colon = authority.find(':');
  o.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) o.port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
  return !o.host.empty() && o.port > 0;
}

// Example: 850 gives 850.00us, 1500 gives 1.50ms and 2,500,000 gives 2.50s.
std::string Time(double us) {
  char text[32];
  if (us < 1000) {
    std::snprintf(text, sizeof text, "%.2fus", us);
  } else if (us < 1e6) {
    std::snprintf(text, sizeof text, "%.2fms", us / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.2fs", us / 1e6);
  }
  return text;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_load -t THREADS -c CONNECTIONS -d SECONDS [-H header]... [--timeout S] [--latency] "
               "http://HOST:PORT/PATH\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    // --latency is accepted and ignored, since the distribution is always printed.
    if (arg == "--latency") continue;
    // A flag whose value is missing fails its own test and falls through the later branches to
    // Usage.
    if ((arg == "-t" || arg == "--threads") && (v = value())) {
      o.threads = std::atoi(v);
    } else if ((arg == "-c" || arg == "--connections") && (v = value())) {
      o.connections = std::atoi(v);
    } else if ((arg == "-d" || arg == "--duration") && (v = value())) {
      o.seconds = ParseSeconds(v);
    } else if ((arg == "-H" || arg == "--header") && (v = value())) {
      o.headers.emplace_back(v);
    } else if (arg == "--timeout" && (v = value())) {
      o.timeoutSeconds = ParseSeconds(v);
    } else if (arg.size() > 2 && arg[0] == '-' && (arg[1] == 't' || arg[1] == 'c' || arg[1] == 'd')) {
      // wrk's joined forms: -t4, -c64, -d5s
      const char* rest = argv[i] + 2;
      if (arg[1] == 't') o.threads = std::atoi(rest);
      if (arg[1] == 'c') o.connections = std::atoi(rest);
      if (arg[1] == 'd') o.seconds = ParseSeconds(rest);
    } else if (arg[0] != '-' && o.url.empty()) {
      o.url = std::string(arg);
    } else {
      return Usage();
    }
  }
  // connections must be at least threads, so the split below gives every worker one or more
  // connections; the host must also parse as IPv4, as checked next.
  if (o.url.empty() || !ParseUrl(o) || o.threads < 1 || o.connections < o.threads || o.seconds <= 0) return Usage();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "bench_load: the host must be an IPv4 address: %s\n", o.host.c_str());
    return 1;
  }
  // The Host header carries the port too; each -H line is copied as given, and the blank line ends
  // the head.
  std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) + "\r\n";
  for (const std::string& header : o.headers) request += header + "\r\n";
  request += "\r\n";

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    // Example: 10 connections over 3 threads give shares of 4, 3 and 3.
    const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(o, address, request, share));
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::microseconds(static_cast<int64_t>(o.seconds * 1e6));
  std::vector<std::thread> threads;
  // worker is captured by reference, and the join below keeps it alive for the thread's whole run.
  for (auto& worker : workers) threads.emplace_back([&worker, end] { worker->Run(end); });
  for (std::thread& thread : threads) thread.join();
  // Responses count until the end only, so the rate is over the run's time.
  const double elapsed = std::chrono::duration<double>(end - start).count();

  Histogram latency;
  Errors errors;
  uint64_t completed = 0, bytes = 0, non2xx = 0;
  for (auto& worker : workers) {
    latency.Merge(worker->latency);
    completed += worker->completed;
    bytes += worker->bytes;
    non2xx += worker->non2xx;
    errors += worker->errors;
  }
  std::printf("Running %.0fs test @ %s (bench_load)\n", o.seconds, o.url.c_str());
  std::printf("  %d threads and %d connections\n", o.threads, o.connections);
  std::printf("  Thread Stats   Avg      Stdev     Max\n");
  std::printf("    Latency   %9s %9s %9s\n", Time(latency.Mean()).c_str(), Time(latency.Stdev()).c_str(),
              Time(static_cast<double>(latency.Max())).c_str());
  std::printf("  Latency Distribution\n");
  for (double p : {50.0, 75.0, 90.0, 99.0, 99.9}) {
    std::printf("  %6g%%  %s\n", p, Time(static_cast<double>(latency.Percentile(p))).c_str());
  }
  std::printf("  %llu requests in %.2fs, %.2fMB read\n", static_cast<unsigned long long>(completed), elapsed,
              static_cast<double>(bytes) / 1048576.0);
  if (errors.Total() > 0) {
    std::printf("  Socket errors: connect %llu, read %llu, write %llu, timeout %llu\n",
                static_cast<unsigned long long>(errors.connect), static_cast<unsigned long long>(errors.read),
                static_cast<unsigned long long>(errors.write), static_cast<unsigned long long>(errors.timeout));
  }
  if (non2xx > 0) std::printf("  Non-2xx or 3xx responses: %llu\n", static_cast<unsigned long long>(non2xx));
  // Both rates divide by the configured duration, not the wall time the threads took to stop.
  std::printf("Requests/sec: %.2f\n", static_cast<double>(completed) / elapsed);
  std::printf("Transfer/sec: %.2fMB\n", static_cast<double>(bytes) / 1048576.0 / elapsed);
  return 0;
}
