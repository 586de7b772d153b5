/*
 * Exercises RotatingWriter through a fixture that opens it on w.log in a temporary directory over
 * a FaultyDisk and writes runs of one repeated byte. The tests pin the rotation point at kLimit,
 * the shifting of numbered generations, the behaviour after close, and recovery from failed
 * reopens and renames.
 */
#include "sup/log_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fakes.h"
#include "support/test_support.h"

namespace drovik::sup {
namespace {

constexpr int64_t kLimit = RotatingWriter::kLimit;

class LogWriterTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "w.log"; }
  int64_t size(const std::string& p) const {
    struct stat st {};
    // A failed stat yields -1, so a size of -1 in the tests below means the file does not exist.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  std::unique_ptr<RotatingWriter> open() {
    auto w = RotatingWriter::open(path(), disk_);
    EXPECT_TRUE(w) << w.error().text();
    return w ? std::move(*w) : nullptr;
  }
  // An ASSERT in a void helper returns from the helper only; the failure still marks the test,
  // which then goes on to its next line.
  static void put(RotatingWriter& w, int64_t n, char c = 'x') {
    auto [written, err] = w.write(std::string(static_cast<size_t>(n), c));
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(static_cast<int64_t>(written), n);
  }
  testing::TempDir dir_;
  testing::FaultyDisk disk_;
};

TEST_F(LogWriterTest, ExactLimitDoesNotRotateOneMoreByteDoes) {
  auto w = open();
  put(*w, kLimit - 5);
  put(*w, 5);
  EXPECT_EQ(size(path()), kLimit);
  EXPECT_EQ(size(path() + ".1"), -1);
  // The file now holds exactly kLimit bytes and has not rotated. One more byte rotates before it
  // is written, so w.log holds only y and .1 holds the full kLimit bytes.
  put(*w, 1, 'y');
  EXPECT_EQ(size(path()), 1);
  EXPECT_EQ(size(path() + ".1"), kLimit);
  EXPECT_EQ(testing::readFileOrDie(path()), "y");
}

TEST_F(LogWriterTest, CountStartsAtTheExistingSize) {
  testing::writeFile(path(), std::string(4 << 20, 'o'));
  auto w = open();
  // The 4<<20 bytes already in w.log count towards the limit, so topping up to exactly kLimit
  // still does not rotate.
  put(*w, kLimit - (4 << 20));  // exactly the limit
  EXPECT_EQ(size(path() + ".1"), -1);
  put(*w, 1);
  EXPECT_EQ(size(path() + ".1"), kLimit);
}

TEST_F(LogWriterTest, OversizedWriteRotatesTheEmptyFileAndGoesWhole) {
  auto w = open();
  put(*w, kLimit + 100);
  EXPECT_EQ(size(path()), kLimit + 100);
  EXPECT_EQ(size(path() + ".1"), 0);  // the empty live file was rotated first
}

TEST_F(LogWriterTest, GenerationsShiftAndTheOldestIsDropped) {
  auto w = open();
  // Each full-size write after the first rotates first, shifting .1 to .2 and .2 to .3; only three
  // numbered files are kept.
  for (char gen : {'a', 'b', 'c', 'd', 'e'}) put(*w, kLimit, gen);
  // Live e, then d, c, b; a was dropped.
  EXPECT_EQ(testing::readFileOrDie(path())[0], 'e');
  EXPECT_EQ(testing::readFileOrDie(path() + ".1")[0], 'd');
  EXPECT_EQ(testing::readFileOrDie(path() + ".2")[0], 'c');
  EXPECT_EQ(testing::readFileOrDie(path() + ".3")[0], 'b');
  EXPECT_EQ(size(path() + ".4"), -1);
}

TEST_F(LogWriterTest, CloseTwiceReportsAnError) {
  auto w = open();
  EXPECT_TRUE(w->close().ok());
  EXPECT_FALSE(w->close().ok());
  auto [n, err] = w->write("x");
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err.ok());
}

TEST_F(LogWriterTest, FailedReopenKeepsFailingUntilARotationWorks) {
  auto w = open();
  put(*w, kLimit);
  disk_.fail(testing::FaultyDisk::Call::openAppend, "w.log");
  // Reopening w.log during rotation fails, so this write returns no bytes and reports the file as
  // closed. Later writes keep failing while the fault lasts.
  auto [n, err] = w->write("y");
  EXPECT_EQ(n, 0u);
  EXPECT_NE(err.text().find("file already closed"), std::string::npos) << err.text();
  EXPECT_FALSE(w->write("z").second.ok());
  disk_.heal();
  EXPECT_TRUE(w->write("z").second.ok());  // crosses the limit again: the rotation now works
  EXPECT_EQ(testing::readFileOrDie(path()), "z");
}

TEST_F(LogWriterTest, FailedRenamesLoseNoOutput) {
  auto w = open();
  put(*w, kLimit, 'a');
  // The live file cannot be shifted: the writer reopens it and appends, keeping every byte.
  disk_.fail(testing::FaultyDisk::Call::rename, "w.log");
  put(*w, 1, 'b');
  EXPECT_EQ(size(path()), kLimit + 1);
  EXPECT_EQ(size(path() + ".1"), -1);
}

TEST_F(LogWriterTest, OpenFailureIsReported) {
  EXPECT_FALSE(RotatingWriter::open(dir_ / "missing/w.log"));
}

}  // namespace
}  // namespace drovik::sup
