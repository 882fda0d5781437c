/*
 * Matches one request against the configured domains and virtual paths, filling a
 * TRequestMatchData with the target host, port, path, headers and a status, then picks a back-end
 * server from the matched cluster. MatchRequest resets the data, applies the admin IP restrictor,
 * then runs up to three passes over Domains through RunMatchPass. Pass 1 ends only on an exact
 * virtual-path hit or a path-level refusal, pass 2 on any fill, redirect or refusal, and pass 3
 * also lets DefaultForPort domains take hosts they do not match. Host-rule results are cached per
 * domain in HostMatches across the passes, and at most one server choice follows the pass that
 * ended. DescribeMatch runs the same match under the reader lock and renders the result as text
 * lines.
 */
#include "Common/uRequestMatching.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "Common/uConfigTables.h"
#include "Common/uDomainHandler.h"
#include "Common/uHTTPHeads.h"
#include "Common/uLoadBalancingClasses.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"

// --------------------------------------------------------- TRequestMatchData

TRequestMatchData::TRequestMatchData() {
  // MatchRequest assigns the limiter's sorted lists into these, and ShouldCompress looks entries
  // up in them with IndexOf.
  MIMEToCompress.SetSorted(true);
  ExtToCompress.SetSorted(true);
}

// Only the request's inputs are stored; MatchRequest's Reset clears the results, so one object can
// be set up and matched again and again.
void TRequestMatchData::Setup(const std::string& host, const std::string& localIP, int32_t sessionValue,
                              const std::string& clientIP, const std::string& path, int32_t port) {
  Host = host;
  LocalIP = localIP;
  SessionValue = sessionValue;
  ClientIP = clientIP;
  Path = path;
  Port = port;
}

// Clears every result of the previous match; SessionValue is an input and stays, while LogFlags
// and HostMatches are set again by MatchRequest right after this call.
void TRequestMatchData::Reset() {
  Status = rmsNotProcessed;
  TargetPort = 0;
  DomainName.clear();
  SiteName.clear();
  HostHeader.clear();
  TargetHost.clear();
  DenyFile.clear();
  MatchedPath.clear();
  MatchedPathReplace.clear();
  RedirectURL.clear();
  TargetPath.clear();
  ResponseHeadersToAdd.Clear();
  RequestHeadersToAdd.Clear();
  MatchedByDefault = false;
  CompressionEnabled = false;
  DenyAction = rdaNotDenied;
  SessionMethod = 0;
  ServerCluster = nullptr;
  Server.reset();
  VirtualPath = nullptr;
  Domain = nullptr;
  LBStatus = ::LBStatus::NoSelection;
  DomainSSL = false;
  DomainOwaHTTPtoHTTPS = false;
  PathSSL = false;
  PathTomcat = false;
  PathPermanentRedirect = false;
  ServerClusterName.clear();
  GateName.clear();
  AllowKeepAlive = true;
  CustomCallerIPHeaders.clear();
}

// An extension entry found anywhere in the path answers true at once; otherwise the root path, a
// listed MIME type or a listed extension decide, except that MSIE 4 gets nothing compressed for a
// ".js…" extension.
bool TRequestMatchData::ShouldCompress(const std::string& path, const std::string& mimeType,
                                       const std::string& userAgent) const {
  if (!CompressionEnabled) return false;
  std::string ext = LowerCase(DocumentExtension(path));
  for (const std::string& entry : ExtToCompress) {
    // A plain substring test: an entry ".css" also takes "/x.css?v=1".
    if (!entry.empty() && path.find(entry) != std::string::npos) return true;
  }
  bool result = path == "/" || MIMEToCompress.IndexOf(mimeType) >= 0 || ExtToCompress.IndexOf(ext) >= 0;
  // compare(0, 3, ".js") matches any extension beginning with ".js", so ".json" and ".jsp" are
  // refused too.
  if (userAgent.find("MSIE 4") != std::string::npos && ext.compare(0, 3, ".js") == 0) return false;
  return result;
}

// ------------------------------------------------------------ address rules

namespace {

// SameText with the length test in line: most texts a match compares differ
// in length.
inline bool EqualText(std::string_view a, std::string_view b) { return a.size() == b.size() && SameText(a, b); }

// The first length(Prefix) characters of S equal Prefix, ignoring case.
bool StartsWithText(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// The request's host as the host rules of every domain compare it: with a
// name, or with a name's tail. Host names that differ mostly differ in their
// last eight bytes, which are compared first, in line.
class THostKey {
 public:
  // tail_ is left at 0 for hosts shorter than eight bytes; it is never compared then, because
  // every name or suffix tested against the host is no longer than it.
  explicit THostKey(std::string_view host) : host_(host), tail_(host.size() >= 8 ? UpTail(host) : 0) {}

  // The length test comes first, then the eight-byte tail, and the full case-insensitive compare
  // only for names that pass both.
  bool Equals(std::string_view name) const { return name.size() == host_.size() && SameTail(name) && SameText(host_, name); }
  bool EndsWith(std::string_view suffix) const {
    return suffix.size() <= host_.size() && SameTail(suffix) &&
           SameText(host_.substr(host_.size() - suffix.size()), suffix);
  }

 private:
  // memcpy reads the last eight bytes without an aligned load; callers guarantee at least eight
  // bytes.
  static uint64_t UpTail(std::string_view s) {
    uint64_t x;
    std::memcpy(&x, s.data() + s.size() - 8, 8);
    return UpWord(x);
  }
  // Only for a text no longer than the host.
  bool SameTail(std::string_view s) const { return s.size() < 8 || UpTail(s) == tail_; }

  std::string_view host_;
  uint64_t tail_;
};

// Takes the domain name or an alias exactly, or a "*" alias as a suffix: "*.example.org" takes
// "a.example.org" but not "example.org", whose 11 characters are shorter than the 12-character
// suffix ".example.org".
bool HostRuleTakes(const TDomain& domain, const THostKey& host) {
  if (host.Equals(domain.DomainName)) return true;
  for (const std::string& alias : domain.VirtualDomains) {
    if (host.Equals(alias)) return true;
    if (!alias.empty() && alias[0] == '*' && host.EndsWith(std::string_view(alias).substr(1))) return true;
  }
  return false;
}

}  // namespace

bool TIPRestrictor::InList(const std::string& ip) const {
  for (const std::string& raw : IPNumbers) {
    std::string_view entry = TrimView(raw);
    if (entry.empty()) continue;
    if (entry == ip) return true;
    if (entry.back() == '*') {
      std::string_view prefix = entry.substr(0, entry.size() - 1);
      if (ip.size() >= prefix.size() && std::string_view(ip).substr(0, prefix.size()) == prefix) return true;
    }
  }
  return false;
}

// A list with no non-blank entry allows everyone whatever the Mode; Mode 1 refuses listed
// addresses, Mode 0 allows only them, and any other Mode refuses all.
bool TIPRestrictor::IsAllowed(const std::string& ip) const {
  bool anyEntry = false;
  for (const std::string& raw : IPNumbers) anyEntry = anyEntry || !TrimView(raw).empty();
  if (!anyEntry) return true;
  switch (Mode) {
    case 1:
      return !InList(ip);
    case 0:
      return InList(ip);
    default:
      return false;
  }
}

// ------------------------------------------------------- host, binding, path

bool TDomain::MatchesHost(const std::string& host) const { return HostRuleTakes(*this, THostKey(host)); }

// The port must equal ListenOnPort; an address entry of "*" or one equal to the local address,
// ignoring case, binds.
bool TDomain::IsBoundTo(const std::string& localIP, int32_t port) const {
  if (port != ListenOnPort) return false;
  // The listeners take an empty list for "*"; so does the match.
  if (IPsToBindTo.Empty()) return true;
  for (const std::string& address : IPsToBindTo) {
    if ((address.size() == 1 && address[0] == '*') || EqualText(address, localIP)) return true;
  }
  return false;
}

// Example: Path "/app", PathReplace "/srv/" and request "/app/x//y?a=//b" give rest "/x//y?a=//b"
// and result "/srv/x/y?a=//b". A request of "/app/" alone maps to PathReplace exactly.
std::string TVirtualPath::MapPath(const std::string& requestPath) const {
  if (PathReplace.empty()) return requestPath;
  // Match calls this only after checking that the request starts with Path, so the rest is simply
  // the text after Path.
  std::string_view rest = requestPath.size() > Path.size() ? std::string_view(requestPath).substr(Path.size())
                                                           : std::string_view();
  if (rest == "/") rest = std::string_view();
  // PathReplace + Rest with every run of slashes before the first "?" made
  // one; slashes inside the query are the client's data. Built in one pass,
  // since it runs for every request under a virtual path.
  std::string target;
  target.reserve(PathReplace.size() + rest.size());
  bool inQuery = false;
  for (std::string_view part : {std::string_view(PathReplace), rest}) {
    if (inQuery) {
      target.append(part);
      continue;
    }
    for (size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      if (c == '?') {
        target.append(part.substr(i));
        inQuery = true;
        break;
      }
      // A slash is dropped when the text built so far already ends in one.
      if (c != '/' || target.empty() || target.back() != '/') target.push_back(c);
    }
  }
  return target;
}

// ------------------------------------------------------------- one domain

void TDomain::Match(TRequestMatchData& m, bool defaultPass) {
  // A disabled domain, an unbound address or a failed host rule returns with m untouched, so the
  // status a caller reads is still the previous one.
  if (!Enabled) return;
  // With ProtocolMode 1 on port 443 the binding is not checked, but only SSL virtual paths may
  // then take the request, and none of them leaves it unfilled below.
  const bool mixed443 = ProtocolMode.load() == 1 && m.Port == 443;
  if (!mixed443 && !IsBoundTo(m.LocalIP, m.Port)) return;
  if (!MatchesHost(m.Host)) {
    // Only in the default pass may a DefaultForPort domain take a host it does not match.
    if (!(defaultPass && DefaultForPort)) return;
    m.MatchedByDefault = true;
  }

  m.DomainName = DomainName;
  m.SiteName = SiteName;
  m.TargetPath = m.Path;
  m.MatchedPath.clear();
  m.MatchedPathReplace.clear();
  m.TargetPort = OutPort;
  m.ServerCluster = ServerCluster;
  // Nothing an earlier domain chose may stand for this one, its logging
  // switch included: each domain starts from the configuration's options.
  m.LogFlags = Handler->LogOptions;
  m.Domain = nullptr;
  m.VirtualPath = nullptr;
  m.DomainSSL = false;
  m.DomainOwaHTTPtoHTTPS = false;
  m.PathSSL = false;
  m.PathTomcat = false;
  m.PathPermanentRedirect = false;

  // The early return skips the request counters at the end; the plain refusal is counted even when
  // any virtual path prefixing the request, enabled or not, turns the status into the VPath
  // refusal.
  if (!IPRestrictor.IsAllowed(m.ClientIP)) {
    m.Status = rmsRefusedByIPRestrictor;
    m.DenyAction = IPRestrictor.RequestDeniedAction;
    m.DenyFile = IPRestrictor.FileName;
    MatchStatusCounts[rmsRefusedByIPRestrictor].fetch_add(1, std::memory_order_relaxed);
    for (const auto& path : VirtualPaths) {
      if (StartsWithText(m.Path, path->Path)) {
        m.Status = rmsRefusedByIPRestrictorVPath;
        break;
      }
    }
    return;
  }

  m.HostHeader = DefaultHostReplace.empty() ? m.Host : DefaultHostReplace;
  // Example: port 8080 gives a Host header like "host:8080".
  if (m.Port != 80 && m.Port != 443) m.HostHeader += ":" + IntToStr(m.Port);
  m.TargetHost = DefaultTargetAddress;
  m.RequestHeadersToAdd.Clear();
  m.RequestHeadersToAdd.AddStrings(RequestHeadersToAdd);
  m.ResponseHeadersToAdd.Clear();
  m.ResponseHeadersToAdd.AddStrings(ResponseHeadersToAdd);
  m.Status = rmsFilled;
  m.Domain = this;
  m.DomainSSL = SSL;
  m.DomainOwaHTTPtoHTTPS = OwaHTTPtoHTTPS;

  // The virtual-path search still runs: an exact path hit turns this into rmsFilledVPath, and a
  // redirecting path replaces the URL.
  if (ForcedHTTPtoHTTPS) {
    m.HostHeader = m.Host;
    m.Status = rmsRedirectHTTPS;
    m.RedirectURL = "https://" + m.Host + m.TargetPath;
  }

  // The longest enabled prefix; the first of equally long ones.
  TVirtualPath* best = nullptr;
  size_t bestLength = 0;
  for (const auto& owned : VirtualPaths) {
    TVirtualPath* path = owned.get();
    const size_t length = path->Path.size();
    // Only a strictly longer path replaces the best, so the first of equally long ones wins, and
    // paths longer than the request are skipped.
    if (!path->Enabled || m.Path.size() < length || (best != nullptr && length <= bestLength)) continue;
    if (!StartsWithText(m.Path, path->Path)) continue;
    if (mixed443 && !path->SSL) continue;
    // Off port 443, a non-SSL domain passes over SSL paths.
    if (m.Port != 443 && !SSL && path->SSL) continue;
    best = path;
    bestLength = length;
    // An exact hit on a path of at least two characters is what ends pass 1; "/" never sets it.
    if (length >= 2 && m.Path.size() == length) {
      m.Status = rmsFilledVPath;
      continue;
    }
    // "/app?x" is sent to "/app/?x", unless the path is an application
    // that takes queries on its bare name.
    if (m.Path.size() > length && m.Path[length] == '?' && m.Path.find("/?") == std::string::npos &&
        m.Path.find('.') == std::string::npos && !path->PathReplace.empty() && !path->App) {
      m.Status = rmsRedirect;
      m.RedirectURL = StringReplaceAll(m.Path, "?", "/?");
      return;
    }
    // A redirecting path returns at once, so neither it nor the domain counts this request.
    if (path->Redirect) {
      m.Status = rmsRedirect;
      m.RedirectURL = path->PathReplace;
      m.VirtualPath = path;
      m.PathSSL = path->SSL;
      m.PathTomcat = path->Tomcat;
      m.PathPermanentRedirect = path->PermanentRedirect;
      return;
    }
  }
  if (mixed443 && best == nullptr) {
    m.Status = rmsUnfilled;
    return;
  }

  if (best != nullptr) {
    m.VirtualPath = best;
    m.PathSSL = best->SSL;
    m.PathTomcat = best->Tomcat;
    m.PathPermanentRedirect = best->PermanentRedirect;
    // A path's cluster replaces the domain's. With a cluster, host and port are cleared for the
    // server choice to fill; without one, the path's own target overrides apply.
    m.ServerCluster = best->GetCluster();
    if (m.ServerCluster == nullptr) {
      if (best->OutPort != 0) m.TargetPort = best->OutPort;
      if (!best->TargetAddress.empty()) m.TargetHost = best->TargetAddress;
    } else {
      m.TargetPort = 0;
      m.TargetHost.clear();
    }
    if (!best->HostReplace.empty()) m.HostHeader = best->HostReplace;
    m.TargetPath = best->MapPath(m.Path);
    m.MatchedPath = best->Path;
    m.MatchedPathReplace = best->PathReplace;
  }

  // Disabling the domain's log clears every flag for this request.
  if (!LogEnabled) m.LogFlags = 0;
  if (best != nullptr) {
    best->RequestCount.fetch_add(1, std::memory_order_relaxed);
    best->MatchStatusCounts[m.Status].fetch_add(1, std::memory_order_relaxed);
  }
  RequestCount.fetch_add(1, std::memory_order_relaxed);
  MatchStatusCounts[m.Status].fetch_add(1, std::memory_order_relaxed);
}

// ------------------------------------------------------------ the passes

namespace {

// What a pass does with the status one domain's match left.
enum class PassStep { Next, End };

// Pass 1 goes on after a plain fill or refusal; those domains are met again in pass 2, which
// decides them.
PassStep AfterVirtualPathPass(TRequestMatchData& m) {
  if (m.Status == rmsFilledVPath) return PassStep::End;
  if (m.Status != rmsRefusedByIPRestrictorVPath) return PassStep::Next;
  // Try-next clears the refusal so a later domain may take the request.
  if (m.DenyAction == rdaTryNextDomain) {
    m.DenyAction = rdaNotDenied;
    m.Status = rmsUnfilled;
    return PassStep::Next;
  }
  Assert(m.DenyAction != rdaNotDenied,
         "TDomainHandler.MatchRequest failed : rmsRefusedByIPRestrictorVPath and rdaNotDenied");
  return PassStep::End;
}

// Every fill, either redirect or a final refusal ends passes 2 and 3; any other status tries the
// next domain.
PassStep AfterHostPass(TRequestMatchData& m) {
  switch (m.Status) {
    case rmsFilled:
    case rmsFilledVPath:
    case rmsRedirect:
    case rmsRedirectHTTPS:
      return PassStep::End;
    case rmsRefusedByIPRestrictor:
      if (m.DenyAction == rdaTryNextDomain) {
        m.DenyAction = rdaNotDenied;
        m.Status = rmsUnfilled;
        return PassStep::Next;
      }
      Assert(m.DenyAction != rdaNotDenied,
             "TDomainHandler.MatchRequest failed : rmsRefusedByIPRestrictor and rdaNotDenied");
      return PassStep::End;
    default:
      return PassStep::Next;
  }
}

}  // namespace

// Pass 3 is the default pass. HostMatches holds -1 for untested, 0 for failed, 1 for passed, and
// is shared by all passes of one request. Returns true when a domain ended the pass.
bool TDomainHandler::RunMatchPass(TRequestMatchData& m, int pass) {
  const bool defaultPass = pass == 3;
  const THostKey hostKey(m.Host);
  int index = 0;
  for (const auto& domain : Domains) {
    // A domain whose host rule fails ends its match at once and changes
    // nothing (outside the default pass): most domains of a large
    // configuration are passed over here without being read again.
    int8_t& host = m.HostMatches[static_cast<size_t>(index++)];
    if (host < 0) host = HostRuleTakes(*domain, hostKey) ? 1 : 0;
    // In the default pass a DefaultForPort domain is matched despite a failed host rule; Match
    // itself tests the host again.
    if (host == 0 && !(defaultPass && domain->DefaultForPort)) continue;
    domain->Match(m, defaultPass);
    if ((pass == 1 ? AfterVirtualPathPass(m) : AfterHostPass(m)) == PassStep::End) return true;
  }
  return false;
}

// Method 0 keys on the client address, which raises ERangeError per IPToInt's contract for an
// address it cannot read; an empty address keys 0.
void TDomainHandler::ChooseServer(TRequestMatchData& m) {
  TServerCluster& cluster = *m.ServerCluster;
  int32_t key;
  if (cluster.SessionMethod == 1 || cluster.SessionMethod == 2) {
    // A cookie cluster keys on the switch's own session value; a new client
    // gets one (never 0, which means "no cookie").
    if (m.SessionValue == 0) m.SessionValue = 1 + Random(2147483646);
    key = m.SessionValue;
  } else {
    key = IPToInt(m.ClientIP);
  }
  m.SessionMethod = cluster.SessionMethod;
  // Without a chosen server, TargetPort and TargetHost keep what Match left: cleared for a path's
  // cluster, the domain's targets for the domain's cluster.
  cluster.GetServer(key, m.Server, m.LBStatus, m.TargetPort, m.TargetHost);
}

// Locked means the caller already holds Synchronizer's reader lock, as DescribeMatch does;
// otherwise it is taken for the whole match.
void TDomainHandler::MatchRequest(TRequestMatchData& m, bool locked) {
  std::optional<ReadLockGuard> lock;
  if (!locked) lock.emplace(Synchronizer);
  RequestCount.fetch_add(1, std::memory_order_relaxed);
  m.Reset();
  m.CompressionEnabled = CompressionLimiter.Enabled && m.ClientTakesCompression;
  m.LogFlags = LogOptions;
  if (m.CompressionEnabled) {
    // The limiter keeps its lists sorted; a copy keeps the order. Copied over
    // the last request's lists, which are mostly the same, so the lines keep
    // their storage.
    m.ExtToCompress.Assign(CompressionLimiter.ExtToCompress);
    m.MIMEToCompress.Assign(CompressionLimiter.MIMEToCompress);
  } else {
    m.ExtToCompress.Clear();
    m.MIMEToCompress.Clear();
  }
  m.GateName = GateName;
  m.AllowKeepAlive = AllowKeepAlive;
  m.CustomCallerIPHeaders = CustomCallerIPHeaders;

  // An admin refusal comes before any domain: no pass runs and no server is chosen.
  if (!AdminIPRestrictor.IsAllowed(m.ClientIP)) {
    m.Status = rmsRefusedByIPRestrictor;
    m.DenyAction = AdminIPRestrictor.RequestDeniedAction;
    m.DenyFile = AdminIPRestrictor.FileName;
  } else {
    // One slot per domain, all untested.
    m.HostMatches.assign(static_cast<size_t>(Domains.Count()), -1);
    bool ended = RunMatchPass(m, 1);
    if (!ended) {
      // Pass 1's leftover status must not be read as pass 2's: a domain that is disabled or
      // unbound leaves the status unchanged, and a leftover rmsFilled would then end pass 2.
      m.Status = rmsNotProcessed;
      ended = RunMatchPass(m, 2) || RunMatchPass(m, 3);
      if (!ended) m.Status = rmsUnfilled;
    }
    // One server choice per request, for the match that ended the passes.
    if (ended && m.ServerCluster != nullptr &&
        (m.Status == rmsFilled || m.Status == rmsFilledVPath || m.Status == rmsRedirectHTTPS)) {
      m.ServerClusterName = m.ServerCluster->Name;
      ChooseServer(m);
    }
  }
  MatchStatusCounts[m.Status].fetch_add(1, std::memory_order_relaxed);
}

// ------------------------------------------------------------ test report

namespace {

// Indexed by status value; DescribeMatch checks the bound before reading.
const char* const DescribeStatusLines[MatchStatusCount] = {
    " ** Not processed ** ",
    " ** No match found! ** ",
    "  Request filled",
    "  Request filled VPath",
    " ** IP Refused by IP restrictor! ** ",
    " ** IP Refused by IP restrictor VPath! ** ",
    " ** Forbidden ** ",
    " ** Redirecting to other page **",
    " ** Redirecting to other page. Force HTTPS **",
};

}  // namespace

// A real match with session value 0, so it also bumps the request counters, and a cookie cluster
// gives the test a fresh session value.
void TDomainHandler::DescribeMatch(const std::string& host, const std::string& localIP, TStringList& lines,
                                   const std::string& callerIP, const std::string& path, int32_t port) {
  lines.Add(Format("Incoming request : %s @ %s:%d%s, Caller=%s", host, localIP, port, path, callerIP));
  // The read lock keeps the matched records alive while they are described.
  ReadLockGuard lock(Synchronizer);
  TRequestMatchData m;
  m.Setup(host, localIP, 0, callerIP, path, port);
  MatchRequest(m, true);
  if (m.Status < MatchStatusCount) lines.Add(DescribeStatusLines[m.Status]);
  if (m.Domain != nullptr) {
    lines.Add(Format("  Outgoing request : %s:%d%s (at %s)", m.HostHeader, m.TargetPort, m.TargetPath, m.TargetHost));
    lines.Add(Format("Domain=%s", m.Domain->DomainName));
    if (m.VirtualPath != nullptr) lines.Add(Format("VirtualPath=%s", m.VirtualPath->Path));
    if (!m.RequestHeadersToAdd.Empty()) {
      lines.Add(Format("  RequestHeadersToAdd : %s", m.RequestHeadersToAdd.Text()));
    }
    if (!m.ResponseHeadersToAdd.Empty()) {
      lines.Add(Format("  ResponseHeadersToAdd : %s", m.ResponseHeadersToAdd.Text()));
    }
    if (m.MatchedByDefault) lines.Add("  Request was matched by default domain (no specific match)");
    if (m.ServerCluster != nullptr) {
      lines.Add(Format("  ServerCluster : %s", m.ServerCluster->Name));
      lines.Add(Format("    Server selection status : %s", LBStatusText(m.LBStatus)));
      lines.Add(Format("    Server : %s", m.Server ? m.Server->ServerName : std::string("(NONE)")));
      // Only a cookie cluster sets a session value here, since Setup passed 0.
      if (m.SessionValue != 0) lines.Add(Format("    SessionID : %d", m.SessionValue));
    }
  }
  lines.Add("");
}
