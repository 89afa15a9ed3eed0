// Runs at once in one process: each keeps its state in its own object, so
// runs in threads give exactly the bytes of the same runs one after another.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "run_support.h"

namespace zem_test {
namespace {

struct Job {
  std::vector<std::string> words;
  Bytes input;
};

RunResult run_job(const Job& j) {
  RunResult r;
  std::vector<std::string> words = j.words;
  words.insert(words.begin(), "/q");
  r.status = zem::run_memory(options(words), j.input, r.output, &r.console);
  return r;
}

TEST(Threads, RunsAtOnceGiveTheBytesOfRunsAlone) {
  // Four encodes with different settings, and the decodes of their outputs.
  std::vector<Job> jobs = {
      {{}, text_like(30000, 1)},
      {{"/s0", "/o2"}, random_bytes(20000, 2)},
      {{"/e", "/s3"}, call_heavy(25000, 3)},
      {{"/m1", "/s0", "/w0"}, text_like(400000, 4)},  // restarts
  };
  const size_t encodes = jobs.size();
  std::vector<RunResult> alone;
  for (size_t i = 0; i < encodes; ++i) {
    alone.push_back(run_job(jobs[i]));
    ASSERT_EQ(alone.back().status, 0) << i;
  }
  ASSERT_NE(alone[3].console.find("blockend="), std::string::npos) << "no restart";
  for (size_t i = 0; i < encodes; ++i) {
    jobs.push_back({{"/d"}, alone[i].output});
    alone.push_back(run_job(jobs.back()));
    ASSERT_EQ(alone.back().status, 0) << i;
    ASSERT_EQ(alone.back().output, jobs[i].input) << i;
  }

  std::vector<RunResult> together(jobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); ++i)
    threads.emplace_back([&, i] { together[i] = run_job(jobs[i]); });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(together[i].status, 0) << i;
    EXPECT_EQ(together[i].output, alone[i].output) << i;
    EXPECT_EQ(together[i].console, alone[i].console) << i;
  }
}

}  // namespace
}  // namespace zem_test
