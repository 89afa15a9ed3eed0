// Whole runs in-process: round trips with every option, console text,
// restarts, memory failures, damaged and changing inputs.
#include <cstring>

#include <zlib.h>

#include "driver/driver.h"
#include "driver/internal.h"
#include "platform/platform.h"
#include "run_support.h"

namespace zem_test {
namespace {

// Masks the elapsed time and the memory left over in the statistics line.
std::string masked(std::string s) {
  const std::string head = "You'd just wasted ", tail = "k of reserved";
  const size_t a = s.find(head);
  if (a == std::string::npos) return s;
  const size_t b = s.find(tail, a);
  if (b == std::string::npos) return s;
  return s.replace(a + head.size(), b + 1 - (a + head.size()), "#s; #k");
}

// The number written after `key` in `s`, or -1.
long number_after(const std::string& s, const std::string& key) {
  const size_t at = s.find(key);
  return at == std::string::npos ? -1 : std::strtol(s.c_str() + at + key.size(), nullptr, 10);
}

class Runs : public ::testing::Test {
 protected:
  void TearDown() override {
    faults.chunks = -1;
    faults.window = false;
  }
};

TEST_F(Runs, EmptyAndOneByteFiles) {
  RunResult e = encode({});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.output, Bytes({0, 0, 0, 0}));
  EXPECT_EQ(e.console, "\rInp=0/0 Out=4 M0/0/3200\t\n");
  RunResult d = decode(e.output);
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(d.output.empty());

  e = encode({0xE8}, {"/m64"});
  EXPECT_EQ(e.output, Bytes({1, 0, 0, 0, 0xE8}));
  EXPECT_EQ(e.console, "\rInp=1/1 Out=5 M0/0/64\t\n");
  d = decode(e.output);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.output, Bytes({0xE8}));
}

TEST_F(Runs, RoundTripsWithEveryOption) {
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"text", text_like(3000, 1)},
      {"random", random_bytes(1500, 2)},
      {"calls", call_heavy(4000, 3)},
      {"all E8", Bytes(100, 0xE8)},
  };
  const std::vector<std::vector<std::string>> settings = {
      {},      {"/s0"},   {"/s1"},    {"/o0"},   {"/o1"},      {"/o2"},
      {"/o2048"}, {"/e"}, {"/w0"},    {"/w100"}, {"/w63999"}, {"/m1", "/s0"},
  };
  for (const auto& [name, input] : inputs) {
    for (const auto& s : settings) {
      std::string label = name;
      for (const auto& w : s) label += " " + w;
      const RunResult e = encode(input, s);
      ASSERT_EQ(e.status, 0) << label << e.console;
      EXPECT_EQ(e.output.size() >= 19, true) << label;
      const RunResult d = decode(e.output);
      ASSERT_EQ(d.status, 0) << label << d.console;
      EXPECT_EQ(d.output, input) << label;
    }
  }
}

TEST_F(Runs, ShortSourcesThroughTheFilterDrain) {
  // 2 to 9 bytes: the decoder's filter line never fills, the drain writes all.
  const Bytes calls = call_heavy(64, 9);
  for (size_t n = 2; n <= 9; ++n) {
    Bytes input(calls.begin(), calls.begin() + long(n));
    input[1] = 0xE8;
    for (const auto& s : {std::vector<std::string>{}, std::vector<std::string>{"/e"}}) {
      const RunResult e = encode(input, s);
      ASSERT_EQ(e.status, 0);
      EXPECT_EQ(e.output[4], input[0]);  // the first byte travels raw
      const RunResult d = decode(e.output);
      ASSERT_EQ(d.status, 0);
      EXPECT_EQ(d.output, input) << n;
    }
  }
}

TEST_F(Runs, RepeatedRunsStartFromNothing) {
  const Bytes a = text_like(5000, 4), b = call_heavy(7000, 5);
  const RunResult first = encode(a, {"/m1", "/s2"});
  const RunResult other = encode(b, {"/o2048", "/w0"});
  const RunResult again = encode(a, {"/m1", "/s2"});
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(other.status, 0);
  EXPECT_EQ(first.output, again.output);
  EXPECT_EQ(decode(first.output).output, a);
  EXPECT_EQ(decode(other.output).output, b);
  EXPECT_EQ(decode(first.output).output, a);
}

TEST_F(Runs, HeaderFieldsAndTrailer) {
  const Bytes input = text_like(20000, 6);
  const RunResult e = encode(input, {"/o5", "/s3", "/w10", "/e", "/m40"});
  ASSERT_EQ(e.status, 0);
  const zem::FileHeader h = zem::unpack_header(e.output.data());
  EXPECT_EQ(h.length, 20000u);
  EXPECT_EQ(h.first_byte, input[0]);
  EXPECT_EQ(h.model_order, 5);
  EXPECT_EQ(h.sse_depth, 3);
  EXPECT_EQ(h.init_window_percent, 10);
  EXPECT_EQ(h.e8_enabled, 0);
  EXPECT_EQ(h.window_mb, 1);
  // Rewritten at the end: the chunks really obtained, not the share of 39.
  EXPECT_EQ(h.node_memory, 1);
  // The CRC-32 of the whole source closes the file.
  const uint32_t crc = uint32_t(crc32(0L, input.data(), uInt(input.size())));
  const size_t n = e.output.size();
  EXPECT_EQ(e.output[n - 4] | e.output[n - 3] << 8 | e.output[n - 2] << 16 |
                uint32_t(e.output[n - 1]) << 24,
            crc);
}

TEST_F(Runs, DecodingIgnoresContraryOptions) {
  const Bytes input = call_heavy(6000, 7);
  const RunResult e = encode(input, {"/o3", "/s4", "/w50"});
  ASSERT_EQ(e.status, 0);
  const RunResult d = decode(e.output, {"/o2048", "/m1", "/s0", "/w0", "/e"});
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.output, input);
}

TEST_F(Runs, DamagedCodedData) {
  const Bytes input = text_like(8000, 8);
  const RunResult e = encode(input);
  ASSERT_EQ(e.status, 0);
  const Bytes& good = e.output;
  const std::string damaged = "Compressed file is damaged.\n";

  struct Case {
    const char* what;
    Bytes file;
  };
  std::vector<Case> cases;
  // The check is required: a file cut by exactly its four bytes is damaged.
  cases.push_back({"trailer missing", Bytes(good.begin(), good.end() - 4)});
  cases.push_back({"trailer cut to one byte", Bytes(good.begin(), good.end() - 3)});
  Bytes b = good;
  b.back() ^= 1;
  cases.push_back({"trailer changed", b});
  b = good;
  b.push_back(0);
  cases.push_back({"a byte after the trailer", b});
  cases.push_back({"coded data cut short", Bytes(good.begin(), good.end() - 5)});
  cases.push_back({"trailer cut short", Bytes(good.begin(), good.end() - 2)});
  b = good;
  b[good.size() / 2] ^= 0x40;
  cases.push_back({"coded byte changed", b});
  cases.push_back({"junk after a one-byte file", Bytes({1, 0, 0, 0, 'x', 'y'})});
  cases.push_back({"junk after an empty file", Bytes({0, 0, 0, 0, 0})});
  for (const Case& c : cases) {
    const RunResult d = decode(c.file);
    EXPECT_EQ(d.status, 1) << c.what;
    EXPECT_EQ(d.console, damaged) << c.what;
  }
}

// A source whose size, taken by seeking, is larger than what can be read:
// a file that shrinks while it is encoded.
struct ShrinkingSource {
  Bytes data;
  size_t pos = 0;
  size_t claimed = 0;
};

FILE* open_shrinking(ShrinkingSource& s) {
  cookie_io_functions_t io{};
  io.read = [](void* c, char* buf, size_t n) -> ssize_t {
    auto* s = static_cast<ShrinkingSource*>(c);
    const size_t k = std::min(n, s->data.size() - std::min(s->pos, s->data.size()));
    std::memcpy(buf, s->data.data() + s->pos, k);
    s->pos += k;
    return ssize_t(k);
  };
  io.seek = [](void* c, off64_t* off, int whence) -> int {
    auto* s = static_cast<ShrinkingSource*>(c);
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? off64_t(s->pos)
                                                                     : off64_t(s->claimed);
    s->pos = size_t(base + *off);
    *off = off64_t(s->pos);
    return 0;
  };
  return fopencookie(&s, "rb", io);
}

TEST_F(Runs, SourceThatEndsEarly) {
  for (int filter : {0, 1}) {
    ShrinkingSource s;
    s.data = text_like(3000, 9);
    s.claimed = 3500;
    FILE* in = open_shrinking(s);
    zem::RunSettings opts = options({"/q"});
    opts.e8_enabled = filter;
    std::vector<uint8_t> output;
    std::string console;
    EXPECT_EQ(zem::run_to_memory(opts, in, output, &console), 1);
    std::fclose(in);
    EXPECT_EQ(console, "Source file changed while reading.\n") << filter;
  }
}

// A source that holds more than its measured size: one that grew while it
// was read, or a /proc file, whose size reads as 0.
TEST_F(Runs, SourceLongerThanMeasured) {
  for (size_t claimed : {size_t{0}, size_t{1}, size_t{2}, size_t{2999}}) {
    ShrinkingSource s;
    s.data = text_like(3000, 9);
    s.claimed = claimed;
    FILE* in = open_shrinking(s);
    std::vector<uint8_t> output;
    std::string console;
    EXPECT_EQ(zem::run_to_memory(options({"/q"}), in, output, &console), 1) << claimed;
    std::fclose(in);
    EXPECT_EQ(console, "Source file changed while reading.\n") << claimed;
  }
}

// An output that fails after `room` bytes, seekable as the encoder needs.
struct FailingOutput {
  size_t room;
  size_t pos = 0;
};

FILE* open_failing(FailingOutput& o) {
  cookie_io_functions_t io{};
  io.write = [](void* c, const char*, size_t n) -> ssize_t {
    auto* o = static_cast<FailingOutput*>(c);
    if (o->pos + n > o->room) {
      errno = ENOSPC;
      return -1;
    }
    o->pos += n;
    return ssize_t(n);
  };
  io.seek = [](void* c, off64_t* off, int whence) -> int {
    auto* o = static_cast<FailingOutput*>(c);
    if (whence == SEEK_SET) o->pos = size_t(*off);
    else if (whence == SEEK_CUR) o->pos = size_t(off64_t(o->pos) + *off);
    else return -1;
    *off = off64_t(o->pos);
    return 0;
  };
  FILE* f = fopencookie(&o, "wb", io);
  if (f) setvbuf(f, nullptr, _IOFBF, 4096);
  return f;
}

// A full disk stops the run where its buffer flush failed, not at the end.
TEST_F(Runs, WriteErrorStopsTheRunEarly) {
  const Bytes input = random_bytes(400000, 16);
  const RunResult packed = encode(input, {"/s0", "/o3"});
  ASSERT_EQ(packed.status, 0);
  for (int decoding : {0, 1}) {
    const Bytes& source = decoding ? packed.output : input;
    FILE* in = fmemopen(const_cast<uint8_t*>(source.data()), source.size(), "rb");
    FailingOutput sink{20000};
    FILE* out = open_failing(sink);
    char* text = nullptr;
    size_t text_size = 0;
    FILE* con = open_memstream(&text, &text_size);
    ASSERT_TRUE(in && out && con);
    uint64_t furthest = 0;
    zem::RunOutcome outcome;
    zem::RunStreams io;
    io.source = in;
    io.output = out;
    io.console = con;
    io.outcome = &outcome;
    io.progress = [](void* p, uint64_t done, uint64_t) {
      *static_cast<uint64_t*>(p) = done;
      return 0;
    };
    io.progress_opaque = &furthest;
    zem::RunSettings s = options({"/q", "/s0", "/o3"});
    s.decode_mode = decoding;
    EXPECT_EQ(zem::run_streams(s, io), 1);
    std::fclose(con);
    EXPECT_EQ(std::string(text, text_size), "Cannot write output file.\n");
    std::free(text);
    EXPECT_EQ(outcome.error, zem::RunError::kWriteError);
    EXPECT_EQ(outcome.sys_errno, ENOSPC);
    EXPECT_LT(furthest, input.size() / 2) << (decoding ? "decoding" : "encoding");
    std::fclose(in);
    std::fclose(out);
  }
}

TEST_F(Runs, ConsoleOfASixHundredByteSource) {
  const Bytes input = text_like(600, 10);
  const RunResult e = run_loud(input, {});
  ASSERT_EQ(e.status, 0);
  const std::string b = zem::banner_text();
  const std::string expected_head =
      b + " \xFE Encoding...\n \xFE  Input file: \"\"\n \xFE Output file: \"\"\n" +
      " \xFE Using model order 32.\n \xFE Using up to 1M+3143M+56M=3200M of RAM.\n" +
      " \xFE Init Window setting = 25%\n \xFE SSE Depth = 255\n \xFE E8 enabled\n";
  ASSERT_EQ(e.console.substr(0, expected_head.size()), expected_head);
  // One periodic line at 512, then the closing line with the file's size and
  // the chunk actually obtained in the total.
  const std::string tail = masked(e.console.substr(expected_head.size()));
  const long out_at_512 = number_after(tail, "\rInp=512/600 Out=");
  ASSERT_GT(out_at_512, 15) << tail;
  EXPECT_EQ(tail, "\rInp=512/600 Out=" + std::to_string(out_at_512) + " M1/1/3200\t" +
                      "\rInp=600/600 Out=" + std::to_string(e.output.size()) + " M1/1/58\t\n" +
                      "You'd just wasted #s; #k of reserved memory left unused.\n\n");

  // With /q: exactly the closing line and a line break.
  const RunResult q = encode(input);
  EXPECT_EQ(q.console, "\rInp=600/600 Out=" + std::to_string(q.output.size()) + " M1/1/58\t\n");
}

TEST_F(Runs, SettingsReports) {
  const Bytes input = text_like(3000, 11);
  RunResult e = run_loud(input, {"/e", "/o0", "/s5", "/w7", "/m30"});
  ASSERT_EQ(e.status, 0);
  EXPECT_NE(e.console.find(" \xFE Using model order -1.\n \xFE Using up to 1M+27M+2M=30M of RAM.\n"
                           " \xFE Init Window setting = 7%\n \xFE SSE Depth = 5\n\r"),
            std::string::npos)
      << e.console;
  EXPECT_EQ(e.console.find("E8 enabled"), std::string::npos);

  // The decoder reports the header's settings: the chunk count the encoder
  // stored, and the E8 field.
  RunResult d = run_loud(e.output, {"/d", "/o9", "/s0"});
  ASSERT_EQ(d.status, 0);
  EXPECT_NE(d.console.find(" \xFE Decoding...\n"), std::string::npos);
  EXPECT_NE(d.console.find(" \xFE Using model order -1.\n \xFE Using up to 1M+1M+2M=4M of RAM.\n"
                           " \xFE Init Window setting = 7%\n \xFE SSE Depth = 5\n\r"),
            std::string::npos)
      << d.console;
  e = encode(input);
  d = run_loud(e.output, {"/d", "/e"});
  EXPECT_NE(d.console.find(" \xFE E8 enabled\n"), std::string::npos);
}

// Restarts forced by a small memory budget.
TEST_F(Runs, RestartLinesAndReplays) {
  const Bytes input = text_like(150000, 12);
  for (const char* w : {"/w25", "/w0", "/w400"}) {
    const RunResult e = encode(input, {"/m1", "/s0", w});
    ASSERT_EQ(e.status, 0) << w;
    const std::vector<Restart> rs = restarts_of(e.console);
    ASSERT_GE(rs.size(), 2u) << w;
    const int32_t percent = std::atoi(w + 2);
    uint32_t origin = 0;
    for (const Restart& r : rs) {
      // Each restart line follows its own progress line, also with /q.
      const size_t at = e.console.find("\r<<< blockend=" + std::to_string(r.block_end) + " ");
      ASSERT_NE(at, std::string::npos);
      const size_t line = e.console.rfind("\rInp=", at);
      ASSERT_NE(line, std::string::npos);
      EXPECT_EQ(e.console.substr(line, at - line).find(
                    "\rInp=" + std::to_string(r.block_end) + "/150000 "),
                0u);
      EXPECT_EQ(r.block_size, int32_t(r.block_end - origin)) << w;
      const int32_t k = std::min(zem::init_window_size(r.block_size, percent), r.block_size - 1);
      EXPECT_EQ(r.init_window, k) << w;
      if (percent == 0) {
        EXPECT_EQ(r.init_window, 0);
      }
      origin = r.block_end - uint32_t(r.init_window);
    }
    const RunResult d = decode(e.output);
    ASSERT_EQ(d.status, 0) << w;
    EXPECT_EQ(d.output, input) << w;
    EXPECT_EQ(restarts_of(d.console).size(), rs.size()) << w;
  }
}

TEST_F(Runs, RestartAfterTheLastPosition) {
  const Bytes input = text_like(150000, 12);
  const RunResult full = encode(input, {"/m1", "/s0", "/e"});
  const std::vector<Restart> rs = restarts_of(full.console);
  ASSERT_FALSE(rs.empty());
  // The model sees the same bytes up to the first restart, so a source that
  // ends there restarts after its last position, replays, and ends.
  const Bytes prefix(input.begin(), input.begin() + long(rs[0].block_end) + 1);
  const RunResult e = encode(prefix, {"/m1", "/s0", "/e"});
  ASSERT_EQ(e.status, 0);
  const std::vector<Restart> last = restarts_of(e.console);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].block_end, prefix.size() - 1);
  EXPECT_GT(last[0].init_window, 0);
  const RunResult d = decode(e.output);
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.output, prefix);
}

TEST_F(Runs, WindowNotObtainable) {
  faults.window = true;
  const RunResult e = encode(text_like(100, 13));
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.console, "Cannot obtain memory for the history window.\n");
}

TEST_F(Runs, RootNotObtainable) {
  // A 1 MiB window cannot lend its only MiB, and every chunk is refused.
  const Bytes input = text_like(5000, 14);
  const RunResult good = encode(input);
  faults.chunks = 0;
  const RunResult e = encode(input);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.console, "\nNot enough memory to encode :(\n");
  faults.chunks = 0;
  const RunResult d = decode(good.output);
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.console, "\nNot enough memory to decode :(\n");
}

TEST_F(Runs, ChunksRefused) {
  // Budget 2 chunks; the encoder given one codes on with the smaller budget
  // and records it.
  const Bytes input = text_like(200000, 15);
  const RunResult full = encode(input, {"/m3", "/s0"});
  ASSERT_EQ(full.status, 0);
  ASSERT_EQ(zem::unpack_header(full.output.data()).node_memory, 2);

  faults.chunks = 1;
  const RunResult small = encode(input, {"/m3", "/s0"});
  faults.chunks = -1;
  ASSERT_EQ(small.status, 0);
  EXPECT_EQ(zem::unpack_header(small.output.data()).node_memory, 1);
  const RunResult d = decode(small.output);
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.output, input);

  // A node-memory field other than the chunks the encoder had, with nothing
  // refused: damage, not a want of memory.
  for (uint16_t field : {0, 1, 3, 900}) {
    Bytes bad = full.output;
    bad[7] = uint8_t(field);
    bad[8] = uint8_t(field >> 8);
    const RunResult r = decode(bad);
    EXPECT_EQ(r.status, 1) << field;
    EXPECT_TRUE(r.console.ends_with("Compressed file is damaged.\n")) << field << r.console;
    EXPECT_EQ(r.console.find("Not enough memory"), std::string::npos) << field;
  }

  // A decoder refused a chunk the encoder had stops at its first restart.
  faults.chunks = 1;
  const RunResult short_decode = decode(full.output);
  EXPECT_EQ(short_decode.status, 1);
  const std::string stop = "\nNot enough memory to decode :(\n";
  const size_t at = short_decode.console.find(stop);
  ASSERT_NE(at, std::string::npos) << short_decode.console;
  EXPECT_EQ(masked(short_decode.console.substr(at + stop.size())).substr(0, 19),
            "\rInp=200000/200000 ");
  EXPECT_EQ(short_decode.console.back(), '\n');
  ASSERT_LT(short_decode.output.size(), input.size());
  EXPECT_TRUE(std::equal(short_decode.output.begin(), short_decode.output.end(), input.begin()));
}

// What a run held back prints of its console text when it fails: the
// failure sentences, also after restart and progress lines.
TEST(ConsoleText, FailureSentencesLeaveProgressAndRestartLines) {
  const struct {
    const char* text;
    const char* kept;
  } cases[] = {
      {"Compressed file is damaged.\n", "Compressed file is damaged.\n"},
      {"\r<<< blockend=0 blocksize=1 initwindow=25 >>>\nNot enough memory to decode :(\n",
       "Not enough memory to decode :(\n"},
      {"\rInp=5/9 Out=4 M0/1/2\t\nCannot write output file.\n", "Cannot write output file.\n"},
      {"\n\rInp=9/9 Out=7 M0/1/2\t", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zem::failure_sentences(c.text), c.kept) << c.text;
}

}  // namespace
}  // namespace zem_test
