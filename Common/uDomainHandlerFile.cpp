// The settings file of TDomainHandler: the stored top-level record, the
// parse-then-swap load, and the file with its backup.
#include "Common/uConfigTables.h"
#include "Common/uConfigTexts.h"
#include "Common/uDomainHandler.h"
#include "Common/uLoadBalancingClasses.h"
#include "platform/SysUtils.h"

namespace {
// Skipped and reserved fields of the top-level record.
constexpr size_t ReservedBytes = 8;
// Bytes that files older than version 5 hold after the compression record; ReadTree skips them.
constexpr size_t LegacyPad = 184;
// A file below this version is read with the stream in legacy mode.
constexpr int32_t FirstRecordVersionedFile = 5;
}  // namespace

// NoSettingsFile is set first and cleared only after LoadFromStream returns, so a load that raises
// leaves it set while FileName already names the new file.
std::vector<std::string> TDomainHandler::LoadFromFile(const std::string& fileName) {
  {
    WriteLockGuard g(Synchronizer);
    NoSettingsFile = true;
    FileName = fileName;
  }
  if (!FileExists(fileName)) {
    SetDefaults();
    return {};
  }
  std::vector<std::string> dropped = LoadFromStream(ReadFileBytes(fileName));
  WriteLockGuard g(Synchronizer);
  NoSettingsFile = false;
  return dropped;
}

std::vector<std::string> TDomainHandler::LoadFromStream(const std::vector<uint8_t>& bytes) {
  StreamReader s(bytes);
  return LoadFromStream(s);
}

std::vector<std::string> TDomainHandler::LoadFromStream(StreamReader& s) {
  // The new tree is built in a separate handler and is not visible to other threads until the swap
  // under the write lock.
  auto fresh = std::make_unique<TDomainHandler>();
  {
    // Fields an older file lacks keep their current values.
    ReadLockGuard g(Synchronizer);
    static_cast<TDomainHandlerSettings&>(*fresh) = static_cast<const TDomainHandlerSettings&>(*this);
  }
  // Any exception from ReadTree leaves this handler untouched: nothing of it has been written yet.
  fresh->ReadTree(s);
  // Once, here, and not per request: no client thread sees the tree before.
  std::vector<std::string> dropped = DropLineBreakingTexts(*fresh);
  {
    WriteLockGuard g(Synchronizer);
    // Affinity entries and server state move from the current clusters into the new ones before
    // the swap, so live sessions survive a reload.
    fresh->ServerClusters->TakeStateFrom(*ServerClusters);
    TakeTreeFrom(*fresh);
    // Only a file of version 15 or later stores UseXForwardedFor; an older file leaves the
    // process-wide copy as it was.
    if (FileVersion > 14) UseXForwardedForGlobal.store(UseXForwardedFor);
  }
  // Fresh now holds the previous tree, which goes with it.
  return dropped;
}

// The caller holds this handler's write lock. The lists are swapped rather than moved, so Fresh
// ends up owning the old tree, and each side's domains are pointed back at the handler that now
// holds them.
void TDomainHandler::TakeTreeFrom(TDomainHandler& fresh) {
  static_cast<TDomainHandlerSettings&>(*this) = static_cast<const TDomainHandlerSettings&>(fresh);
  Domains.Swap(fresh.Domains);
  VirtualPaths.Swap(fresh.VirtualPaths);
  ServerClusters.swap(fresh.ServerClusters);
  SSLSettingsList.Swap(fresh.SSLSettingsList);
  for (const auto& d : Domains) d->Handler = this;
  for (const auto& d : fresh.Domains) d->Handler = &fresh;
}

void TDomainHandler::ReadTree(StreamReader& s) {
  WriteLockGuard g(Synchronizer);
  SetDefaults();
  // The version gates every later field. For example, a version 9 file has AllowKeepAlive (above
  // 8) but no certificate sets (10 and up).
  const int32_t v = s.ReadInteger();
  if (v < 1 || v > SettingsFileVersion)
    throw EReadError(Format("Unsupported settings file version %d (1 to %d can be read)", v, SettingsFileVersion));
  FileVersion = v;
  s.SetLegacy(v < FirstRecordVersionedFile);

  if (v > 1) {
    Username = s.ReadString();
    Password = s.ReadString();
    // From version 12 the names are stored through XorString; older files hold them as they are.
    if (v > 11) {
      Username = XorString(Username, UserNameKey);
      Password = XorString(Password, PasswordKey);
    }
  }
  GateName = s.ReadString();
  // A stored string that is read and discarded; SaveToStream writes it empty.
  s.ReadString();
  s.Skip(ReservedBytes);
  // Before version 3 this slot is a string; from then on it is one byte.
  if (v < 3)
    s.ReadString();
  else
    s.Skip(1);
  MaxThreads = s.ReadInteger();
  const int32_t domains = s.ReadCount(TDomain::MinRecordBytes);
  // Each record is read into a domain made by AddDomain, so it starts from that domain's defaults.
  for (int32_t i = 0; i < domains; ++i) AddDomain()->LoadFromStream(s);
  AdminIPRestrictor.LoadFromStream(s);
  AdminPort = s.ReadInteger();
  AllowAccessToStatus = s.ReadBoolean();
  ContactEmailAddress = s.ReadString();
  SendMailOnBrokenServer = s.ReadBoolean();
  s.ReadString();
  NoRemoteAdmin = s.ReadBoolean();
  if (v > 3) CompressionLimiter.LoadFromStream(s);
  if (v < 6) s.Skip(1);
  if (v < 5) s.Skip(LegacyPad);
  if (v > 4) ServerClusters->LoadFromStream(s);
  if (v > 5) LogOptions = s.ReadByte();
  if (v > 7) CheckMethod = s.ReadByte();
  if (v > 8) AllowKeepAlive = s.ReadBoolean();
  // Versions 10 to 13 hold exactly one certificate set; later ones hold a counted list. Older
  // files keep the sets SetDefaults gave.
  if (v >= 10 && v <= 13) {
    SSLSettingsList.Clear();
    SSLSettingsList.AddNew()->LoadFromStream(s);
  } else if (v > 13) {
    SSLSettingsList.Clear();
    const int32_t sets = s.ReadCount(TSSLSettings::MinRecordBytes);
    for (int32_t i = 0; i < sets; ++i) SSLSettingsList.AddNew()->LoadFromStream(s);
  }
  if (v > 10) RemoveVTHeaders = s.ReadBoolean();
  if (v > 12) LogDirectory = s.ReadString();
  if (v > 14) UseXForwardedFor = s.ReadBoolean();
  if (v > 15) CustomCallerIPHeaders = s.ReadString();
  // This comes last because the stored cluster positions and certificate bindings refer to the
  // clusters and sets read above.
  ResolveReferences();
}

void TDomainHandler::SaveToStream(StreamWriter& s) {
  WriteLockGuard g(Synchronizer);
  // Always the current version with every field, in the order ReadTree reads a version 16 file.
  s.WriteInteger(SettingsFileVersion);
  s.WriteString(XorString(Username, UserNameKey));
  s.WriteString(XorString(Password, PasswordKey));
  s.WriteString(GateName);
  s.WriteString("");
  s.WritePadding(ReservedBytes);
  s.WriteByte(0);
  s.WriteInteger(MaxThreads);
  s.WriteInteger(Domains.Count());
  for (const auto& d : Domains) d->SaveToStream(s);
  AdminIPRestrictor.SaveToStream(s);
  s.WriteInteger(AdminPort);
  s.WriteBoolean(AllowAccessToStatus);
  s.WriteString(ContactEmailAddress);
  s.WriteBoolean(SendMailOnBrokenServer);
  s.WriteString("");
  s.WriteBoolean(NoRemoteAdmin);
  CompressionLimiter.SaveToStream(s);
  ServerClusters->SaveToStream(s);
  s.WriteByte(LogOptions);
  s.WriteByte(CheckMethod);
  s.WriteBoolean(AllowKeepAlive);
  s.WriteInteger(SSLSettingsList.Count());
  for (const auto& set : SSLSettingsList) set->SaveToStream(s);
  s.WriteBoolean(RemoveVTHeaders);
  s.WriteString(LogDirectory);
  s.WriteBoolean(UseXForwardedFor);
  s.WriteString(CustomCallerIPHeaders);
  // A save publishes the setting at once, as a load of a current file does.
  UseXForwardedForGlobal.store(UseXForwardedFor);
}

void TDomainHandler::SaveToFile(const std::string& fileName) {
  // The backup is a courtesy: its failure never stops the save, and an
  // existing one is replaced only by a current file. A first backup is as
  // private as the file it copies.
  try {
    // Any error from the backup is swallowed; the save below still runs.
    if (FileExists(fileName)) WriteFileReplacing(fileName + ".old", ReadFileBytes(fileName), fileName);
  } catch (const std::exception&) {
  }
  StreamWriter s;
  SaveToStream(s);
  WriteFileReplacing(fileName, s.Bytes());
}
