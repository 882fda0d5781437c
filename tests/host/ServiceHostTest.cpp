// The service application inside ProgramMain: the install switches, and the
// runs that create an engine without loading settings.
#include "host/ServiceHost.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "Common/uProgramMode.h"
#include "host/ProgramMain.h"
#include "platform/MainLoop.h"
#include "platform/SysUtils.h"
#include "tests/Common/TempFolder.h"

namespace {

// Stands in for the desktop application. Run only sets the referenced flag, which must outlive
// this object; the fixture's desktopRan_ does.
class NoDesktop : public TDesktopApplication {
 public:
  explicit NoDesktop(bool& ran) : ran_(ran) {}
  void SetTitle(const std::string&) override {}
  int Run() override {
    ran_ = true;
    return 0;
  }

 private:
  bool& ran_;
};

// Each test runs with a temporary program folder as the working directory, already holding an
// affinity file whose text, kSaved, the tests compare against to prove that no run overwrote it.
class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    previousDir_ = GetCurrentDir();
    // The relative "data/..." paths below and in the tests resolve inside program_ only after this
    // change of directory.
    ASSERT_EQ(::chdir(program_.Path().c_str()), 0);
    ::unsetenv(kServiceMarkerVariable);
    // A fresh loop, bound to the test thread, before ProgramMain runs on it.
    MainLoop::Instance().Reset();
    MainLoop::Instance().BindToCurrentThread();
    ::mkdir("data", 0755);
    WriteWholeFile("data/lbconnections.bin", kSaved);
  }
  void TearDown() override {
    // RunningAsService is global, so a run that set it must not leak into the next test.
    RunningAsService = false;
    MainLoop::Instance().Reset();
    ASSERT_EQ(::chdir(previousDir_.c_str()), 0);
  }

  // ProgramMain expects the program name first. The service factory points unit files at the
  // temporary units_ folder and systemctl calls at the recorder.
  int Run(std::vector<std::string> params) {
    params.insert(params.begin(), "vantrell");
    TProgramHosts hosts;
    hosts.createService = [this] {
      TServiceHostSettings settings;
      settings.unitFolder = units_.Path();
      settings.systemctl = &systemctl_;
      return CreateServiceApplication(settings);
    };
    hosts.createDesktop = [this] { return std::make_unique<NoDesktop>(desktopRan_); };
    return ProgramMain(params, hosts);
  }

  static constexpr const char* kSaved = "affinity tables of the last run";
  TempFolder program_, units_;
  std::string previousDir_;
  RecordingSystemctl systemctl_;
  bool desktopRan_ = false;
};

// The engine these runs create never loads settings, so it must not write
// its empty tables over the file the last run saved.
TEST_F(ServiceHost, AStartByHandLeavesTheAffinityFileAndGoesOnAsTheDesktopProgram) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_TRUE(desktopRan_);
  EXPECT_TRUE(systemctl_.calls.empty());
  EXPECT_EQ(ReadWholeFile("data/lbconnections.bin"), kSaved);
  EXPECT_FALSE(RunningAsService);
}

TEST_F(ServiceHost, InstallAndUninstall) {
  // Both spellings of the switch must act alike. The calls are cleared so each pass checks only
  // its own daemon-reload and enable.
  for (const char* install : {"/install", "-INSTALL"}) {
    SCOPED_TRACE(install);
    systemctl_.calls.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run({install}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service SvrVantrell installed\n");
    EXPECT_EQ(systemctl_.calls,
              (std::vector<std::vector<std::string>>{{"daemon-reload"}, {"enable", "SvrVantrell.service"}}));
    const std::string unit = ReadWholeFile(units_.Path() + "SvrVantrell.service");
    // The program folder is the working directory; the executable is this one.
    EXPECT_NE(unit.find("WorkingDirectory=" + program_.Path().substr(0, program_.Path().size() - 1) + "\n"),
              std::string::npos)
        << unit;
    // readlink writes no terminator, so the zeroed buffer and the size minus one keep the string
    // ended.
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_NE(unit.find("ExecStart=\"" + std::string(exe) + "\"\n"), std::string::npos) << unit;
  }
  EXPECT_FALSE(desktopRan_);
  EXPECT_EQ(ReadWholeFile("data/lbconnections.bin"), kSaved);

  systemctl_.calls.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Run({"-uninstall"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service SvrVantrell uninstalled\n");
  EXPECT_EQ(systemctl_.calls,
            (std::vector<std::vector<std::string>>{{"disable", "SvrVantrell.service"}, {"daemon-reload"}}));
  EXPECT_FALSE(FileExists(units_.Path() + "SvrVantrell.service"));
  EXPECT_EQ(ReadWholeFile("data/lbconnections.bin"), kSaved);
}

TEST_F(ServiceHost, ARefusedInstallSaysWhyAndEndsWithOne) {
  // The recorder answers the next "enable" with exit code 1 and this text, which the error message
  // must quote.
  systemctl_.answers.push_back({"enable", {1, "Access denied\n"}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run({"/install"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to install service SvrVantrell: systemctl enable SvrVantrell.service failed with exit code 1: "
            "Access denied\n");

  // The same for "disable", which uninstall calls first.
  systemctl_.answers.push_back({"disable", {1, "Unit file SvrVantrell.service does not exist.\n"}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run({"/uninstall"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to uninstall service SvrVantrell: systemctl disable SvrVantrell.service failed with exit code 1: "
            "Unit file SvrVantrell.service does not exist.\n");
  EXPECT_FALSE(desktopRan_);
}

}  // namespace
