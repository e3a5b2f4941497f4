#include "platform/http/spill.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/http/test_support.h"

namespace platform::http {
namespace {

using testutil::DeletedFilesIn;
using TempDirEnv = testutil::TmpdirOverride;

// Takes up to `n` bytes from the front, as a socket would.
std::string Take(Spill& s, std::size_t n) {
  std::string out;
  while (out.size() < n && !s.Empty()) {
    auto front = s.Front();
    EXPECT_TRUE(front.ok()) << front.error().message();
    if (!front.ok()) break;
    std::string_view piece = front.value().substr(0, n - out.size());
    EXPECT_FALSE(piece.empty());
    out.append(piece);
    s.Consume(piece.size());
  }
  return out;
}

std::string Bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251);
  return s;
}

TEST(SpillTest, KeepsOrderAcrossMemoryAndFileWhileTakenInPieces) {
  TempDirEnv tmp;
  // Appends and takes interleaved, in sizes around the memory bound and the file's read-back
  // pieces, so that bytes move memory -> file -> memory again.
  struct Step {
    std::size_t append;
    std::size_t take;
  } steps[] = {{1000, 10}, {3000, 0}, {5000, 700}, {300000, 1}, {20, 260000}, {100000, 99999},
               {7, 0},     {4096, 50000}, {0, 1 << 30}, {2000, 1500}, {700000, 1 << 30}};
  Spill s(4096);
  std::string sent, got;
  bool wentToFile = false;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    std::string data = Bytes(steps[i].append, static_cast<int>(i));
    ASSERT_FALSE(s.Append(data));
    sent += data;
    wentToFile = wentToFile || s.InFile();
    got += Take(s, steps[i].take);
    EXPECT_EQ(s.Size(), sent.size() - got.size());
  }
  EXPECT_TRUE(wentToFile);
  EXPECT_TRUE(s.Empty());
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(SpillTest, FileIsUnlinkedUnderTmpdirAndClosedWhenDrained) {
  TempDirEnv tmp;
  Spill s(1024);
  ASSERT_FALSE(s.Append(std::string(1000, 'a')));
  EXPECT_EQ(DeletedFilesIn(tmp.path()), 0);  // within the bound: memory only
  ASSERT_FALSE(s.Append(std::string(5000, 'b')));
  EXPECT_TRUE(s.InFile());
  EXPECT_EQ(DeletedFilesIn(tmp.path()), 1);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));  // no name left behind
  EXPECT_EQ(Take(s, 6000), std::string(1000, 'a') + std::string(5000, 'b'));
  EXPECT_EQ(DeletedFilesIn(tmp.path()), 0);

  ASSERT_FALSE(s.Append(std::string(5000, 'c')));
  EXPECT_EQ(DeletedFilesIn(tmp.path()), 1);
  s.Clear();
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(DeletedFilesIn(tmp.path()), 0);
}

TEST(SpillTest, NoFileToBeHadIsAnErrorAndKeepsNothingOfTheAppend) {
  TempDirEnv tmp;
  ::setenv("TMPDIR", (tmp.path() + "/missing").c_str(), 1);
  Spill s(16);
  ASSERT_FALSE(s.Append("0123456789"));
  Error err = s.Append("too much for memory");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("open " + tmp.path() + "/missing/filter-spill-")) << err.message();
  EXPECT_EQ(Take(s, 100), "0123456789");
}

// The file's bound counts what it has taken since it was last emptied, not what it still holds,
// for that is what it takes on disk.
TEST(SpillTest, FileStopsAtItsBoundUntilDrained) {
  TempDirEnv tmp;
  Spill s(16, 64);
  ASSERT_FALSE(s.Append(Bytes(16, 1)));  // memory
  ASSERT_FALSE(s.Append(Bytes(40, 2)));  // the file: 40 of 64
  Error err = s.Append(Bytes(30, 3));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "spill file full: 40 bytes kept, bound 64");
  EXPECT_EQ(s.Size(), 56u);
  ASSERT_FALSE(s.Append(Bytes(24, 4)));  // exactly at the bound
  EXPECT_EQ(Take(s, 20), Bytes(16, 1) + Bytes(40, 2).substr(0, 4));
  EXPECT_TRUE(s.Append("x"));
  EXPECT_EQ(Take(s, 1000), Bytes(40, 2).substr(4) + Bytes(24, 4));
  ASSERT_TRUE(s.Empty());
  ASSERT_FALSE(s.Append(Bytes(60, 5)));
  EXPECT_EQ(Take(s, 1000), Bytes(60, 5));
}

// Spills drawing on one budget: past its memory part bytes go to the file, past its disk part
// they are refused; what a spill sends or drops goes back to the budget.
TEST(SpillTest, SpillsShareABudget) {
  TempDirEnv tmp;
  SpillBudget budget(100, 150);
  Spill a(1000, SIZE_MAX, &budget), b(1000, SIZE_MAX, &budget);
  ASSERT_FALSE(a.Append(Bytes(80, 1)));
  EXPECT_FALSE(a.InFile());
  ASSERT_FALSE(b.Append(Bytes(30, 2)));  // 20 of memory left: to the file
  EXPECT_TRUE(b.InFile());
  EXPECT_EQ(budget.MemoryUsed(), 80u);
  EXPECT_EQ(budget.FileUsed(), 30u);
  ASSERT_FALSE(a.Append(Bytes(100, 3)));  // a's file from here on
  Error err = b.Append(Bytes(21, 4));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "spill budget spent: 130 bytes kept on disk by all answers, bound 150");
  EXPECT_EQ(Take(a, 50), Bytes(80, 1).substr(0, 50));
  EXPECT_EQ(budget.MemoryUsed(), 30u);
  // File bytes stay taken until the file is emptied and closed.
  EXPECT_EQ(Take(a, 1000), Bytes(80, 1).substr(50) + Bytes(100, 3));
  EXPECT_EQ(budget.MemoryUsed(), 0u);
  EXPECT_EQ(budget.FileUsed(), 30u);
  ASSERT_FALSE(b.Append(Bytes(21, 4)));
  b.Clear();
  EXPECT_EQ(budget.FileUsed(), 0u);
  {
    Spill c(1000, SIZE_MAX, &budget);
    ASSERT_FALSE(c.Append(Bytes(120, 5)));
    EXPECT_EQ(budget.MemoryUsed() + budget.FileUsed(), 120u);
  }
  EXPECT_EQ(budget.MemoryUsed() + budget.FileUsed(), 0u);
}

}  // namespace
}  // namespace platform::http
