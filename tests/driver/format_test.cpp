// The pieces of the driver that need no model: option scan, output names,
// header and memory split, the init window and the restart plan.
#include <cctype>
#include <cstdio>

#include "driver/driver.h"
#include "support.h"

namespace zem {
namespace {

ScanResult scan(std::vector<std::string> args) {
  static std::vector<std::string> keep;
  keep = std::move(args);
  keep.insert(keep.begin(), "zem");
  static std::vector<char*> argv;
  argv.clear();
  for (auto& a : keep) argv.push_back(a.data());
  return scan_command_line(int(argv.size()), argv.data());
}

TEST(OptionScan, RangeChecksAndMessages) {
  struct Case {
    std::string option;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {"/m0", "Invalid dictionary size setting.\n"},
      {"/m4001", "Invalid dictionary size setting.\n"},
      {"/m", "Invalid dictionary size setting.\n"},
      {"/m4000", nullptr},
      {"/m99999999999", "Invalid dictionary size setting.\n"},
      {"/o2049", "Invalid order setting.\n"},
      {"/o-1", "Invalid order setting.\n"},
      {"/o0", nullptr},
      {"/o2048", nullptr},
      {"/s256", "Invalid SSE depth setting."},
      {"/s", nullptr},
      {"/s0", nullptr},
      {"/w64000", "Invalid init window size.\n"},
      {"/w63999", nullptr},
      {"/x", "Invalid option.\n"},
      {"/a", "Invalid option.\n"},
      {"/", "Invalid option.\n"},
      {"/5", "Invalid option.\n"},
      {"/t1025", "Invalid thread count.\n"},
      {"/t-1", "Invalid thread count.\n"},
      {"/t0", nullptr},
      {"/t1024", nullptr},
      {"/b0", "Invalid block size.\n"},
      {"/b", "Invalid block size.\n"},
      {"/b2048", "Invalid block size.\n"},
      {"/b2047", nullptr},
      {"--bogus", "Invalid option.\n"},
  };
  for (const Case& c : cases) {
    const ScanResult r = scan({c.option, "src"});
    if (c.message) {
      EXPECT_EQ(r.action, ScanAction::kFail) << c.option;
      EXPECT_STREQ(r.message, c.message) << c.option;
    } else {
      EXPECT_EQ(r.action, ScanAction::kRun) << c.option;
      EXPECT_STREQ(r.source, "src") << c.option;
    }
  }
}

// Standard input and output: "-" is a name, not an option; -c alone reads
// standard input; flags bundle after one dash as tar passes them (-c -d).
TEST(OptionScan, StreamsAndBundles) {
  ScanResult r = scan({"-"});
  EXPECT_EQ(r.action, ScanAction::kRun);
  EXPECT_STREQ(r.source, "-");
  r = scan({"-c"});
  EXPECT_EQ(r.action, ScanAction::kRun);
  EXPECT_TRUE(r.to_stdout);
  EXPECT_STREQ(r.source, "-");
  r = scan({"-c", "-d"});
  EXPECT_EQ(r.action, ScanAction::kRun);
  EXPECT_EQ(r.settings.decode_mode, 1);
  EXPECT_STREQ(r.source, "-");
  r = scan({"-cdq", "f.zem", "-"});
  EXPECT_TRUE(r.to_stdout);
  EXPECT_EQ(r.settings.decode_mode, 1);
  EXPECT_EQ(r.settings.show_messages, 0);
  EXPECT_STREQ(r.source, "f.zem");
  EXPECT_STREQ(r.destination, "-");
  r = scan({"--stdout", "/T3", "/b4", "src"});
  EXPECT_TRUE(r.to_stdout);
  EXPECT_TRUE(r.threads_given);
  EXPECT_EQ(r.threads, 3);
  EXPECT_EQ(r.block_mib, 4);
  r = scan({"src"});  // none of them: a plain file as ever
  EXPECT_FALSE(r.to_stdout || r.threads_given || r.block_mib != 0);
  EXPECT_EQ(r.threads, 1);
  r = scan({"/d"});  // without -c no source is still the usage text
  EXPECT_EQ(r.action, ScanAction::kUsage);
  r = scan({"-cz", "src"});  // a bundle holds flags only: -c with text after it
  EXPECT_TRUE(r.to_stdout);
  r = scan({"-zc", "src"});
  EXPECT_EQ(r.action, ScanAction::kFail);
}

TEST(OptionScan, ValuesFlagsAndOrder) {
  ScanResult r = scan({"/Q", "/D", "/e", "/m64", "/O5", "/s3", "/w100", "/m65", "src"});
  ASSERT_EQ(r.action, ScanAction::kRun);
  EXPECT_EQ(r.settings.show_messages, 0);
  EXPECT_EQ(r.settings.decode_mode, 1);
  EXPECT_EQ(r.settings.e8_enabled, 0);
  EXPECT_EQ(r.settings.memory_mb, 65);  // the last occurrence wins
  EXPECT_EQ(r.settings.model_order, 5);
  EXPECT_EQ(r.settings.sse_depth, 3);
  EXPECT_EQ(r.settings.init_window_percent, 100);
  EXPECT_EQ(r.destination, nullptr);

  r = scan({"/d7", "/m +12x", "src"});  // flags ignore their number; atoi-style reading
  EXPECT_EQ(r.settings.decode_mode, 1);
  EXPECT_EQ(r.settings.memory_mb, 12);

  // Defaults, untouched by a run without options.
  r = scan({"src"});
  EXPECT_EQ(r.settings.sse_depth, 255);
  EXPECT_EQ(r.settings.memory_mb, 3200);
  EXPECT_EQ(r.settings.model_order, 33);
  EXPECT_EQ(r.settings.init_window_percent, 25);
  EXPECT_EQ(r.settings.e8_enabled, 1);
}

TEST(OptionScan, NamesAfterTheSource) {
  ScanResult r = scan({"src", "/d", "third"});
  EXPECT_EQ(r.settings.decode_mode, 0);
  EXPECT_STREQ(r.source, "src");
  EXPECT_STREQ(r.destination, "/d");

  // A slash-led argument with a second slash is a path; "--" ends the options.
  r = scan({"/q", "/tmp/book.txt"});
  EXPECT_STREQ(r.source, "/tmp/book.txt");
  EXPECT_EQ(r.settings.show_messages, 0);
  r = scan({"-d", "-m64", "--", "-odd-name"});
  EXPECT_EQ(r.settings.decode_mode, 1);
  EXPECT_EQ(r.settings.memory_mb, 64);
  EXPECT_STREQ(r.source, "-odd-name");

  EXPECT_EQ(scan({}).action, ScanAction::kUsage);
  EXPECT_EQ(scan({"/q"}).action, ScanAction::kUsage);
  EXPECT_EQ(scan({"--help"}).action, ScanAction::kHelp);
  EXPECT_EQ(scan({"--version"}).action, ScanAction::kVersion);
  // The scan stops at the first fault; a later /q does not yet hold.
  r = scan({"/x", "/q", "src"});
  EXPECT_EQ(r.action, ScanAction::kFail);
  EXPECT_EQ(r.settings.show_messages, 1);
}

TEST(OutputNames, DefaultNames) {
  struct Case {
    const char* source;
    bool decode;
    const char* name;
  };
  const Case cases[] = {
      {"d:\\texts\\book.txt", false, "book.zem"}, {"archive.tar.gz", false, "archive.tar.zem"},
      {"old.dir\\readme", false, "readme.zem"},   {".profile", false, ".zem"},
      {"notes.", false, "notes.zem"},             {"book.zem", true, "book.unp"},
      {"/usr/share/dict/words", false, "words.zem"}, {"c:x.y", true, "x.unp"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_output_name(c.source, c.decode), c.name) << c.source;
  // No length of its own: the system's limit applies when the file is made.
  EXPECT_EQ(default_output_name(std::string(252, 'a').c_str(), false), std::string(252, 'a') + ".zem");
  // Only the final component counts.
  EXPECT_EQ(default_output_name((std::string(400, 'd') + "/f.txt").c_str(), false), "f.zem");
}

TEST(Banner, BuildStampFormat) {
  const std::string b = banner_text();
  int day = 0, month = 0, year = 0, hour = -1, minute = -1, used = 0;
  ASSERT_EQ(std::sscanf(b.c_str(), "ZEM 06 [%2d.%2d.%4d %2d:%2d]%n", &day, &month, &year, &hour,
                        &minute, &used),
            5)
      << b;
  EXPECT_EQ(used, 25) << b;  // "dd.mm.yyyy hh:mm": 16 characters, digits padded
  for (int i : {8, 9, 11, 12, 14, 15, 16, 17, 19, 20, 22, 23}) EXPECT_TRUE(std::isdigit(b[i])) << b;
  EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12 && hour <= 23 && minute <= 59)
      << b;
  EXPECT_EQ(b.substr(25, 28), " experimental CM compressor ");
  EXPECT_EQ(b.back(), '\n');
}

TEST(MemorySplit, SseMegabytes) {
  const std::pair<int, int> table[] = {{0, 0}, {1, 1}, {5, 2}, {10, 3}, {255, 56}};
  for (auto [depth, mb] : table) EXPECT_EQ(sse_megabytes(depth), mb) << depth;
}

TEST(MemorySplit, Examples) {
  MemorySplit m = split_memory(3200, 255, 10000000);
  EXPECT_EQ(m.share, 3144);
  EXPECT_EQ(m.window_mb, 10);
  EXPECT_EQ(m.node_budget, 3134);
  // A budget below the SSE stages plus 2 MB is raised to that.
  m = split_memory(1, 255, 1000);
  EXPECT_EQ(m.share, 2);
  EXPECT_EQ(m.window_mb, 1);
  EXPECT_EQ(m.node_budget, 1);
  // The window is the smallest multiple of 1 MiB above the length.
  EXPECT_EQ(split_memory(3200, 255, 1048576).window_mb, 2);
  EXPECT_EQ(split_memory(3200, 255, 1048575).window_mb, 1);
  EXPECT_EQ(split_memory(4000, 0, 0x7FFFFFFF).window_mb, 1000);
  EXPECT_EQ(split_memory(4000, 0, 0x7FFFFFFF).node_budget, 3000);
  // /s0: the share is the budget itself, or 2 when the budget is 1.
  EXPECT_EQ(split_memory(100, 0, 5000000).share, 100);
  EXPECT_EQ(split_memory(1, 0, 5000000).share, 2);
  EXPECT_EQ(split_memory(1, 0, 5000000).window_mb, 2);
  EXPECT_EQ(split_memory(1, 0, 5000000).node_budget, 0);
}

TEST(Header, TenMillionByteExample) {
  const MemorySplit m = split_memory(3200, 255, 10000000);
  FileHeader h;
  h.length = 10000000;
  h.first_byte = 0x41;
  h.model_order = 33;
  h.node_memory = uint16_t(m.share);
  h.sse_depth = 255;
  h.init_window_percent = 25;
  h.e8_enabled = 1;
  h.window_mb = uint16_t(m.window_mb);
  uint8_t bytes[kFileHeaderBytes];
  pack_header(h, bytes);
  const uint8_t expected[] = {0x80, 0x96, 0x98, 0x00, 0x41, 0x21, 0x00, 0x48,
                              0x0C, 0xFF, 0x19, 0x00, 0x01, 0x0A, 0x00};
  EXPECT_EQ(zem_test::Bytes(bytes, bytes + 15), zem_test::Bytes(expected, expected + 15));
  const FileHeader back = unpack_header(bytes);
  EXPECT_EQ(back.length, h.length);
  EXPECT_EQ(back.node_memory, 3144);
  EXPECT_EQ(back.window_mb, 10);
  EXPECT_TRUE(header_plausible(back));
  EXPECT_EQ(file_header_size(0), 4);
  EXPECT_EQ(file_header_size(1), 5);
  EXPECT_EQ(file_header_size(2), 15);
}

TEST(Header, DamagedFieldsAreRefused) {
  FileHeader good;
  good.length = 0x7FFFFFFF;
  good.model_order = 2048;
  good.node_memory = 4000 - 1000 - 56;  // all of /m4000 beside window and 255 stages
  good.sse_depth = 255;
  good.init_window_percent = 63999;
  good.window_mb = 1000;
  EXPECT_TRUE(header_plausible(good));  // every field at its largest written value

  auto with = [&](auto change) {
    FileHeader h = good;
    change(h);
    return header_plausible(h);
  };
  EXPECT_FALSE(with([](FileHeader& h) { h.window_mb = 0; }));
  EXPECT_FALSE(with([](FileHeader& h) { h.window_mb = 1001; }));
  EXPECT_FALSE(with([](FileHeader& h) { h.model_order = 2049; }));
  EXPECT_FALSE(with([](FileHeader& h) { h.init_window_percent = 64000; }));
  EXPECT_FALSE(with([](FileHeader& h) { h.node_memory = 4000 - 1000 - 56 + 1; }));
  EXPECT_TRUE(with([](FileHeader& h) { h.node_memory = 3000; h.sse_depth = 0; }));
  // The window the encoder gives a length: the MiB above it, at least 1.
  EXPECT_TRUE(with([](FileHeader& h) { h.length = 1048575; h.window_mb = 1; }));
  EXPECT_FALSE(with([](FileHeader& h) { h.length = 1048575; h.window_mb = 2; }));
  EXPECT_TRUE(with([](FileHeader& h) { h.length = 1048576; h.window_mb = 2; }));
  EXPECT_FALSE(with([](FileHeader& h) { h.length = 0x80000000u; }));
  // Short files carry no settings to check.
  EXPECT_TRUE(with([](FileHeader& h) { h.length = 1; h.window_mb = 0; }));
}

TEST(InitWindow, Table) {
  struct Case {
    int32_t w, n, k;
  };
  const Case cases[] = {
      {25, 10000, 2000},         {25, 500, 100},        {100, 2001, 1000},
      {100, 5, 2},               {63999, 1000000, 998440}, {63999, 3000, 2000},
      {0, 1, 0},                 {0, 123456, 0},        {25, 100000005, 20000000},
      {63999, 100, 100},  // the whole block: the restart plan caps it
  };
  for (const Case& c : cases)
    EXPECT_EQ(init_window_size(c.n, c.w), c.k) << "w=" << c.w << " n=" << c.n;
}

TEST(RestartPlan, KeepsTheWindowAndThePendingReplay) {
  // A restart after coded position 5000 of a block starting at 0: 1000 bytes
  // before it are kept, and position 5000 itself.
  RestartPlan p = plan_restart(5000, 0, 5000, 25);
  EXPECT_EQ(p.init_window, 1000);
  EXPECT_EQ(p.keep_from, 4000u);
  EXPECT_EQ(p.keep_bytes, 1001u);

  // Inside a replay: positions up to 5000 are coded, the replay had reached
  // 4500 from origin 4000. The new init window is taken from the block of 500,
  // and everything up to 5000 stays to be replayed.
  p = plan_restart(4500, 4000, 5000, 25);
  EXPECT_EQ(p.init_window, 100);
  EXPECT_EQ(p.keep_from, 4400u);
  EXPECT_EQ(p.keep_bytes, 601u);

  // A setting that would keep the whole block keeps one position less.
  p = plan_restart(100, 0, 100, 63999);
  EXPECT_EQ(p.init_window, 99);
  EXPECT_EQ(p.keep_from, 1u);
  p = plan_restart(8, 7, 8, 63999);
  EXPECT_EQ(p.init_window, 0);
  EXPECT_EQ(p.keep_bytes, 1u);

  p = plan_restart(300, 0, 300, 0);  // /w0 keeps nothing but the position itself
  EXPECT_EQ(p.init_window, 0);
  EXPECT_EQ(p.keep_from, 300u);
}

}  // namespace
}  // namespace zem
