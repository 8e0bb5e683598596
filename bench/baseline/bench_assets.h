#pragma once

#include <cstddef>

// The start page's files as the baseline serves them, generated from dist/.
struct BenchAsset {
  const char* path;  // below dist/, with a leading '/'
  const char* content_type;
  const unsigned char* data;
  std::size_t size;
};

extern const BenchAsset kBenchAssets[];
extern const std::size_t kBenchAssetCount;
