// The fixed rows of the order-weight tables: the row read with the root alone
// and row 8, for both node kinds. A tuning run may move every other entry
// that is read, never these.
#include <gtest/gtest.h>

#include "predictor/predictor.h"

namespace zem {
namespace {

TEST(ParamTables, TuningLeavesTheFixedRowsAlone) {
  struct Rows {
    const char* name;
    float (*table)[9][8];
    int first_row;  // the row read with only the root active
    int single[2];  // [g]: its column 0
    int row8[2][8];
  };
  const Rows rows[] = {
      {"best_prior", best_prior, 1, {2934, 2070},
       {{0, 0, 0, 21758, 11526, 41504, 40388, 16386},
        {32768, 32768, 32768, 10496, 2320, 30976, 32338, 19654}}},
      {"hit_total_prior", hit_total_prior, 1, {0, 0},
       {{0, 0, 0, 3276, 10752, 9830, 25216, 20484},
        {0, 0, 0, 16078, 42594, 0, 1152, 16648}}},
      {"hit_slope", hit_slope, 1, {0, 14890},
       {{13760, 25514, 36780, 41024, 52428, 52428, 42208, 61702},
        {7472, 8956, 36596, 61440, 64128, 65180, 56178, 63232}}},
      {"hit_base", hit_base, 1, {16512, 802},
       {{50708, 57368, 38912, 22578, 4378, 2048, 30224, 9472},
        {42336, 27578, 15728, 8192, 56972, 7864, 7864, 4392}}},
      {"escape_share", escape_share, 0, {32768, 43286},
       {{38928, 8192, 6300, 5462, 2236, 1392, 1286, 3934},
        {18724, 8192, 5462, 5828, 3250, 1366, 1366, 1784}}},
  };
  for (const auto& r : rows)
    for (int g = 0; g < 2; ++g) {
      EXPECT_EQ(r.table[g][r.first_row][0], float(r.single[g]) / 65536.0f) << r.name << g;
      for (int c = 0; c < 8; ++c)
        EXPECT_EQ(r.table[g][8][c], float(r.row8[g][c]) / 65536.0f) << r.name << g << c;
    }
}

}  // namespace
}  // namespace zem
