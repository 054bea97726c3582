#include "relay_engine/meter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "common/async/park.hpp"
#include "common/clock.hpp"
#include "os/process.hpp"
#include "relay_engine/flv.hpp"
#include "relay_engine/pipeline.hpp"

namespace velvane::relay {

namespace {

using Pipe = os::ChildProcess::Pipe;

// The most read from FFmpeg's output at once; a whole number of blocks, so a full buffer
// always leaves room.
constexpr std::size_t kPcmReadBytes = 3 * kPcmBlockBytes;

// Sound reaches the decoder about 100 ms at a time, in one write: the level is one per
// 100 ms block anyway, and a write per frame (some 47 a second) woke FFmpeg, and us for
// its output, as often. A batch is written once its frames span this much of the
// stream's time. The tags are copied into one buffer (a few kB), so the write is a
// single-buffer operation, the kind Asio recycles.
constexpr std::uint32_t kBatchSpanMs = 80;

// Writes the whole batch and empties it, keeping its room.
Task<Result<void>> write_batch(Pipe& in, std::vector<std::byte>& batch) {
  auto [ec, n] = co_await asio::async_write(in, asio::buffer(batch), use_tuple);
  if (ec) co_return fail(Code::pipe);
  batch.clear();
  co_return Result<void>{};
}

Task<Result<void>> feed_decoder(os::ChildProcess& child, MeterReceiver& input, bool& input_done) {
  // The file header leaves with the first batch.
  std::vector<std::byte> batch(flv::kAudioFileHeader.begin(), flv::kAudioFileHeader.end());
  std::optional<std::uint32_t> first;  // the timestamp of the batch's first tag
  for (;;) {
    auto frame = co_await input.recv();
    if (!frame) break;
    // Always an audio tag, with the timestamp the destination got: FFmpeg only decodes.
    if (!flv::append_tag(batch, Kind::audio, frame->timestamp, frame->bytes())) co_return fail(Code::pipe);
    const std::uint32_t last = frame->timestamp;
    if (!first) first = last;
    // A timestamp going back starts a new timeline: write what came before it too.
    if (last >= *first && last - *first < kBatchSpanMs) continue;
    if (auto w = co_await write_batch(child.in(), batch); !w) co_return w;
    first.reset();
  }
  if (!batch.empty()) {
    if (auto w = co_await write_batch(child.in(), batch); !w) co_return w;
  }
  // End of input: FFmpeg drains, exits and closes its output, which ends the reader.
  input_done = true;
  child.close_in();
  // A finished activity must not end the `||` it is part of.
  co_await async::park();
  co_return Result<void>{};
}

Task<Result<void>> measure(Pipe& out, LevelPair& level, const bool& input_done) {
  // One read of whatever FFmpeg has written per wake-up (it writes a few kB at a time),
  // blocks cut from the buffer; every block replaces the last level, no smoothing.
  std::vector<std::byte> buffer(kPcmReadBytes);
  std::size_t filled = 0;
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(
        asio::buffer(buffer.data() + filled, buffer.size() - filled), use_tuple);
    if (ec) {
      if (input_done) co_return Result<void>{};
      co_return fail(Code::eof);
    }
    filled += n;
    std::size_t at = 0;
    for (; filled - at >= kPcmBlockBytes; at += kPcmBlockBytes) {
      level.store(Level{clock_ms(), peak_db(std::span(buffer).subspan(at, kPcmBlockBytes))});
    }
    std::memmove(buffer.data(), buffer.data() + at, filled - at);
    filled -= at;
  }
}

}  // namespace

std::vector<std::string> meter_arguments(bool one_channel) {
  std::vector<std::string> args{"-nostdin", "-loglevel", "error", "-probesize", "1024", "-analyzeduration",
                                "100000",   "-f",        "flv",   "-i",         "pipe:0", "-map", "0:a:0"};
  // "-ac 2" alone would spread one channel over two at -3 dB each; copied into both
  // instead, the block's peak is the channel's own.
  if (one_channel) args.insert(args.end(), {"-af", "pan=stereo|c0=c0|c1=c0"});
  args.insert(args.end(), {"-ac", "2", "-ar", "48000", "-f", "s16le", "pipe:1"});
  return args;
}

float peak_db(std::span<const std::byte> block) noexcept {
  // The lowest and highest sample in sixteen lanes: a loop the compiler turns into vector
  // min/max (four times the speed of one sample at a time), as it runs over every sample
  // of every leg. |lowest| is taken in a wider type: |−32768| is 32768.
  constexpr std::size_t kLanes = 16;
  std::array<std::int16_t, kLanes> low{};
  std::array<std::int16_t, kLanes> high{};
  const auto take = [&](std::size_t lane, std::int16_t sample) {
    if constexpr (std::endian::native == std::endian::big) sample = std::byteswap(sample);
    low[lane] = std::min(low[lane], sample);
    high[lane] = std::max(high[lane], sample);
  };
  const std::size_t samples = block.size() / 2;
  std::size_t i = 0;
  for (; i + kLanes <= samples; i += kLanes) {
    std::array<std::int16_t, kLanes> chunk;
    std::memcpy(chunk.data(), block.data() + 2 * i, sizeof chunk);
    for (std::size_t lane = 0; lane < kLanes; ++lane) take(lane, chunk[lane]);
  }
  for (; i < samples; ++i) {
    std::int16_t sample;
    std::memcpy(&sample, block.data() + 2 * i, sizeof sample);
    take(0, sample);
  }
  std::int32_t peak = 0;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    peak = std::max({peak, -std::int32_t{low[lane]}, std::int32_t{high[lane]}});
  }
  const float db = 20.0f * std::log10(static_cast<float>(peak) / 32768.0f);
  // Silence gives −infinity, which the floor takes too.
  return db < kSilenceDb ? kSilenceDb : db;
}

Task<Result<void>> decode_audio(MeterReceiver input, std::shared_ptr<LevelPair> level,
                                std::filesystem::path ffmpeg, bool one_channel) {
  if (ffmpeg.empty()) {
    auto found = default_ffmpeg();
    if (!found) co_return fail(Code::pipe);
    ffmpeg = std::move(*found);
  }
  auto child = os::ChildProcess::spawn(
      co_await asio::this_coro::executor, ffmpeg, meter_arguments(one_channel),
      {.in = os::Stdio::pipe, .out = os::Stdio::pipe, .err = os::Stdio::null});
  if (!child) co_return fail(Code::pipe);

  // Both run until the reader sees FFmpeg's output end, or either fails.
  using namespace asio::experimental::awaitable_operators;
  bool input_done = false;
  auto ended = co_await (feed_decoder(*child, input, input_done) ||
                         measure(child->out(), *level, input_done));
  co_return std::visit([](Result<void>& r) { return std::move(r); }, ended);
}

}  // namespace velvane::relay
