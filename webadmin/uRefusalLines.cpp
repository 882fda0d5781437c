/*
 * Thins out the lines for repeated refusals under a mutex: Take returns a line at most once per
 * 60000 ms, counting the others, and the next returned line reports that count; Reset clears the
 * state.
 */
#include "webadmin/uRefusalLines.h"

#include "platform/DateTime.h"
#include "platform/SysUtils.h"

namespace {
constexpr uint64_t kLineIntervalMs = 60000;
}  // namespace

std::string TRefusalLines::Take(const std::string& line) {
  std::lock_guard lock(mutex_);
  const uint64_t now = GetTickCount64();
  // logged_ lets the very first line through even while the tick count itself is below 60000.
  if (logged_ && now - lineMs_ < kLineIntervalMs) {
    ++unlogged_;
    return "";
  }
  std::string out = line;
  if (unlogged_ > 0) out += " (" + IntToStr(unlogged_) + " more " + verb_ + " since the last line)";
  logged_ = true;
  lineMs_ = now;
  unlogged_ = 0;
  return out;
}

void TRefusalLines::Reset() {
  std::lock_guard lock(mutex_);
  logged_ = false;
  lineMs_ = 0;
  unlogged_ = 0;
}
