// Which requests the administration answers at all, judged from their head
// before any page runs: the names it is reached by and where a post comes
// from.
#pragma once

#include <string_view>

#include "platform/web/WebHttp.h"

// A Host value that names no DNS name: an IPv4 literal, a bracketed IPv6
// literal or "localhost", each with any port; an absent Host too (browsers
// always send one). A name could resolve here for a stranger's page (DNS
// rebinding), so without a password only these are answered.
bool IsAddressOrLocalhost(std::string_view host);

// A browser's post made by a page of another host: its Origin (or, without
// one, its Referer) names another host than the one it was sent to, which is
// the Host, or for a request the switch forwarded, the host of VTOrigURL (no
// page of another site can set that header). A post that names no page at
// all (a client that is no browser) is not one.
bool IsCrossSitePost(const web::HttpRequest& req);
