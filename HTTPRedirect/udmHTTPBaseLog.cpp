// The engine host's log writers: the event log, the W3C access logs and the
// relay of lines to a console on the main loop.
#include <filesystem>

#include "Common/uCachedLogFileClasses.h"
#include "Common/uDomainHandler.h"
#include "Common/uStatHolder.h"
#include "Common/uW3CLog.h"
#include "HTTPRedirect/udmHTTPBase.h"
#include "HTTPRedirect/udmHTTPBaseParts.h"

namespace {

std::string LogDirectoryOf(const TDomainHandler& config) {
  ReadLockGuard g(config.Synchronizer);
  return config.LogDirectory;
}

std::string LogRootOf(const std::string& logDirectory, const std::string& programFolder) {
  if (logDirectory.empty()) return programFolder + "Log/";
  return IncludeTrailingPathDelimiter(logDirectory);
}

}  // namespace

std::string LogRoot(const TDomainHandler& config, const std::string& programFolder) {
  return LogRootOf(LogDirectoryOf(config), programFolder);
}

namespace {

std::string FullPath(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(folder, ec);
  return ec ? folder : full.lexically_normal().string();
}

// A log name becomes a folder name; it must not lead out of the log root.
bool SafeLogName(const std::string& name) {
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos;
}

// A thread's last settled access-log file: what its next line of the same
// log name on the same day is queued to, without the lookups and the shared
// hold of the settled state, as long as the state's generation and the
// configured log folder stay the same.
struct TW3CFileMemo {
  uint64_t generation = 0;  // 0: none
  int date = 0;             // yyyymmdd
  std::string siteName;
  std::string logDirectory;
  std::string path;
};

uint64_t NextW3CGeneration() {
  // One sequence for every host, so a memo never matches a host it was not
  // made under.
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// ------------------------------------------------------------ event log

void TdmHTTPBase::Log(const std::string& text) {
  LogFile->WriteLine(text);
  if (relay_->hasSink && Stats->ServerState < ssStopped) PostToGUI(text, 0);
}

void TdmHTTPBase::ClientLog(const std::string& text, TClientThread*) {
  LogFile->WriteLine(text);
  if ((GUILogFlags & 1) != 0 && relay_->hasSink && Stats->ServerState < ssStopping) PostToGUI(text, 0);
}

void TdmHTTPBase::WebAdminLog(TDomainHandler*, const std::string& text) { LogFile->WriteLine("Web Admin : " + text); }

void TdmHTTPBase::LoggerCallback(const std::string& text) {
  if (LogFile) LogFile->WriteLine(text);
}

void TdmHTTPBase::UpdateLogDirectory() {
  const std::string folder = FullPath(LogRoot(*Stats->DomainHandler, programFolder_) + "VT") + "/";
  if (folder != LogFile->Folder()) LogFile->SetFolder(folder);
}

uint64_t TdmHTTPBase::EventLogDropped() const { return LogFile ? LogFile->DroppedLines() : 0; }

uint64_t TdmHTTPBase::W3CLogDropped() const { return W3CFiles.DroppedCount() + W3CFiles.LostCount(); }

// ------------------------------------------------------------ W3C logs

void TdmHTTPBase::ClientW3CLog(const std::string& text, TClientThread* thread) {
  // The match's own copy of the log name: the domain itself may be gone
  // after a reload.
  const std::string siteName = thread != nullptr && thread->MatchData != nullptr ? thread->MatchData->SiteName : "";
  // Only queues the line: open and write failures come back on the writer
  // (W3CWriteFailed), so nothing here reports a failed write.
  const TDateTime time = thread != nullptr && thread->W3CLineTime() > 0 ? thread->W3CLineTime() : Now();
  WriteW3CLine(siteName, text, time);
  if ((GUILogFlags & 2) != 0 && relay_->hasSink && Stats->ServerState < ssStopping) PostToGUI(text, 1);
}

void TdmHTTPBase::FlushW3C() { W3CFiles.Flush(); }

// The folder, the file, the header decision and the remembered file name are
// all settled under W3CLock, so one domain's first line of a file gets
// exactly one header however many threads write at once. The header is
// queued with that line while the lock is held exclusively; a later line of
// the file only reads the settled state under a shared hold and is queued
// after the lock was left, whole, and a thread's next line of the same log
// name and day goes by its memo of that file while W3CGeneration says
// nothing was settled anew. Queuing never waits for the disk: the writer of
// W3CFiles writes the lines and reports its failures to W3CWriteFailed.
void TdmHTTPBase::WriteW3CLine(const std::string& siteName, const std::string& text, TDateTime time) {
  const TDomainHandler& config = *Stats->DomainHandler;
  int year, month, day;
  DecodeDate(time, year, month, day);
  const int date = (year * 100 + month) * 100 + day;
  // Fibers of one carrier share it: it is read only once the hold below is
  // taken (which may park this flow) and written with no wait in between.
  thread_local TW3CFileMemo memo;
  {
    ReadLockGuard g(config.Synchronizer);
    if (memo.generation != 0 && memo.generation == W3CGeneration.load(std::memory_order_acquire) &&
        memo.date == date && memo.siteName == siteName && memo.logDirectory == config.LogDirectory) {
      W3CFiles.Append(memo.path, text, "\r\n");
      return;
    }
  }
  if (!SafeLogName(siteName)) {
    Log(Format("W3C log name refused : %s", siteName));
    return;
  }
  const std::string logDirectory = LogDirectoryOf(config);
  const std::string rawFolder = LogRootOf(logDirectory, programFolder_) + "W3C/" + siteName;
  const std::string fileName = Format("ex%.2d%.2d%.2d.log", year % 100, month, day);
  const auto remember = [&](const std::string& path, uint64_t generation) {
    memo.generation = generation;
    memo.date = date;
    memo.siteName = siteName;
    memo.logDirectory = logDirectory;
    memo.path = path;
  };
  std::string path;
  {
    std::shared_lock<std::shared_mutex> g(W3CLock);
    const auto target = W3CTargets.find(siteName);
    const auto last = W3CFileNames.find(siteName);
    // The file last written is today's file in the settled folder (compared
    // without building the name).
    if (target != W3CTargets.end() && target->second.rawFolder == rawFolder && !target->second.folder.empty() &&
        last != W3CFileNames.end() && last->second.size() == target->second.folder.size() + fileName.size() &&
        last->second.starts_with(target->second.folder) && last->second.ends_with(fileName)) {
      path = last->second;
      remember(path, W3CGeneration.load(std::memory_order_relaxed));
    }
  }
  if (!path.empty()) {
    W3CFiles.Append(path, text, "\r\n");
    return;
  }

  std::unique_lock<std::shared_mutex> g(W3CLock);
  // What is settled here may change: memos made before stop matching.
  W3CGeneration.store(NextW3CGeneration(), std::memory_order_release);
  TW3CTarget& target = W3CTargets[siteName];
  // The folder is expanded and made once per folder setting; when it was
  // removed meanwhile the writer makes it again.
  const bool known = target.rawFolder == rawFolder && !target.folder.empty();
  if (!known) {
    const std::string folder = FullPath(rawFolder) + "/";
    if (!ForceDirectories(folder)) {
      target.folder.clear();
      Log(Format("Failed to create path %s!", folder));
      return;
    }
    target.rawFolder = rawFolder;
    target.folder = folder;
  }
  path = target.folder + fileName;
  std::string& last = W3CFileNames[siteName];
  if (path != last) {
    // A header dropped on a full queue is queued again with the next line.
    if (W3CFiles.Append(path, GetW3CLogHeader() + "\r\n" + text, "\r\n")) {
      last = path;
      remember(path, W3CGeneration.load(std::memory_order_relaxed));
    }
    return;
  }
  remember(path, W3CGeneration.load(std::memory_order_relaxed));
  g.unlock();
  W3CFiles.Append(path, text, "\r\n");
}

// On the writer's thread, per failed write; one event line per burst. The
// folder is made again for the next line, and the file gets a header again:
// the lost bytes may have held it.
void TdmHTTPBase::W3CWriteFailed(const std::string& path, const std::string& message, bool repeated) {
  {
    std::lock_guard<std::shared_mutex> g(W3CLock);
    W3CGeneration.store(NextW3CGeneration(), std::memory_order_release);
    for (auto& [siteName, target] : W3CTargets) {
      if (!target.folder.empty() && path.starts_with(target.folder) &&
          path.find('/', target.folder.size()) == std::string::npos) {
        target.folder.clear();
      }
    }
    for (auto& [siteName, last] : W3CFileNames) {
      if (last == path) last.clear();
    }
  }
  if (!repeated) Log(Format("W3C log write failed : %s", message));
}

// ------------------------------------------------------------ console relay

void TdmHTTPBase::SetGUILogSink(TGUILogSink sink) {
  std::lock_guard<std::mutex> g(relay_->mutex);
  relay_->hasSink = static_cast<bool>(sink);
  relay_->sink = std::move(sink);
}

bool TdmHTTPBase::HasGUILogSink() const { return relay_->hasSink; }

void TdmHTTPBase::SetOnRefreshServerState(std::function<void()> refresh) {
  std::lock_guard<std::mutex> g(relay_->mutex);
  relay_->hasRefresh = static_cast<bool>(refresh);
  relay_->refresh = std::move(refresh);
}

// Posted in order, never waited for: a thread that logs never blocks on the
// main thread, which may itself be waiting for that thread (a stop) or for a
// lock it holds (a reload).
void TdmHTTPBase::PostToGUI(const std::string& text, uint8_t kind) {
  if (relay_->pending.fetch_add(1) >= TRelay::kMaxPending) {
    relay_->pending.fetch_sub(1);
    return;
  }
  loop_.Post([relay = relay_, text, kind] {
    relay->pending.fetch_sub(1);
    TGUILogSink sink;
    {
      std::lock_guard<std::mutex> g(relay->mutex);
      sink = relay->sink;
    }
    if (sink) sink(text, kind);
  });
}

void TdmHTTPBase::RefreshConsole() {
  if (!relay_->hasRefresh) return;
  loop_.Post([relay = relay_] {
    std::function<void()> refresh;
    {
      std::lock_guard<std::mutex> g(relay->mutex);
      refresh = relay->refresh;
    }
    if (refresh) refresh();
  });
}
