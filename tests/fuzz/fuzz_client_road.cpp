// Raw client bytes against one client connection of the switch, with a
// fixed back end behind it: whatever a client sends, the thread must end the
// connection cleanly, within its limits, and never crash.
//
// The input is followed by a request of our own that asks for the close, and
// then the client shuts its sending side. So no input waits for the idle or
// head limit: the road relays and answers every request of the input (a
// request still unanswered when the end of the client's bytes is seen is
// dropped, and that is ours), then closes. Inputs cost a few milliseconds,
// and the relay and the replies get the runs.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fuzz/FuzzRoadHost.h"

namespace {

constexpr const char* kClosingRequest = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

struct Road {
  // Echoes nothing of the request: a fixed keep-alive answer per head.
  roadtest::ScriptedBackend backend{roadtest::Answer(roadtest::Ok("fuzz"))};
  // After the back end, whose port it needs.
  std::unique_ptr<roadtest::RoadHost> host = MakeFuzzRoadHost(backend.Port());
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Road road;
  roadtest::Client client(road.host->Port());
  client.Send(std::string(reinterpret_cast<const char*>(data), size) + kClosingRequest);
  ::shutdown(client.Peer().Fd(), SHUT_WR);
  client.ReadUntilClose();
  return 0;
}
