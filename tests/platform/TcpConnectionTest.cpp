/*
 * Tests drive a client connection against a raw peer from ClientPair. They cover line reads with
 * terminators, time-outs and a maximum line length, buffered peeking and skipping, exact-size
 * reads, peer close and reset, write buffering and relaying, disconnect events, stop checks and
 * write time-outs. Each test builds its own pair and sends bytes from the peer. It then checks
 * what the client's calls return, what stays in the input buffer and which exception type is
 * raised, since several calls keep unconsumed bytes for the next read.
 */
#include "platform/TcpConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpClient.h"
#include "platform/TcpErrors.h"
#include "tests/platform/TcpTestSupport.h"

namespace {

using namespace tcptest;

TEST(TcpConnection, ReadLnEndsAtTheTerminatorAndDropsTheCrBeforeLf) {
  struct Case {
    std::string sent;
    std::string terminator;
    std::vector<std::string> lines;
  };
  // Only the CR right before the LF is dropped, so "x\ry\r\r\n" gives "x\ry\r". With a "\r\n"
  // terminator a lone LF stays in the line.
  const std::vector<Case> cases = {
      {"a\r\nb\nc\r\n", "\n", {"a", "b", "c"}},
      {"\r\n\n", "\n", {"", ""}},
      {"x\ry\r\r\n", "\n", {"x\ry\r"}},      // only the CR right before LF goes
      {"one\ntwo\r\n", "\r\n", {"one\ntwo"}},  // a CR LF terminator passes a bare LF
  };
  for (const Case& c : cases) {
    ClientPair pair;
    pair.peer->Send(c.sent);
    for (const std::string& expected : c.lines) {
      EXPECT_EQ(pair.client->ReadLn(c.terminator, 2000), expected) << c.sent;
      EXPECT_FALSE(pair.client->ReadLnTimedOut());
    }
    // An empty buffer shows each ReadLn took its terminator and nothing past it.
    EXPECT_EQ(pair.client->InputBufferSize(), 0u);
  }
}

TEST(TcpConnection, TimedOutReadLnKeepsThePartialLineForTheNextCall) {
  ClientPair pair;
  pair.peer->Send("GET / HT");
  // A time-out returns an empty string instead of raising, and all 8 bytes stay buffered. Callers
  // must ask ReadLnTimedOut to tell it from an empty line.
  EXPECT_EQ(pair.client->ReadLn("\n", 50), "");
  EXPECT_TRUE(pair.client->ReadLnTimedOut());
  EXPECT_EQ(pair.client->InputBufferSize(), 8u);
  // A zero time-out looks once: still nothing complete.
  EXPECT_EQ(pair.client->ReadLn("\n", 0), "");
  EXPECT_TRUE(pair.client->ReadLnTimedOut());
  pair.peer->Send("TP/1.0\r");
  // The trailing CR has no LF yet, so this still times out; the CR is stripped once the LF
  // arrives.
  EXPECT_EQ(pair.client->ReadLn("\n", 50), "");
  pair.peer->Send("\nHost: x\r\n");
  EXPECT_EQ(pair.client->ReadLn("\n", 2000), "GET / HTTP/1.0");
  EXPECT_FALSE(pair.client->ReadLnTimedOut());
  EXPECT_EQ(pair.client->ReadLn("\n", 2000), "Host: x");
}

// A reader that keeps its string: a short line after a long one is only
// itself, and a time-out leaves the string empty.
TEST(TcpConnection, ReadLnIntoAKeptStringHoldsOnlyTheLastLine) {
  ClientPair pair;
  const std::string longLine(5000, 'L');
  pair.peer->Send(longLine + "\r\nab\r\n\r\nrest");
  std::string line;
  // ReadLnInto overwrites the string, so "ab" after the 5000-character line carries none of the
  // earlier bytes.
  pair.client->ReadLnInto(line, "\n", 2000);
  EXPECT_EQ(line, longLine);
  pair.client->ReadLnInto(line, "\n", 2000);
  EXPECT_EQ(line, "ab");
  pair.client->ReadLnInto(line, "\n", 2000);
  EXPECT_EQ(line, "");
  EXPECT_FALSE(pair.client->ReadLnTimedOut());
  line = "old";
  // On a time-out the string is cleared, while "rest" stays buffered for the next call.
  pair.client->ReadLnInto(line, "\n", 50);
  EXPECT_TRUE(pair.client->ReadLnTimedOut());
  EXPECT_EQ(line, "");
  pair.peer->Send("\n");
  pair.client->ReadLnInto(line, "\n", 2000);
  EXPECT_EQ(line, "rest");
}

// A head is read line by line from what one receive brought: a line at hand
// is taken without a wait, and half a line stays for the read that waits.
TEST(TcpConnection, ReadBufferedLineTakesOnlyWholeBufferedLines) {
  ClientPair pair;
  // With a limit of 8, the 9 characters of "over long" are too many.
  pair.client->SetMaxLineLength(8);
  pair.peer->Send("a\r\nb\r\nover long\nhalf");
  EXPECT_EQ(pair.client->ReadLn("\n", 2000), "a");
  std::string line = "kept";
  // Returns true only for a complete line already buffered; it never waits.
  ASSERT_TRUE(pair.client->ReadBufferedLine(line));
  EXPECT_EQ(line, "b");
  EXPECT_THROW(pair.client->ReadBufferedLine(line), EIdMaxLineLengthExceeded);
  line = "kept";
  // The throw consumed the over-long line, leaving the incomplete "half" (4 bytes), so the call
  // returns false and leaves the string untouched.
  EXPECT_FALSE(pair.client->ReadBufferedLine(line));
  EXPECT_EQ(line, "kept");
  EXPECT_EQ(pair.client->InputBufferSize(), 4u);
  pair.peer->Send("!\r\n");
  // "!\r\n" has been sent, but only buffered bytes are looked at, so "half" is still incomplete
  // until the waiting ReadLn receives the rest.
  EXPECT_FALSE(pair.client->ReadBufferedLine(line));  // never reads the socket
  EXPECT_EQ(pair.client->ReadLn("\n", 2000), "half!");
}

// A head at hand is split where it lies: nothing is consumed until the
// reader skips what it took.
TEST(TcpConnection, PeekBufferedLineSplitsInPlaceUntilSkipped) {
  ClientPair pair;
  pair.client->SetMaxLineLength(8);
  pair.peer->Send("a\r\nb\r\n\r\nover long\nhalf");
  EXPECT_EQ(pair.client->ReadLn("\n", 2000), "a");
  // at is a cursor into the input buffer that each peek advances; line views the buffer in place.
  size_t at = 0;
  std::string_view line;
  ASSERT_TRUE(pair.client->PeekBufferedLine(at, line));
  EXPECT_EQ(line, "b");
  ASSERT_TRUE(pair.client->PeekBufferedLine(at, line));
  EXPECT_EQ(line, "");
  // 5 is "b\r\n" (3) plus "\r\n" (2), counted after the consumed "a\r\n".
  EXPECT_EQ(at, 5u);
  EXPECT_THROW(pair.client->PeekBufferedLine(at, line), EIdMaxLineLengthExceeded);
  // The throw still advances past "over long\n": 5 + 10 = 15, so the bad line can be skipped.
  EXPECT_EQ(at, 15u);
  EXPECT_FALSE(pair.client->PeekBufferedLine(at, line));
  // Peeking consumed nothing. All 19 bytes stay until SkipBuffered(15) leaves the 4 of "half".
  EXPECT_EQ(pair.client->InputBufferSize(), 19u);
  pair.client->SkipBuffered(at);
  EXPECT_EQ(pair.client->InputBufferSize(), 4u);
  pair.peer->Send("!\r\n");
  EXPECT_EQ(pair.client->ReadLn("\n", 2000), "half!");
}

TEST(TcpConnection, LineLongerThanTheMaximumRaises) {
  {
    ClientPair pair;
    pair.client->SetMaxLineLength(10);
    // Ten 'a' exactly meet a limit of 10 and pass; eleven 'b' exceed it.
    pair.peer->Send(std::string(10, 'a') + "\r\n" + std::string(11, 'b') + "\n");
    EXPECT_EQ(pair.client->ReadLn("\n", 2000), std::string(10, 'a'));
    EXPECT_THROW(pair.client->ReadLn("\n", 2000), EIdMaxLineLengthExceeded);
  }
  {
    // An over-long line raises as soon as it is too long, not at its end.
    ClientPair pair;
    pair.peer->Send(std::string(100, 'x'));
    auto start = std::chrono::steady_clock::now();
    // The third argument is the per-call maximum. No terminator ever comes, so only the length
    // check can end this call, and the 2 s bound shows it does not wait for one.
    EXPECT_THROW(pair.client->ReadLn("\n", TcpConnection::kNoTimeout, 50), EIdMaxLineLengthExceeded);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    // A limit of 0 is none.
    ClientPair pair;
    std::string huge(200000, 'y');
    pair.peer->Send(huge + "\n");
    // A per-call maximum of 0 disables the limit for this 200000-byte line.
    EXPECT_EQ(pair.client->ReadLn("\n", 5000, 0), huge);
  }
  // ClassName gives the thrown type's name even through the Exception base.
  try {
    throw EIdMaxLineLengthExceeded();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EIdMaxLineLengthExceeded");
  }
}

TEST(TcpConnection, PeerCloseLeavesBufferedLinesReadableThenRaisesGracefully) {
  ClientPair pair;
  pair.peer->Send("last\npart");
  pair.peer->Close();
  ASSERT_TRUE(WaitUntil([&] { return pair.client->ReadFromStack(10) == 0 && pair.client->ClosedGracefully(); }));
  // Connected stays true while buffered bytes remain after the peer's close.
  EXPECT_TRUE(pair.client->Connected());  // bytes still buffered
  EXPECT_EQ(pair.client->ReadLn("\n", 1000), "last");
  try {
    // "part" has no terminator and the peer is gone, so ReadLn raises a silent
    // EIdConnClosedGracefully and keeps the bytes.
    pair.client->ReadLn("\n", 1000);
    FAIL() << "no exception";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_STREQ(e.ClassName(), "EIdConnClosedGracefully");
    EXPECT_NE(dynamic_cast<const EIdSilentException*>(&e), nullptr);
  }
  // A counted read still serves the buffered bytes; once they are gone, Connected turns false.
  EXPECT_EQ(pair.client->ReadString(4), "part");
  EXPECT_FALSE(pair.client->Connected());
}

TEST(TcpConnection, ConnectedNoticesAPeerCloseOrResetWithoutARead) {
  {
    ClientPair pair;
    EXPECT_TRUE(pair.client->Connected());
    pair.peer->Close();
    EXPECT_TRUE(WaitUntil([&] { return !pair.client->Connected(); }));
    EXPECT_FALSE(pair.client->KnownConnected());
  }
  {
    ClientPair pair;
    pair.peer->Reset();
    EXPECT_TRUE(WaitUntil([&] { return !pair.client->Connected(); }));
  }
  {
    // A read that meets the reset raises the reset, which is quiet.
    ClientPair pair;
    pair.peer->Reset();
    try {
      pair.client->ReadLn("\n", 2000);
      FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
      // The reset reaches the reader as EIdSocketError carrying the errno, not as a graceful
      // close.
      EXPECT_EQ(e.LastError(), ECONNRESET);
      EXPECT_TRUE(IsConnectionReset(e));
      EXPECT_EQ(e.Message().rfind("Socket Error # 104\r\n", 0), 0u) << e.Message();
    }
  }
}

TEST(TcpConnection, ReadBufferIsExactAndKeepsBytesAcrossATimeout) {
  ClientPair pair;
  pair.client->SetReadTimeout(50);
  pair.peer->Send("abc");
  char buf[6];
  // ReadBuffer needs all 6 bytes. With only 3 it times out and keeps them buffered.
  EXPECT_THROW(pair.client->ReadBuffer(buf, 6), EIdReadTimeout);
  EXPECT_EQ(pair.client->InputBufferSize(), 3u);
  pair.peer->Send("defgh");
  pair.client->SetReadTimeout(2000);
  // 3 + 5 bytes are buffered; exactly 6 are taken and "gh" remains.
  pair.client->ReadBuffer(buf, 6);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  EXPECT_EQ(pair.client->ReadString(2), "gh");
  pair.peer->Close();
  EXPECT_THROW(pair.client->ReadString(1), EIdConnClosedGracefully);
}

TEST(TcpConnection, ReadFromStackReturnsWhatArrivedAndNeverRaisesForTimeoutOrClose) {
  ClientPair pair;
  // With nothing sent, the 20 ms wait ends in 0 rather than an exception.
  EXPECT_EQ(pair.client->ReadFromStack(20), 0);
  pair.peer->Send("12345");
  // A negative return also ends the wait, so the test cannot hang; the next expectation then
  // reports it.
  ASSERT_TRUE(WaitUntil([&] { return pair.client->InputBufferSize() == 5 || pair.client->ReadFromStack(10) < 0; }));
  EXPECT_EQ(pair.client->InputBufferSize(), 5u);
  pair.peer->Close();
  EXPECT_TRUE(WaitUntil([&] { return pair.client->ReadFromStack(10) == 0 && pair.client->ClosedGracefully(); }));
  EXPECT_EQ(pair.client->ReadString(5), "12345");
}

TEST(TcpConnection, WriteBufferSendsOnceTheThresholdIsReachedAndOnClose) {
  ClientPair pair;
  // 1399 collected bytes stay below the 1400 threshold, so the peer sees nothing.
  pair.client->OpenWriteBuffer(1400);
  pair.client->Write(std::string(1399, 'h'));
  EXPECT_EQ(pair.peer->ReceiveFor(50), "");
  pair.client->Write("!");
  // Reaching the threshold sends the whole collected block at once.
  EXPECT_EQ(pair.peer->Receive(1400), std::string(1399, 'h') + "!");
  pair.client->Write("tail");
  EXPECT_EQ(pair.peer->ReceiveFor(50), "");
  // Closing sends the 4 held bytes and turns buffering off.
  pair.client->CloseWriteBuffer();
  EXPECT_FALSE(pair.client->WriteBufferOpen());
  EXPECT_EQ(pair.peer->Receive(4), "tail");
  // Cancel drops what was collected; later writes go straight out.
  pair.client->OpenWriteBuffer(1400);
  pair.client->Write("dropped");
  // Cancel discards "dropped" unsent and turns buffering off.
  pair.client->CancelWriteBuffer();
  pair.client->Write("direct");
  EXPECT_EQ(pair.peer->Receive(6), "direct");
}

// A collected head leaves in one send with the block that fills the buffer
// (without a copy), and nothing waits for the peer's delayed ACK.
TEST(TcpConnection, CollectedBytesLeaveWithTheBlockThatFillsTheBuffer) {
  // Probe exposes the descriptor through the protected CurrentTransport so TCP_NODELAY can be
  // read.
  struct Probe : TcpClient {
    int Fd() const { return CurrentTransport()->Handle(); }
  };
  Probe client;
  client.SetHost("127.0.0.1");
  SocketHandle listener = RawListener();
  client.SetPort(PortOf(listener.Get()));
  client.Connect(2000);
  RawPeer peer(SocketHandle(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC)));
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  ASSERT_EQ(::getsockopt(client.Fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
  EXPECT_NE(noDelay, 0);

  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\n\r\n";
  const std::string body(16384, 'b');
  for (int round = 0; round < 2; ++round) {
    const uint32_t before = DataSegmentsIn(peer.Fd());
    // The head alone stays below head size plus 1400; the 8192-byte block crosses the threshold.
    client.OpenWriteBuffer(static_cast<int>(head.size()) + 1400);
    client.Write(head);
    client.Write(body.substr(0, 8192));  // fills it: both leave together
    EXPECT_EQ(client.WriteBufferSize(), 0u);
    client.CloseWriteBuffer();
    client.Write(body.substr(8192));
    EXPECT_EQ(peer.Receive(head.size() + body.size()), head + body);
    // Each round must add exactly two data segments at the peer: head with the first block, then
    // the second block.
    EXPECT_EQ(DataSegmentsIn(peer.Fd()) - before, 2u) << "round " << round;
  }
}

// A relay hands bytes on from one connection's input buffer to another's
// held head: they leave in one send and only then leave the source buffer.
TEST(TcpConnection, RelayedBytesLeaveFromTheInputBufferWithTheHeldHead) {
  ClientPair source;
  ClientPair target;
  source.peer->Send("abcdefgh");
  while (source.client->InputBufferSize() < 8) ASSERT_GT(source.client->ReadFromStack(2000), 0);
  EXPECT_EQ(source.client->PeekBuffered(5), "abcde");
  // The count is clamped to what is buffered, and nothing is consumed.
  EXPECT_EQ(source.client->PeekBuffered(100), "abcdefgh");  // never past what is buffered

  const uint32_t before = DataSegmentsIn(target.peer->Fd());
  target.client->OpenWriteBuffer(1000);
  target.client->Write("head:");
  const std::string_view block = source.client->PeekBuffered(5);
  // The view points into the source buffer, so the skip must wait until the held head and block
  // have left together.
  target.client->CloseWriteBufferWith(block.data(), block.size());
  EXPECT_FALSE(target.client->WriteBufferOpen());
  EXPECT_EQ(target.peer->Receive(10), "head:abcde");
  EXPECT_EQ(DataSegmentsIn(target.peer->Fd()) - before, 1u);
  source.client->SkipBuffered(block.size());
  EXPECT_EQ(source.client->ReadString(3), "fgh");

  // Without a held head the bytes go straight out.
  target.client->CloseWriteBufferWith("tail", 4);
  EXPECT_EQ(target.peer->Receive(4), "tail");
}

TEST(TcpConnection, WritesRaiseOnceTheConnectionIsGone) {
  {
    ClientPair pair;
    pair.client->Disconnect();
    try {
      pair.client->Write("x");
      FAIL() << "no exception";
    } catch (const EIdClosedSocket& e) {
      EXPECT_EQ(e.Message(), "Disconnected.");
    }
  }
  {
    ClientPair pair;
    pair.peer->Reset();
    ASSERT_TRUE(WaitUntil([&] { return !pair.client->Connected(); }));
    // The reset was seen; the socket write now fails with a reset error.
    try {
      // A write right after a reset may still succeed, so writing repeats until the error
      // surfaces.
      for (int i = 0; i < 100; ++i) pair.client->Write(std::string(65536, 'z'));
      FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
      EXPECT_TRUE(IsConnectionReset(e)) << e.Message();
    }
  }
}

TEST(TcpConnection, DisconnectFiresItsEventOnceAndOnlyWhenConnected) {
  ClientPair pair;
  int connects = 0;
  int disconnects = 0;
  pair.client->SetOnDisconnected([&] { ++disconnects; });
  pair.client->Disconnect();
  // A second Disconnect fires no second event.
  pair.client->Disconnect();
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(pair.client->Connected());
  EXPECT_TRUE(pair.peer->SeesClose());

  TcpClient never;
  never.SetOnDisconnected([&] { ++disconnects; });
  // A client that never connected fires no disconnect event.
  never.Disconnect();
  EXPECT_EQ(disconnects, 1);

  // Reconnecting fires OnConnected again and balances with one more disconnect.
  SocketHandle listener = RawListener();
  TcpClient again;
  again.SetOnConnected([&] { ++connects; });
  again.SetOnDisconnected([&] { ++disconnects; });
  again.SetHost("127.0.0.1");
  again.SetPort(PortOf(listener.Get()));
  again.Connect(2000);
  // The failed second Connect fires no OnConnected, so connects ends at 2.
  EXPECT_THROW(again.Connect(2000), EIdAlreadyConnected);
  again.Disconnect();
  again.Connect(2000);
  again.Disconnect();
  EXPECT_EQ(connects, 2);
  // Three in all: one from the pair, two from again's two connections.
  EXPECT_EQ(disconnects, 3);
}

TEST(TcpConnection, StopCheckEndsAnUnboundedWaitAndDisconnects) {
  ClientPair pair;
  std::atomic<bool> stop{false};
  // Once the check returns true, the unbounded read raises EIdClosedSocket and the connection is
  // disconnected.
  pair.client->SetStopCheck([&] { return stop.load(); });
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  EXPECT_THROW(pair.client->ReadLn("\n", TcpConnection::kNoTimeout), EIdClosedSocket);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(pair.client->Connected());
  EXPECT_TRUE(pair.peer->SeesClose());
}

TEST(TcpConnection, WriteTimeoutEndsASendThePeerDoesNotTake) {
  ClientPair pair;
  int small = 4096;
  ::setsockopt(pair.peer->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  pair.client->SetWriteTimeout(100);
  std::string block(1 << 20, 'w');
  try {
    for (int i = 0; i < 64; ++i) pair.client->Write(block);
    FAIL() << "the peer took 64 MiB without reading";
  } catch (const EIdSocketError& e) {
    // A stalled send surfaces as EIdSocketError with ETIMEDOUT.
    EXPECT_EQ(e.LastError(), ETIMEDOUT);
  }
}

}  // namespace
