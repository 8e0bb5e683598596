#pragma once

#include <barrier>
#include <functional>
#include <thread>
#include <vector>

namespace zb {

// Runs `body(i)` for i in [0, count) on `count` threads that start together,
// and joins them.
inline void together(int count, const std::function<void(int)>& body) {
  std::barrier start(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  for (auto& t : threads) t.join();
}

}  // namespace zb
