#include "host/ProgramMain.h"

#include <csignal>
#include <cstdio>

#include "Common/Misc.h"
#include "Common/uHTTPHeads.h"
#include "Common/uLogger.h"
#include "Common/uProgramMode.h"
#include "host/uGlobalName.h"
#include "platform/MainLoop.h"
#include "platform/MessageBox.h"
#include "platform/Random.h"
#include "platform/SignalThread.h"
#include "platform/SysUtils.h"

namespace {

const char* const kProgramName = "VantrellHSProgram";
const char* const kServiceName = "VantrellHSService";
const char* const kFailedCaption = "Vantrell Switch Failed to start";

const char* const kUsage =
    "Usage: vantrell [prog] [debug] [owa]\n"
    "       vantrell /install | /uninstall\n"
    "       vantrell --help | --version\n"
    "\n"
    "Vantrell Switch, a load-balancing HTTP switch. It runs in the current folder,\n"
    "its program folder: settings in data/settings.dat (the previous ones in\n"
    "data/settings.dat.old), event log in Log/VT/, access logs in Log/W3C/. The web\n"
    "administration listens on port 19721 (or its \"Web Admin Port\" setting) of every\n"
    "address: http://127.0.0.1:19721/, user Admin, an empty password at first.\n"
    "\n"
    "  prog        run as a program: a full-screen console on a terminal, else one\n"
    "              line per event on standard output (a start without it also runs\n"
    "              as the program, unless systemd starts it as the service)\n"
    "  debug       the console's debugging aids\n"
    "  owa         the Outlook Web Access edition\n"
    "  /install    as root: write and enable the systemd unit SvrVantrell.service\n"
    "              for this executable and folder, without starting it (-install)\n"
    "  /uninstall  as root: disable and remove the unit (-uninstall)\n"
    "  --help, -h, /?  this text; --version: the version\n"
    "\n"
    "Exit code 1 when the switch could not start (one already runs) or an install\n"
    "failed. The operator's guide is README.md in the source folder.\n";

bool AsksForUsage() {
  return HasCommandLineSwitch("--help") || HasCommandLineSwitch("-h") || HasCommandLineSwitch("/?");
}

std::string WithEdition(const std::string& name) { return OWAEdition ? name + " - OWA Edition" : name; }

}  // namespace

bool HasInstallSwitch() {
  return HasCommandLineSwitch("/install") || HasCommandLineSwitch("/uninstall") || HasCommandLineSwitch("-install") ||
         HasCommandLineSwitch("-uninstall");
}

int ProgramMain(const std::vector<std::string>& args, const TProgramHosts& hosts) {
  SetCommandLine(args);
  // Asked what it is: answer and start nothing.
  if (AsksForUsage()) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (HasCommandLineSwitch("--version")) {
    std::printf("Vantrell Switch %s\n", VTVersion);
    return 0;
  }
  GlobalLogger->Levels = 15;
  RunningAsService = false;
  DebugMode = HasCommandLineSwitch("debug");
  OWAEdition = HasCommandLineSwitch("owa");

  const auto isRegistered = hosts.isGlobalNameRegistered ? hosts.isGlobalNameRegistered
                                                         : std::function<bool(const std::string&)>(IsGlobalNameRegistered);
  // The program is asked first: while one runs, any second start reports it.
  // A refused start is a failed one for scripts and systemd.
  if (isRegistered(kProgramName)) {
    MessageDlg(kFailedCaption, "Failed to start: Vantrell Switch Program is already running!", TMsgDlgType::mtWarning,
               TMsgButtons::mbOK);
    return 1;
  }
  if (isRegistered(kServiceName)) {
    MessageDlg(kFailedCaption, "Failed to start: Vantrell Switch Service is already running!", TMsgDlgType::mtWarning,
               TMsgButtons::mbOK);
    return 1;
  }

  std::unique_ptr<TServiceApplication> service;
  int exitCode = 0;
  if (!HasCommandLineSwitch("prog")) {
    SetInstallTypeName(WithEdition("Vantrell Service"));
    service = hosts.createService();
    exitCode = service->Run();
  }
  // The service object is freed on the way out, on this thread, after the
  // main loop has ended: it frees the engine, which saves the affinity tables.
  if (RunningAsService || HasInstallSwitch()) return exitCode;
  // A start by hand: the service object goes, with its engine and the service
  // name, before the desktop program takes over.
  service.reset();

  SetInstallTypeName(WithEdition("Vantrell Program"));
  MainLoop::Instance().ProcessPending();
  std::unique_ptr<TDesktopApplication> desktop = hosts.createDesktop();
  desktop->SetTitle("Vantrell Switch");
  return desktop->Run();
}

int RunProgram(int argc, char** argv) {
  // Before any thread starts: every thread inherits the block, and the host's
  // signal thread takes the stop signals.
  BlockStopSignals();
  // A peer that goes away must not end the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  Randomize();
  MainLoop::Instance().BindToCurrentThread();
  std::vector<std::string> args(argv, argv + argc);
  try {
    return ProgramMain(args);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.Message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return 1;
}
