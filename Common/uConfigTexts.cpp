/*
 * Gathers pointers to each configuration text that goes into head or log lines, each labelled with
 * a page-style location, and uses that list to clean or inspect a tree. ConfigTexts walks the
 * server settings, then each domain with its paths, then each cluster with its servers. It stores
 * pointers into the tree, so the list is valid only while those records stay in place.
 * DropLineBreakingTexts writes through the pointers; FirstTextWithControlChar only reads them.
 */
#include "Common/uConfigTexts.h"

#include <algorithm>

#include "Common/uDomainHandler.h"
#include "Common/uLoadBalancingClasses.h"
#include "platform/SysUtils.h"

namespace {

// The explicit length 3 keeps the NUL in the set; the bare literal would end at it.
bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool HasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are not counted, so UTF-8 text passes.
    return u < ' ' || u == 0x7F;
  });
}

// "Domain 2 (a.example)": the record's name only when it is a plain text,
// since the where text goes into alerts and log lines itself.
std::string Record(const char* kind, int index, const std::string& name) {
  // Numbers are 1-based: index 1 with the name "a.example" gives "Domain 2 (a.example)". An empty
  // name, or one with control characters, gives just "Domain 2".
  std::string r = Format("%s %d", kind, index + 1);
  if (!name.empty() && !HasControlChar(name)) r += " (" + name + ")";
  return r;
}

}  // namespace

std::vector<TConfigText> ConfigTexts(TDomainHandler& h) {
  std::vector<TConfigText> out;
  // Only a pointer to the text is kept, so each entry refers to the live field in h.
  auto add = [&out](std::string where, std::string& text, bool head, bool* recordEnabled = nullptr,
                    const char* fallback = "") {
    out.push_back({std::move(where), &text, nullptr, head, recordEnabled, fallback});
  };
  add("Server name", h.GateName, true, nullptr, DefaultGateName);
  add("Login name", h.Username, false);
  add("Custom caller IP headers", h.CustomCallerIPHeaders, true);
  add("Log Directory", h.LogDirectory, false);
  for (int i = 0; i < h.Domains.Count(); ++i) {
    TDomain& d = *h.Domains[i];
    const std::string domain = Record("Domain", i, d.DomainName) + ": ";
    add(domain + "Domain name", d.DomainName, true, &d.Enabled);
    add(domain + "Site Name", d.SiteName, false);
    add(domain + "Target address", d.DefaultTargetAddress, false);
    add(domain + "Host replace", d.DefaultHostReplace, true);
    // Header lists set lines with a null text and no recordEnabled, so dropping a header line
    // never disables the domain.
    out.push_back({domain + "Add to/replace request header", nullptr, &d.RequestHeadersToAdd, true});
    out.push_back({domain + "Add to/replace response header", nullptr, &d.ResponseHeadersToAdd, true});
    for (int j = 0; j < d.VirtualPaths.Count(); ++j) {
      TVirtualPath& p = *d.VirtualPaths[j];
      // Drops the domain prefix's trailing ": ": "Domain 1 (a): " becomes "Domain 1 (a), virtual
      // path 1 (/x): ".
      const std::string path = domain.substr(0, domain.size() - 2) + ", " + Record("virtual path", j, p.Path) + ": ";
      add(path + "Path", p.Path, true, &p.Enabled, "/");
      add(path + "Target address", p.TargetAddress, false);
      add(path + "Host replace", p.HostReplace, true);
      add(path + "Path replace / Redirect URL", p.PathReplace, true, &p.Enabled);
    }
  }
  for (int i = 0; i < h.ServerClusters->Count(); ++i) {
    TServerCluster& c = *h.ServerClusters->GetCluster(i);
    const std::string cluster = Record("Server cluster", i, c.Name);
    add(cluster + ": Name", c.Name, false);
    add(cluster + ": Host name", c.HostName, true);
    add(cluster + ": Document", c.Document, true);
    add(cluster + ": User Agent", c.UserAgent, true);
    for (int j = 0; j < c.Servers.Count(); ++j) {
      TServer& s = *c.Servers.GetServer(j);
      const std::string server = cluster + ", " + Record("server", j, s.ServerName) + ": ";
      add(server + "Server name", s.ServerName, false);
      add(server + "Server address", s.ServerAddress, false);
    }
  }
  return out;
}

std::vector<std::string> DropLineBreakingTexts(TDomainHandler& h) {
  std::vector<std::string> dropped;
  for (const TConfigText& t : ConfigTexts(h)) {
    // Texts used only in log lines, such as Login name, are left as they are.
    if (!t.head) continue;
    if (t.text && HasLineBreak(*t.text)) {
      *t.text = t.fallback;
      std::string line = "Settings: " + t.where + " dropped, it holds CR, LF or NUL";
      if (t.recordEnabled && *t.recordEnabled) {
        *t.recordEnabled = false;
        // The record name is the where text up to its last ": ". For example, "Domain 2
        // (a.example): Domain name" gives "Domain 2 (a.example) disabled". It is added only if the
        // record was enabled.
        line += "; " + t.where.substr(0, t.where.rfind(": ")) + " disabled";
      }
      dropped.push_back(std::move(line));
    }
    if (t.lines) {
      // Walking backwards keeps Delete from shifting lines not yet tested; the reported numbers
      // are 1-based positions from before any deletion.
      for (int i = t.lines->Count() - 1; i >= 0; --i) {
        if (!HasLineBreak((*t.lines)[i])) continue;
        t.lines->Delete(i);
        dropped.push_back(Format("Settings: %s line %d dropped, it holds CR, LF or NUL", t.where, i + 1));
      }
    }
  }
  return dropped;
}

std::string FirstTextWithControlChar(TDomainHandler& h) {
  for (const TConfigText& t : ConfigTexts(h)) {
    // Looks at every text, head or not, and returns the first one in page order.
    if (t.text && HasControlChar(*t.text)) return t.where;
    if (t.lines && std::any_of(t.lines->begin(), t.lines->end(), [](const std::string& l) { return HasControlChar(l); }))
      return t.where;
  }
  return "";
}
