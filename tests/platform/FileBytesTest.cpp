/*
 * Tests the whole-file byte helpers and the cleanup of abandoned temporary files.
 * WriteFileReplacing writes a file, creating any missing folders, and ReadFileBytes reads it back;
 * either raises EInOutError when it fails. Each test gets a fresh scratch folder and counts its
 * entries afterwards to show that no temporary file was left behind. The last test plants files
 * next to a target and checks that RemoveAbandonedTemporaries removes only unlocked regular files
 * named after the target plus ".tmp-" and six characters, and returns how many it removed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "platform/SysUtils.h"

namespace fs = std::filesystem;

namespace {
class TempDir {
 public:
  // The folder name holds only the process id, so anything left by an earlier process with the
  // same id is removed first; otherwise the entry counts would be off.
  TempDir() : path_(fs::temp_directory_path() / ("vt-filebytes-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if the removal fails.
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Counts direct entries only, without recursing; the iterator throws if the subfolder does not
  // exist.
  size_t Entries(const std::string& sub = "") const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path_ / sub), fs::directory_iterator()));
  }

 private:
  fs::path path_;
};
}  // namespace

TEST(FileBytes, WriteReplacesAndCreatesFolders) {
  TempDir dir;
  const std::string file = dir / "a/b/file.bin";
  const std::vector<uint8_t> first = {1, 2, 0, 3};
  WriteFileReplacing(file, first);
  EXPECT_EQ(ReadFileBytes(file), first);
  // An empty vector still replaces the file and leaves zero bytes; it does not delete the file.
  WriteFileReplacing(file, {});
  EXPECT_TRUE(ReadFileBytes(file).empty());
  // Nothing but the file is left in its folder.
  EXPECT_EQ(dir.Entries("a/b"), 1u);
}

TEST(FileBytes, FailuresRaiseAndLeaveNoTemporaryFile) {
  TempDir dir;
  EXPECT_THROW(ReadFileBytes(dir / "missing"), EInOutError);
  fs::create_directories(dir / "folder");
  EXPECT_THROW(ReadFileBytes(dir / "folder"), EInOutError);
  // Writing onto a folder must fail without replacing the folder, and the count of 1 shows that no
  // temporary was left beside it.
  EXPECT_THROW(WriteFileReplacing(dir / "folder", {1}), EInOutError);
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(dir.Entries(), 1u);
}

// The temporary files of a save that was killed half-way go; a save still
// being written (its file locked), other names and other kinds of file stay.
TEST(FileBytes, AbandonedTemporariesAreRemovedOthersStay) {
  TempDir dir;
  const std::string file = dir / "settings.dat";
  WriteFileReplacing(file, {1, 2, 3});
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {"settings.dat.tmp-a1B2c3", true},
      {"settings.dat.tmp-ZZZZZZ", true},
      {"settings.dat.tmp-held00", false},   // a writer holds it
      {"settings.dat.tmp-a1B2c", false},    // not a temporary name
      {"settings.dat.tmp-a1B2c3d", false},
      {"settings.dat.backup", false},
      {"settings.dat.old.tmp-a1B2c3", false},  // another file's
      {"other.dat.tmp-a1B2c3", false},
  };
  for (const Case& c : cases) {
    std::FILE* f = std::fopen((dir / c.name).c_str(), "wb");
    ASSERT_NE(f, nullptr) << c.name;
    std::fclose(f);
  }
  // An exclusive flock on an open descriptor shows the file as still being written, so the cleanup
  // must skip it while this descriptor is open.
  const int held = ::open((dir / "settings.dat.tmp-held00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The name matches the pattern ("folder" is six characters), but a directory is not a file, so
  // it must stay.
  fs::create_directory(dir / "settings.dat.tmp-folder");

  // The two removals are the a1B2c3 and ZZZZZZ cases; the locked one and the mismatched names
  // stay.
  EXPECT_EQ(RemoveAbandonedTemporaries(file), 2);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "settings.dat.tmp-folder"));
  EXPECT_EQ(ReadFileBytes(file), (std::vector<uint8_t>{1, 2, 3}));
  ::close(held);
  // Closing the descriptor drops the lock, so the held00 file now counts as abandoned.
  EXPECT_EQ(RemoveAbandonedTemporaries(file), 1) << "its writer is gone";
  // A target whose folder does not exist gives 0 rather than an exception.
  EXPECT_EQ(RemoveAbandonedTemporaries(dir / "missing/settings.dat"), 0);
}
