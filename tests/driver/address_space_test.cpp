// The program under an address-space limit: a run reserves the link range for
// its window and node budget only, and a refused range is reported with the
// size it asked for.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "common/sanitizer.h"
#include "support.h"

namespace zem_test {
namespace {

TEST(AddressSpaceLimit, SmallBudgetRunsAndLargeOneSaysWhatItAskedFor) {
  if (under_sanitizer()) GTEST_SKIP() << "the sanitizers' shadow memory exceeds any such limit";
  TempDir dir;
  const Bytes source = text_like(1000000, 41);
  write_file(dir.file("src"), source);
  RunOptions limited;  // ulimit -v 1048576
  limited.in_child = [] {
    const struct rlimit limit = {rlim_t{1} << 30, rlim_t{1} << 30};
    setrlimit(RLIMIT_AS, &limit);
  };

  Outcome r = run_zem_with(dir.path(), {"/q", "/m64", "src", "src.zem"}, limited);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run_zem_with(dir.path(), {"/q", "/d", "src.zem", "back"}, limited);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir.file("back")), source);

  // /m4000 on this source: a 1 MiB window and 3943 node chunks, plus the
  // null megabyte.
  r = run_zem_with(dir.path(), {"/q", "/m4000", "src", "big.zem"}, limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("Cannot reserve address space for the model.\n")) << r.out;
  EXPECT_EQ(r.err, "zem: src: Cannot allocate memory (asked for 3945 MiB)\n");
  EXPECT_FALSE(exists(dir.file("big.zem")));
}

}  // namespace
}  // namespace zem_test
