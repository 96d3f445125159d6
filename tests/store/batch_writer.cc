// Test helper: writes route-bandwidth batches into the store in a data
// directory until killed. Every batch adds 1 to each of kRows rows, so after
// any crash all rows must hold the same count. Prints the number of each
// committed batch on its own line.
//   store_batch_writer <data dir> <hex aes key>
#include <cstdio>
#include <string>

#include "common/text.h"
#include "config/config.h"
#include "store/store.h"

constexpr int kRows = 2000;
constexpr int kMaxBatches = 100000;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  config::Config cfg;
  cfg.DataDir = argv[1];
  cfg.DBPath = cfg.DataDir + "/quenlar.db";
  auto key = common::HexDecode(argv[2]);
  if (!key) return 2;
  cfg.AESKey = *key;
  store::OpenOptions opts;
  opts.bcrypt_cost = 4;
  auto st = store::Store::Open(cfg, opts);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  std::vector<model::RouteBandwidthSample> batch;
  for (int j = 0; j < kRows; ++j) {
    batch.push_back({int64_t{j} * 60000, j % 2 ? "direct" : "upstream", 1, 1});
  }
  for (int k = 1; k <= kMaxBatches; ++k) {
    if (auto r = (*st)->InsertRouteBandwidth(batch); !r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      return 1;
    }
    std::printf("%d\n", k);
    std::fflush(stdout);
  }
  (*st)->Close();
  return 0;
}
