#include "main/runtime.hpp"

#include <algorithm>

namespace velvane {

Runtime::Runtime(unsigned threads) {
  threads = std::max(threads, 1u);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  threads_.emplace_back([this] { media_.run(); });
}

Runtime::~Runtime() {
  io_work_.reset();
  media_work_.reset();
  io_.stop();
  media_.stop();
  for (auto& t : threads_) t.join();
}

unsigned Runtime::default_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

}  // namespace velvane
