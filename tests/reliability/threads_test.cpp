// Many runs at once in one process, through the C API: each run owns all of
// its state, so eight threads coding different inputs with different
// settings write exactly the bytes of the same runs made one after another,
// and a run cancelled meanwhile disturbs none of them.
#include <atomic>
#include <cstdio>
#include <thread>

#include "helpers.h"
#include "zem.h"

namespace zem_rel {
namespace {

struct Job {
  const char* name;
  Bytes input;
  int memory_mb, model_order, sse_depth, init_window_percent, e8_filter;
};

zem_ctx* context_for(const Job& j, zem_progress_fn progress = nullptr, void* opaque = nullptr) {
  zem_ctx* c = zem_create();
  if (!c) return nullptr;
  zem_params p;
  zem_params_default(&p);
  p.memory_mb = j.memory_mb;
  p.model_order = j.model_order;
  p.sse_depth = j.sse_depth;
  p.init_window_percent = j.init_window_percent;
  p.e8_filter = j.e8_filter;
  p.progress = progress;
  p.progress_opaque = opaque;
  if (zem_set_params(c, &p) != ZEM_OK) {
    zem_free(c);
    return nullptr;
  }
  return c;
}

struct RunResult {
  int compress_code = -1;
  int decompress_code = -1;
  Bytes packed;
  Bytes unpacked;
};

RunResult round_trip(const Job& j) {
  RunResult r;
  zem_ctx* c = context_for(j);
  if (!c) return r;
  r.packed.resize(zem_compress_bound(j.input.size()));
  size_t n = 0;
  r.compress_code = zem_compress_buffer(c, j.input.data(), j.input.size(), r.packed.data(),
                                        r.packed.size(), &n);
  r.packed.resize(n);
  if (r.compress_code == ZEM_OK) {
    r.unpacked.resize(j.input.size());
    r.decompress_code = zem_decompress_buffer(c, r.packed.data(), r.packed.size(),
                                              r.unpacked.data(), r.unpacked.size(), &n);
    r.unpacked.resize(n);
  }
  zem_free(c);
  return r;
}

int cancel_at_first_report(void* reports, uint64_t, uint64_t) {
  ++*static_cast<std::atomic<int>*>(reports);
  return 1;
}

TEST(ManyRuns, EightThreadsWriteTheBytesOfRunsAlone) {
  // Small inputs: the sanitizer builds run this too.
  const Job jobs[] = {
      {"defaults", text_like(16000, 1), 3200, 33, 255, 25, 1},
      {"/m1 restarts", random_bytes(12000, 2), 1, 33, 255, 25, 1},  // restarts every 1500 bytes or so
      {"/m1 /w0 /o8", random_bytes(10000, 3), 1, 8, 4, 0, 1},
      {"/s0", text_like(16000, 4), 16, 33, 0, 25, 1},
      {"/o2", mixed(16000, 5), 16, 2, 255, 25, 1},
      {"/e", mixed(16000, 6), 16, 33, 6, 25, 0},
      {"/o0 /s1", text_like(8000, 7), 16, 0, 1, 100, 1},
      {"/w63999 /o12", mixed(12000, 8), 2, 12, 20, 63999, 1},
  };
  constexpr int kJobs = sizeof jobs / sizeof jobs[0];
  // The /m1 runs restart their model, as the console of the same run
  // through the driver shows.
  for (const Job* j : {&jobs[1], &jobs[2]}) {
    zem::RunSettings s = quiet();
    s.memory_mb = j->memory_mb;
    s.model_order = j->model_order;
    s.sse_depth = j->sse_depth;
    s.init_window_percent = j->init_window_percent;
    s.e8_enabled = j->e8_filter;
    const Result r = encode(j->input, s);
    EXPECT_NE(r.console.find("<<< blockend="), std::string::npos) << j->name << ": no restart";
  }

  RunResult alone[kJobs];
  for (int i = 0; i < kJobs; ++i) {
    alone[i] = round_trip(jobs[i]);
    ASSERT_EQ(alone[i].compress_code, ZEM_OK) << jobs[i].name;
    ASSERT_EQ(alone[i].decompress_code, ZEM_OK) << jobs[i].name;
    ASSERT_EQ(alone[i].unpacked, jobs[i].input) << jobs[i].name;
  }
  // All at once, and a ninth run cancelled at its first progress report
  // (after 65536 bytes) while the others code. Twice: the second round
  // finds the threads' C library arenas in place, so the process may grow
  // only by what the runs kept.
  const Job cancelled{"cancelled", text_like(70000, 9), 16, 33, 255, 25, 1};
  uint64_t space_after_first = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RunResult together[kJobs];
    std::atomic<int> waiting{kJobs + 1};
    auto start_together = [&waiting] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kJobs; ++i) {
      threads.emplace_back([&, i] {
        start_together();
        together[i] = round_trip(jobs[i]);
      });
    }
    std::atomic<int> reports{0};
    int cancel_code = -1;
    threads.emplace_back([&] {
      zem_ctx* c = context_for(cancelled, cancel_at_first_report, &reports);
      start_together();
      if (!c) return;
      Bytes out(zem_compress_bound(cancelled.input.size()));
      size_t n = 0;
      cancel_code = zem_compress_buffer(c, cancelled.input.data(), cancelled.input.size(),
                                        out.data(), out.size(), &n);
      zem_free(c);
    });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(cancel_code, ZEM_ERROR_CANCELLED);
    EXPECT_EQ(reports.load(), 1);
    for (int i = 0; i < kJobs; ++i) {
      SCOPED_TRACE(jobs[i].name);
      EXPECT_EQ(together[i].compress_code, ZEM_OK);
      EXPECT_EQ(together[i].decompress_code, ZEM_OK);
      EXPECT_TRUE(together[i].packed == alone[i].packed) << "compressed bytes differ";
      EXPECT_TRUE(together[i].unpacked == jobs[i].input) << "decompressed bytes differ";
    }
    if (round == 0) space_after_first = address_space();
  }
  // Each run reserves at least its 2 MiB probability matrix and its window.
  EXPECT_LT(address_space(), space_after_first + (uint64_t{2} << 20));
}

}  // namespace
}  // namespace zem_rel
