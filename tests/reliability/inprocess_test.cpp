// Runs follow each other in one process: every run puts all of its state
// (settings, arena, window, ladder, SSE stages, coder, filter) back to the
// start, so the same input gives the same bytes whatever ran before it.
#include "helpers.h"

namespace zem_rel {
namespace {

zem::RunSettings small(int sse, int memory, int order, int window, int e8) {
  zem::RunSettings s = quiet();
  s.sse_depth = sse;
  s.memory_mb = memory;
  s.model_order = order;
  s.init_window_percent = window;
  s.e8_enabled = e8;
  return s;
}

// The "<<< blockend=... >>>" lines of a console text.
std::string restart_lines(const std::string& console) {
  std::string lines;
  for (size_t p = console.find("<<<"); p != std::string::npos; p = console.find("<<<", p + 1))
    lines += console.substr(p, console.find('\n', p) - p + 1);
  return lines;
}

TEST(InProcess, RunsRepeatWithIdenticalResults) {
  const Bytes a = mixed(20000, 1);
  const Bytes b = text_like(400000, 2);
  const zem::RunSettings sa = small(6, 3200, 33, 25, 1);
  const zem::RunSettings sb = small(1, 1, 12, 50, 0);  // one chunk: many restarts

  const Result a1 = encode(a, sa);
  ASSERT_EQ(a1.status, 0) << a1.console;
  const Result b1 = encode(b, sb);
  ASSERT_EQ(b1.status, 0) << b1.console;
  ASSERT_NE(b1.console.find("<<< blockend="), std::string::npos) << "no restart happened";

  // Decoding in the same process, after both encodes.
  const Result da = decode(a1.output);
  ASSERT_EQ(da.status, 0) << da.console;
  EXPECT_EQ(da.output, a);
  const Result db = decode(b1.output);
  ASSERT_EQ(db.status, 0) << db.console;
  EXPECT_EQ(db.output, b);
  EXPECT_EQ(restart_lines(db.console), restart_lines(b1.console))
      << "the decoder restarts where the encoder did";

  // Again, in the other order: the same bytes and the same console text.
  const Result b2 = encode(b, sb);
  const Result a2 = encode(a, sa);
  EXPECT_EQ(b2.output, b1.output);
  EXPECT_EQ(b2.console, b1.console);
  EXPECT_EQ(a2.output, a1.output);
  EXPECT_EQ(a2.console, a1.console);
}

TEST(InProcess, FailedRunsLeaveNothingBehind) {
  const Bytes a = text_like(5000, 3);
  const zem::RunSettings sa = small(4, 3200, 33, 25, 1);
  const Result good = encode(a, sa);
  ASSERT_EQ(good.status, 0) << good.console;

  // Each kind of failure, then the same good run.
  const std::vector<std::function<Result()>> failures = {
      [&] {  // damaged coded data, stopped in the middle of the loop
        Bytes bad = good.output;
        bad[bad.size() / 2] ^= 0x55;
        return decode(bad);
      },
      [&] {  // truncated
        return decode(Bytes(good.output.begin(), good.output.begin() + 40));
      },
      [&] {  // no root node: no chunk and a 1 MiB window
        faults.chunks = 0;
        Result r = encode(a, sa);
        faults.chunks = -1;
        return r;
      },
      [&] {  // no window
        faults.window = true;
        Result r = decode(good.output);
        faults.window = false;
        return r;
      },
      [&] {  // a decoder refused the chunks the encoder had
        faults.chunks = 0;
        Result r = decode(good.output);
        faults.chunks = -1;
        return r;
      },
  };
  for (size_t i = 0; i < failures.size(); ++i) {
    const Result f = failures[i]();
    EXPECT_EQ(f.status, 1) << "failure " << i << ": " << f.console;
    const Result again = encode(a, sa);
    EXPECT_EQ(again.status, 0) << "after failure " << i;
    EXPECT_EQ(again.output, good.output) << "after failure " << i;
    const Result back = decode(again.output);
    EXPECT_EQ(back.status, 0) << "after failure " << i;
    EXPECT_EQ(back.output, a) << "after failure " << i;
  }
}

}  // namespace
}  // namespace zem_rel
