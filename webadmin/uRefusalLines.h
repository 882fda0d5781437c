// The event lines of a refusal that any client can cause as often as it
// likes: one line a minute, the next one counting those left out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

class TRefusalLines {
 public:
  // Verb: what the suffix says happened to the ones left out ("ignored").
  explicit TRefusalLines(std::string verb) : verb_(std::move(verb)) {}

  // The line to write for this refusal, or "" while the last one is recent.
  std::string Take(const std::string& line);
  // Back to the start state (tests).
  void Reset();

 private:
  const std::string verb_;
  std::mutex mutex_;
  bool logged_ = false;
  uint64_t lineMs_ = 0;
  int unlogged_ = 0;  // refusals since the last line
};
