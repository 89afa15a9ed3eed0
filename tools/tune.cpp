// zem_tune: searches the model's open table entries (the update rates and the
// order-weight parameters that no fixed row pins down) for the smallest exact
// compressed size of a set of training files.
//
//   zem_tune search --state FILE [--resume | --from STATE] [--subset KB]
//                   [--jobs N] [--minutes M] [--batch E] FILE...
//   zem_tune report [--state FILE] [--subset KB] [--jobs N] FILE...
//   zem_tune emit --state FILE --out TUNED.txt [--note TEXT]...
//
// Every size is that of a real encode in this process (E8 filter, order 33,
// 255 SSE stages, /w25) written to a stream that only counts bytes. Candidates
// are evaluated in forked children, one child per (candidate, file), at most
// --jobs at a time; a child inherits the current tables, applies its changes
// and reports one size through a pipe.
//
// The search is a pattern search over moves, each with its own step: a move
// is one entry, or a group of entries changed together (an order's weight
// scaled, a column of one table across ladder lengths, a row of rates). A
// batch takes the next E moves of the sweep, tries each one step up and one
// step down, keeps the improvements (all of them when their combination
// beats the best one alone) and halves the step of every move that did not
// improve. The first pass tries the groups first; each later pass sweeps the
// moves in the order of what they won in the pass before. --from starts from
// the tables of an earlier search of the same data. A candidate
// that makes any training file more than 0.5% bigger than with the starting
// tables does not count as an improvement: without that bound the search
// trades the incompressible files away for small gains on text. The state
// (all table numerators, the steps, the sweep position and the current size)
// is rewritten after every batch, so --resume continues a stopped search.
// `emit` writes the open entries for tools/gen_rate_tables.py and
// tools/gen_param_tables.py (option --tuned).
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "model/model.h"
#include "predictor/predictor.h"

namespace {

using namespace zem;

// ---- Tables ------------------------------------------------------------------

struct Table {
  const char* name;
  float* data;
  int d0, d1, d2;
  float scale;   // entries are k / scale
  int max_k;     // largest numerator the search may use
  bool rate;
};

// Rates stay below 0.5523 (18096/32768), the bound the model's tests hold
// them to; parameters span [0, 1].
Table tables[] = {
    {"best_rate", &best_rate[0][0][0], 8, 8, 8, 32768.0f, 18096, true},
    {"hit_total_rate", &hit_total_rate[0][0][0], 8, 8, 8, 32768.0f, 18096, true},
    {"hit_count_rate", &hit_count_rate[0][0][0], 8, 8, 8, 32768.0f, 18096, true},
    {"best_prior", &best_prior[0][0][0], 2, 9, 8, 65536.0f, 65536, false},
    {"hit_total_prior", &hit_total_prior[0][0][0], 2, 9, 8, 65536.0f, 65536, false},
    {"hit_slope", &hit_slope[0][0][0], 2, 9, 8, 65536.0f, 65536, false},
    {"hit_base", &hit_base[0][0][0], 2, 9, 8, 65536.0f, 65536, false},
    {"escape_share", &escape_share[0][0][0], 2, 9, 8, 65536.0f, 65536, false},
};
constexpr int kTables = sizeof tables / sizeof tables[0];
constexpr int kFirstParam = 3;  // tables[0..2] are rates, the rest parameters
constexpr int kHitSlope = 5, kHitBase = 6;

int table_size(const Table& t) { return t.d0 * t.d1 * t.d2; }

// Numerators of all entries of all tables, table after table.
using Values = std::vector<int>;

int offset_of(int table) {
  int off = 0;
  for (int t = 0; t < table; ++t) off += table_size(tables[t]);
  return off;
}

// The table that entry `index` of Values belongs to.
int table_of(int index) {
  int t = 0;
  while (index >= offset_of(t + 1)) ++t;
  return t;
}

// Sets entry `index` of the live tables to numerator k.
void set_entry(int index, int k) {
  const int t = table_of(index);
  tables[t].data[index - offset_of(t)] = float(k) / tables[t].scale;
}

Values read_tables() {
  Values v;
  for (const Table& t : tables)
    for (int i = 0; i < table_size(t); ++i) {
      const float x = t.data[i] * t.scale;
      const int k = int(std::nearbyint(x));
      if (float(k) != x) {
        std::fprintf(stderr, "%s[%d] is not a whole number of 1/%g\n", t.name, i, t.scale);
        std::exit(2);
      }
      v.push_back(k);
    }
  return v;
}

void write_tables(const Values& v) {
  size_t n = 0;
  for (const Table& t : tables)
    for (int i = 0; i < table_size(t); ++i) t.data[i] = float(v[n++]) / t.scale;
}

// An entry the search may move: reached by the model and not one of the
// fixed rows. `ladder` is the ladder length A it is read at (8 meaning
// "8 or more"), used to sweep the entries read most often first.
struct Entry {
  int table, i, j, k;
  int index;  // into Values
  int ladder;
};

bool fixed_rate_row(int f, int a) {
  return (f == 0 && a == 0) || (a == 7 && (f == 0 || f == 3 || f == 7));
}

std::vector<Entry> open_entries() {
  std::vector<Entry> out;
  for (int t = 0; t < kTables; ++t) {
    const Table& tb = tables[t];
    for (int i = 0; i < tb.d0; ++i)
      for (int j = 0; j < tb.d1; ++j)
        for (int k = 0; k < tb.d2; ++k) {
          const int index = offset_of(t) + (i * tb.d1 + j) * tb.d2 + k;
          if (tb.rate) {
            // [found][active-1][order]: reached while f, o <= a.
            if (i > j || k > j || fixed_rate_row(i, j)) continue;
            out.push_back({t, i, j, k, index, j + 1});
          } else {
            const bool escape = std::strcmp(tb.name, "escape_share") == 0;
            const int first_row = escape ? 0 : 1;
            if (j == first_row || j == 8) continue;  // fixed rows
            if (!escape && j == 0) continue;         // never read
            const int cols = escape ? j + 1 : j;
            if (k >= cols) continue;
            out.push_back({t, i, j, k, index, escape ? j + 1 : j});
          }
        }
  }
  // Parameters first (a first try moved them far more than the rates), then
  // longer ladders first within each kind.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    const bool ra = tables[a.table].rate, rb = tables[b.table].rate;
    if (ra != rb) return rb;
    return a.ladder > b.ladder;
  });
  return out;
}

std::string entry_name(const Entry& e) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s[%d][%d][%d]", tables[e.table].name, e.i, e.j, e.k);
  return buf;
}

// A move changes one or more open entries together, by a step that the
// search shrinks: `scale` moves multiply every entry by (1 +- step), the
// others add +- step to each. Groups matter because the entries interact:
// hit_slope and hit_base scaled together scale an order's weight exactly,
// and neighbouring rows of one column hold similar quantities.
struct Move {
  std::string name;
  std::vector<int> index;  // into Values
  bool scale;
  bool rate;               // the entries are rates (else parameters)
};

int value_index(int table, int i, int j, int k) {
  const Table& tb = tables[table];
  return offset_of(table) + (i * tb.d1 + j) * tb.d2 + k;
}

std::vector<Move> all_moves(const std::vector<Entry>& open) {
  std::vector<bool> movable(size_t(offset_of(kTables)), false);
  for (const Entry& e : open) movable[size_t(e.index)] = true;
  std::vector<Move> groups, singles;
  auto add = [&](const std::string& name, std::vector<int> idx, bool scale, bool rate) {
    std::vector<int> kept;
    for (int x : idx)
      if (movable[size_t(x)]) kept.push_back(x);
    if (kept.size() >= 2) groups.push_back({name, kept, scale, rate});
  };
  char buf[96];
  // An order's weight, cell by cell and row by row.
  for (int g = 0; g < 2; ++g)
    for (int r = 2; r < 8; ++r) {
      std::vector<int> row;
      for (int c = 0; c < r; ++c) {
        std::snprintf(buf, sizeof buf, "weight[%d][%d][%d]*", g, r, c);
        const int slope = value_index(kHitSlope, g, r, c), base = value_index(kHitBase, g, r, c);
        add(buf, {slope, base}, true, false);
        row.push_back(slope);
        row.push_back(base);
      }
      std::snprintf(buf, sizeof buf, "weight[%d][%d][*]*", g, r);
      add(buf, row, true, false);
    }
  // Parameter columns across the open rows.
  for (int t = kFirstParam; t < kTables; ++t)
    for (int g = 0; g < 2; ++g)
      for (int c = 0; c < 8; ++c) {
        std::vector<int> col;
        for (int r = 0; r < 9; ++r) col.push_back(value_index(t, g, r, c));
        std::snprintf(buf, sizeof buf, "%s[%d][*][%d]", tables[t].name, g, c);
        add(buf, col, false, false);
      }
  // Rate columns across ladder lengths, and rate rows across orders.
  for (int t = 0; t < kFirstParam; ++t)
    for (int f = 0; f < 8; ++f)
      for (int o = 0; o < 8; ++o) {
        std::vector<int> col, row;
        for (int a = 0; a < 8; ++a) col.push_back(value_index(t, f, a, o));
        for (int k = 0; k < 8; ++k) row.push_back(value_index(t, f, o, k));
        std::snprintf(buf, sizeof buf, "%s[%d][*][%d]", tables[t].name, f, o);
        add(buf, col, false, true);
        std::snprintf(buf, sizeof buf, "%s[%d][%d][*]", tables[t].name, f, o);
        add(buf, row, false, true);
      }
  for (const Entry& e : open)
    singles.push_back({entry_name(e), {e.index}, false, tables[e.table].rate});
  groups.insert(groups.end(), singles.begin(), singles.end());
  return groups;
}

// ---- Exact sizes -------------------------------------------------------------

struct Counter {
  int64_t pos = 0, end = 0;
};

ssize_t count_write(void* c, const char*, size_t n) {
  auto* k = static_cast<Counter*>(c);
  k->pos += int64_t(n);
  k->end = std::max(k->end, k->pos);
  return ssize_t(n);
}

int count_seek(void* c, off64_t* off, int whence) {
  auto* k = static_cast<Counter*>(c);
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? k->pos : k->end;
  if (base + *off < 0) return -1;
  k->pos = base + *off;
  *off = k->pos;
  return 0;
}

// Size of `data` encoded with the current tables and the default settings;
// -1 when the run fails.
int64_t encoded_size(const std::vector<uint8_t>& data) {
  Counter counter;
  cookie_io_functions_t io{nullptr, count_write, count_seek, nullptr};
  FILE* out = fopencookie(&counter, "wb", io);
  static uint8_t empty = 0;
  FILE* in = data.empty() ? fmemopen(&empty, 1, "rb")
                          : fmemopen(const_cast<uint8_t*>(data.data()), data.size(), "rb");
  if (data.empty()) std::fgetc(in);
  FILE* console = std::fopen("/dev/null", "w");
  RunSettings options;
  options.show_messages = 0;
  RunStreams streams;
  streams.source = in;
  streams.output = out;
  streams.console = console;
  const int status = run_streams(options, streams);
  std::fclose(in);
  std::fclose(out);  // flushes into the counter
  std::fclose(console);
  return status == 0 ? counter.end : -1;
}

struct File {
  std::string name;
  std::vector<uint8_t> data;
};

std::vector<File> load_files(const std::vector<std::string>& paths, size_t limit) {
  std::vector<File> files;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", p.c_str());
      std::exit(2);
    }
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (limit && d.size() > limit) d.resize(limit);
    files.push_back({p, std::move(d)});
  }
  return files;
}

// A candidate: the current tables with some entries changed.
using Change = std::vector<std::pair<int, int>>;  // (index into Values, numerator)

int jobs = 10;

// sizes[c][f] for every candidate and file, the tables in `base` plus the
// candidate's changes. Children are started biggest file first.
std::vector<std::vector<int64_t>> evaluate(const Values& base, const std::vector<Change>& cands,
                                           const std::vector<File>& files) {
  write_tables(base);
  struct Task {
    int c, f;
  };
  std::vector<Task> tasks;
  std::vector<int> order(files.size());
  for (size_t f = 0; f < files.size(); ++f) order[f] = int(f);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return files[a].data.size() > files[b].data.size(); });
  for (int f : order)
    for (size_t c = 0; c < cands.size(); ++c) tasks.push_back({int(c), f});

  std::vector<std::vector<int64_t>> sizes(cands.size(), std::vector<int64_t>(files.size(), -1));
  struct Running {
    pid_t pid;
    int fd;
    Task task;
  };
  std::vector<Running> running;
  size_t next = 0;
  std::fflush(nullptr);
  while (next < tasks.size() || !running.empty()) {
    while (next < tasks.size() && int(running.size()) < jobs) {
      int fds[2];
      if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(2);
      }
      const Task t = tasks[next++];
      const pid_t pid = fork();
      if (pid < 0) {
        std::perror("fork");
        std::exit(2);
      }
      if (pid == 0) {
        close(fds[0]);
        for (auto [index, k] : cands[t.c]) set_entry(index, k);
        const int64_t s = encoded_size(files[t.f].data);
        const bool ok = write(fds[1], &s, sizeof s) == ssize_t(sizeof s);
        _exit(ok ? 0 : 1);
      }
      close(fds[1]);
      running.push_back({pid, fds[0], t});
    }
    int status = 0;
    const pid_t done = waitpid(-1, &status, 0);
    if (done < 0) {
      std::perror("waitpid");
      std::exit(2);
    }
    for (size_t r = 0; r < running.size(); ++r) {
      if (running[r].pid != done) continue;
      int64_t s = -1;
      if (read(running[r].fd, &s, sizeof s) != ssize_t(sizeof s)) s = -1;
      close(running[r].fd);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || s < 0) {
        std::fprintf(stderr, "evaluation of %s failed\n", files[running[r].task.f].name.c_str());
        std::exit(2);
      }
      sizes[running[r].task.c][running[r].task.f] = s;
      running.erase(running.begin() + long(r));
      break;
    }
  }
  return sizes;
}

int64_t total(const std::vector<int64_t>& v) {
  int64_t s = 0;
  for (int64_t x : v) s += x;
  return s;
}

// ---- State -------------------------------------------------------------------

struct State {
  Values values;
  std::vector<double> steps;  // per move; below its floor: settled
  size_t position = 0;     // next place in `order`
  int pass = 0;
  std::vector<int> order;      // this pass's sweep, indices of moves
  std::vector<int64_t> gains;  // bytes won by each move during this pass
  int64_t size = -1;       // training size with `values`
  std::vector<int64_t> file_sizes;
  std::vector<int64_t> start_sizes;  // with the starting tables
  std::string data;        // description of the training set
};

void save_state(const State& s, const std::string& path) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << "zem_tune 4\n";
    out.precision(17);
    out << "data " << s.data << "\n";
    out << "pass " << s.pass << " position " << s.position << " size " << s.size << "\n";
    out << "files";
    for (int64_t x : s.file_sizes) out << ' ' << x;
    out << "\nstart";
    for (int64_t x : s.start_sizes) out << ' ' << x;
    out << "\nvalues";
    for (int v : s.values) out << ' ' << v;
    out << "\nsteps";
    for (double v : s.steps) out << ' ' << v;
    out << "\norder";
    for (int v : s.order) out << ' ' << v;
    out << "\ngains";
    for (int64_t v : s.gains) out << ' ' << v;
    out << "\n";
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
      std::exit(2);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror("rename");
    std::exit(2);
  }
}

bool load_state(State& s, const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line, word;
  std::getline(in, line);
  if (line != "zem_tune 3" && line != "zem_tune 4") return false;
  std::getline(in, line);
  s.data = line.substr(std::min(line.size(), size_t(5)));
  in >> word >> s.pass >> word >> s.position >> word >> s.size;
  std::getline(in, line);
  std::getline(in, line);
  {
    std::istringstream ls(line);
    ls >> word;
    int64_t x;
    s.file_sizes.clear();
    while (ls >> x) s.file_sizes.push_back(x);
  }
  std::getline(in, line);
  {
    std::istringstream ls(line);
    ls >> word;
    int64_t x;
    s.start_sizes.clear();
    while (ls >> x) s.start_sizes.push_back(x);
  }
  std::getline(in, line);
  {
    std::istringstream ls(line);
    ls >> word;
    int x;
    s.values.clear();
    while (ls >> x) s.values.push_back(x);
  }
  std::getline(in, line);
  {
    std::istringstream ls(line);
    ls >> word;
    double x;
    s.steps.clear();
    while (ls >> x) s.steps.push_back(x);
  }
  std::getline(in, line);
  {
    std::istringstream ls(line);
    ls >> word;
    int x;
    s.order.clear();
    while (ls >> x) s.order.push_back(x);
  }
  std::getline(in, line);
  {
    std::istringstream ls(line);
    ls >> word;
    int64_t x;
    s.gains.clear();
    while (ls >> x) s.gains.push_back(x);
  }
  return bool(in) || in.eof();
}

// The fixed entries of `v` must equal those of the built-in tables.
void check_fixed(const Values& v, const Values& builtin, const std::vector<Entry>& open) {
  std::vector<bool> movable(v.size(), false);
  for (const Entry& e : open) movable[size_t(e.index)] = true;
  if (v.size() != builtin.size()) {
    std::fprintf(stderr, "state holds %zu entries, the tables %zu\n", v.size(), builtin.size());
    std::exit(2);
  }
  for (size_t i = 0; i < v.size(); ++i)
    if (!movable[i] && v[i] != builtin[i]) {
      std::fprintf(stderr, "state changes fixed entry %zu\n", i);
      std::exit(2);
    }
}

double floor_step(const Move& m) { return m.scale ? 1.0 / 128 : m.rate ? 2 : 16; }

double first_step(const Move& m, const Values& v) {
  if (m.scale) return 0.25;
  double mean = 0;
  for (int x : m.index) mean += v[size_t(x)];
  mean /= double(m.index.size());
  return m.rate ? std::max(48.0, std::floor(mean / 2)) : std::max(4096.0, std::floor(mean / 2));
}

// The move's entries one step up (dir +1) or down, on their grids and
// within their bounds.
Change apply_move(const Move& m, double step, int dir, const Values& v) {
  Change c;
  for (int x : m.index) {
    const int k = v[size_t(x)];
    const double raw = m.scale ? k * (1.0 + dir * step) : k + dir * std::floor(step);
    const int nk = std::clamp(int(std::lround(raw)), 0, tables[table_of(x)].max_k);
    if (nk != k) c.push_back({x, nk});
  }
  return c;
}

// ---- Commands ------------------------------------------------------------------

struct Args {
  std::string command, state, out, from;
  bool resume = false;
  size_t subset_kb = 0;
  double minutes = 1e9;
  int batch = 4;
  std::vector<std::string> files;
  std::vector<std::string> notes;
};

Args parse(int argc, char** argv) {
  Args a;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: zem_tune search --state FILE [--resume | --from STATE] [--subset KB]\n"
                 "                       [--jobs N] [--minutes M] [--batch E] FILE...\n"
                 "       zem_tune report [--state FILE] [--subset KB] [--jobs N] FILE...\n"
                 "       zem_tune emit --state FILE --out TUNED.txt [--note TEXT]...\n");
    std::exit(2);
  }
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string s = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", s.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (s == "--state") a.state = value();
    else if (s == "--out") a.out = value();
    else if (s == "--from") a.from = value();
    else if (s == "--note") a.notes.push_back(value());
    else if (s == "--resume") a.resume = true;
    else if (s == "--subset") a.subset_kb = size_t(std::stoul(value()));
    else if (s == "--jobs") jobs = std::max(1, std::stoi(value()));
    else if (s == "--minutes") a.minutes = std::stod(value());
    else if (s == "--batch") a.batch = std::max(1, std::stoi(value()));
    else a.files.push_back(s);
  }
  return a;
}

std::string describe(const Args& a) {
  std::string d = "subset_kb=" + std::to_string(a.subset_kb);
  for (const auto& f : a.files) d += " " + f;
  return d;
}

int search(const Args& a) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(a.minutes * 60.0);
  const std::vector<Entry> open = open_entries();
  const std::vector<Move> moves = all_moves(open);
  const Values builtin = read_tables();
  const std::vector<File> files = load_files(a.files, a.subset_kb * 1024);

  State s;
  if (a.resume && load_state(s, a.state)) {
    check_fixed(s.values, builtin, open);
    if (s.steps.size() != moves.size() || s.order.size() != moves.size() ||
        s.gains.size() != moves.size() || s.file_sizes.size() != files.size() ||
        s.data != describe(a)) {
      std::fprintf(stderr, "%s was made for another search\n", a.state.c_str());
      return 2;
    }
    std::fprintf(stderr, "resumed: pass %d, move %zu, size %lld\n", s.pass, s.position,
                 (long long)s.size);
  } else {
    s.values = builtin;
    s.data = describe(a);
    if (!a.from.empty()) {
      // Go on from another search's tables, on the same data, keeping its
      // starting sizes for the growth bound.
      State from;
      if (!load_state(from, a.from) || from.data != s.data) {
        std::fprintf(stderr, "%s is not a search of the same data\n", a.from.c_str());
        return 2;
      }
      check_fixed(from.values, builtin, open);
      s.values = from.values;
      s.start_sizes = from.start_sizes;
    }
    for (const Move& m : moves) s.steps.push_back(first_step(m, s.values));
    for (size_t m = 0; m < moves.size(); ++m) s.order.push_back(int(m));
    s.gains.assign(moves.size(), 0);
    s.file_sizes = evaluate(s.values, {Change{}}, files)[0];
    if (s.start_sizes.empty()) s.start_sizes = s.file_sizes;
    s.size = total(s.file_sizes);
    save_state(s, a.state);
    std::fprintf(stderr, "start: %zu moves over %zu open entries, %zu files, size %lld\n",
                 moves.size(), open.size(), files.size(), (long long)s.size);
  }
  const int64_t first_size = s.size;

  while (Clock::now() < deadline) {
    // The next moves of the sweep that still have a step.
    std::vector<size_t> picked;
    size_t looked = 0;
    while (picked.size() < size_t(a.batch) && looked < moves.size()) {
      if (s.position >= moves.size()) {
        // The next pass tries first the moves that won most in this one.
        s.position = 0;
        ++s.pass;
        std::stable_sort(s.order.begin(), s.order.end(),
                         [&](int x, int y) { return s.gains[size_t(x)] > s.gains[size_t(y)]; });
        s.gains.assign(moves.size(), 0);
      }
      const size_t m = size_t(s.order[s.position++]);
      ++looked;
      if (s.steps[m] >= floor_step(moves[m])) picked.push_back(m);
    }
    if (picked.empty()) {
      std::fprintf(stderr, "every step is below its floor: done\n");
      break;
    }
    std::vector<Change> cands;
    std::vector<size_t> owner;
    for (size_t m : picked)
      for (int dir : {+1, -1}) {
        Change c = apply_move(moves[m], s.steps[m], dir, s.values);
        if (c.empty()) continue;
        cands.push_back(std::move(c));
        owner.push_back(m);
      }
    const auto sizes = evaluate(s.values, cands, files);
    // Best improvement per move.
    std::map<size_t, size_t> best;  // move -> candidate
    auto within_bound = [&](const std::vector<int64_t>& v) {
      for (size_t f = 0; f < v.size(); ++f)
        if (v[f] * 1000 > s.start_sizes[f] * 1005) return false;
      return true;
    };
    for (size_t c = 0; c < cands.size(); ++c) {
      if (total(sizes[c]) >= s.size || !within_bound(sizes[c])) continue;
      auto it = best.find(owner[c]);
      if (it == best.end() || total(sizes[c]) < total(sizes[it->second])) best[owner[c]] = c;
    }
    for (size_t m : picked)
      if (!best.count(m)) s.steps[m] /= 2;
    if (!best.empty()) {
      size_t top = best.begin()->second;
      for (auto [m, c] : best)
        if (total(sizes[c]) < total(sizes[top])) top = c;
      std::vector<size_t> winners{owner[top]};
      Change accepted = cands[top];
      std::vector<int64_t> accepted_sizes = sizes[top];
      if (best.size() > 1) {
        // Moves of one batch may share entries; the later one wins there.
        std::map<int, int> merged;
        for (auto [m, c] : best)
          for (auto [index, k] : cands[c]) merged[index] = k;
        const Change all(merged.begin(), merged.end());
        const auto joint = evaluate(s.values, {all}, files)[0];
        if (total(joint) < total(accepted_sizes) && within_bound(joint)) {
          accepted = all;
          accepted_sizes = joint;
          winners.clear();
          for (auto [m, c] : best) winners.push_back(m);
        }
      }
      const int64_t gain = s.size - total(accepted_sizes);
      for (size_t m : winners) {
        s.gains[m] += gain;
        std::fprintf(stderr, "pass %d  %-30s step %9.4g  size %lld  gain %lld\n", s.pass,
                     moves[m].name.c_str(), s.steps[m], (long long)total(accepted_sizes),
                     (long long)gain);
      }
      for (auto [index, k] : accepted) s.values[size_t(index)] = k;
      s.file_sizes = accepted_sizes;
      s.size = total(accepted_sizes);
    }
    save_state(s, a.state);
    const double minutes =
        std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
    std::fprintf(stderr, "[%.1f min] pass %d move %zu/%zu  size %lld  total gain %lld (%.3f%%)\n",
                 minutes, s.pass, s.position, moves.size(), (long long)s.size,
                 (long long)(first_size - s.size),
                 100.0 * double(first_size - s.size) / double(first_size));
  }
  return 0;
}

int report(const Args& a) {
  Values v = read_tables();
  if (!a.state.empty()) {
    State s;
    if (!load_state(s, a.state)) {
      std::fprintf(stderr, "cannot read %s\n", a.state.c_str());
      return 2;
    }
    check_fixed(s.values, v, open_entries());
    v = s.values;
  }
  const std::vector<File> files = load_files(a.files, a.subset_kb * 1024);
  const auto sizes = evaluate(v, {Change{}}, files)[0];
  int64_t in = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    std::printf("%-50s %10zu %10lld\n", files[f].name.c_str(), files[f].data.size(),
                (long long)sizes[f]);
    in += int64_t(files[f].data.size());
  }
  std::printf("%-50s %10lld %10lld\n", "total", (long long)in, (long long)total(sizes));
  return 0;
}

int emit(const Args& a) {
  State s;
  const Values builtin = read_tables();
  const std::vector<Entry> open = open_entries();
  if (!load_state(s, a.state)) {
    std::fprintf(stderr, "cannot read %s\n", a.state.c_str());
    return 2;
  }
  check_fixed(s.values, builtin, open);
  std::FILE* out = std::fopen(a.out.c_str(), "w");
  if (!out) {
    std::perror(a.out.c_str());
    return 2;
  }
  std::fprintf(out, "# Open table entries found by zem_tune: table i j k numerator\n");
  for (const auto& n : a.notes) std::fprintf(out, "# %s\n", n.c_str());
  std::fprintf(out, "# data: %s\n", s.data.c_str());
  std::fprintf(out, "# training size %lld after pass %d\n", (long long)s.size, s.pass);
  std::vector<Entry> sorted = open;
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry& x, const Entry& y) { return x.index < y.index; });
  for (const Entry& e : sorted)
    std::fprintf(out, "%s %d %d %d %d\n", tables[e.table].name, e.i, e.j, e.k,
                 s.values[size_t(e.index)]);
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  if (const char* m = zem_startup()) {
    std::fputs(m, stderr);
    return 2;
  }
  if (a.command == "search" && !a.state.empty() && !a.files.empty()) return search(a);
  if (a.command == "report" && !a.files.empty()) return report(a);
  if (a.command == "emit" && !a.state.empty() && !a.out.empty()) return emit(a);
  std::fprintf(stderr, "bad command line; run zem_tune without arguments for its usage\n");
  return 2;
}
