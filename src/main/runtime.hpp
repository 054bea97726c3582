#pragma once
/// The program's threads: the runtime (commands, the bridge, OBS control, sign-in) on a
/// few threads, and the media context on one thread of its own, where the ingest sessions
/// and every leg of theirs run. A frame's whole trip — the ingest's read, the fan-out,
/// each leg's pipe and TLS socket — then stays on one thread: handing each message between
/// threads cost more than the work itself (wake-ups, strand hand-offs, locks).

#include <memory>
#include <thread>
#include <vector>

#include "common/async/asio.hpp"

namespace velvane {

class Runtime {
 public:
  /// `threads` for the runtime (at least one); the media context always has one.
  explicit Runtime(unsigned threads);
  /// Stops both contexts and joins their threads; handlers not yet run are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }
  [[nodiscard]] asio::any_io_executor media() { return media_.get_executor(); }

  /// The program's choice: the machine's cores, clamped to 2..4.
  [[nodiscard]] static unsigned default_threads();

 private:
  asio::io_context io_;
  // A concurrency hint of one: the scheduler never wakes another thread for this context.
  asio::io_context media_{1};
  asio::executor_work_guard<asio::io_context::executor_type> io_work_ = asio::make_work_guard(io_);
  asio::executor_work_guard<asio::io_context::executor_type> media_work_ = asio::make_work_guard(media_);
  std::vector<std::thread> threads_;
};

}  // namespace velvane
