#include "relay_engine/pipeline.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <variant>

#include "os/exe_dir.hpp"
#include "os/process.hpp"
#include "relay_engine/flv.hpp"
#include "relay_engine/modes.hpp"

namespace velvane::relay {

namespace {

using Pipe = os::ChildProcess::Pipe;

// FFmpeg's standard error carries -progress blocks and, at -loglevel error, its messages;
// a longer line than this is no progress line and is skipped whole.
constexpr std::size_t kMaxLine = 16 * 1024;

// One frame to FFmpeg's input, its time rebased by the gate. `in` and `gate` belong to the
// caller, which awaits this at once.
Task<Result<void>> feed(Pipe& in, StartGate& gate, Frame frame) {
  // Only media reaches FFmpeg.
  if (frame.kind != Kind::audio && frame.kind != Kind::video) co_return Result<void>{};
  auto t = gate.admit(frame);
  if (!t) co_return Result<void>{};
  co_return co_await flv::write_tag(in, frame.kind, *t, frame.bytes());
}

Task<Code> write_input(Pipe& in, FrameSubscription& subscription, HeaderCopy headers) {
  {
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(flv::kAvFileHeader), use_tuple);
    if (ec) co_return Code::pipe;
  }
  StartGate gate;
  // The cached headers first (audio, then video), so FFmpeg can decode from the start.
  for (auto* header : {&headers.audio, &headers.video}) {
    if (!*header) continue;
    if (!co_await feed(in, gate, **header)) co_return Code::pipe;
  }
  for (;;) {
    auto frame = co_await subscription.recv();
    // Falling behind the fan-out ends the pipeline: a new one restarts at a key frame.
    if (!frame) co_return Code::pipe;
    if (!co_await feed(in, gate, std::move(*frame))) co_return Code::pipe;
  }
}

Task<Code> read_output(Pipe& out, FrameSender& output) {
  // One scatter read per wake-up; FFmpeg's file header and PreviousTagSize0 are skipped.
  flv::TagReader reader;
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(reader.space(), use_tuple);
    if (ec) co_return Code::eof;
    reader.commit(n);
    while (auto frame = reader.next()) {
      // Waiting here stalls FFmpeg's output through the pipe: back-pressure, never a drop.
      // A named value, not a temporary inside the co_await: g++ 12 may destroy such a
      // temporary twice.
      PipelineOutput item(std::move(*frame));
      if (!co_await output.send(std::move(item))) co_return Code::pipe;
    }
  }
}

Task<Code> read_progress(Pipe& err, FrameSender& output) {
  std::string buffer;
  bool skipping = false;  // inside a line longer than kMaxLine
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(err, asio::dynamic_buffer(buffer, kMaxLine), '\n',
                                                   use_tuple);
    if (ec == asio::error::not_found) {
      buffer.clear();
      skipping = true;
      continue;
    }
    if (ec) co_return Code::eof;
    std::string_view line(buffer.data(), n - 1);
    if (!skipping) {
      if (auto dropped = parse_drop_frames(line)) {
        if (!co_await output.send(PipelineOutput(Dropped{*dropped}))) co_return Code::pipe;
      }
    }
    skipping = false;
    buffer.erase(0, n);
  }
}

Task<Code> watch_child(os::ChildProcess& child) {
  co_await child.wait_exit();
  co_return Code::exit;
}

}  // namespace

Result<std::filesystem::path> default_ffmpeg() {
  auto dir = os::executable_dir();
  if (!dir) return fail(dir.error());
#if defined(_WIN32)
  return *dir / "ffmpeg.exe";
#else
  return *dir / "ffmpeg";
#endif
}

Result<std::vector<std::string>> ffmpeg_arguments(std::uint8_t mode) {
  const auto form = decode_mode(mode);
  if (!form) return fail(Code::input);
  std::vector<std::string> args{"-nostdin", "-progress", "pipe:2", "-loglevel", "error",
                                "-analyzeduration", "500000", "-f", "flv", "-i", "pipe:0",
                                "-map", "0:v:0", "-map", "0:a:0?"};
  auto add = [&](std::initializer_list<const char*> items) {
    for (const char* item : items) args.emplace_back(item);
  };
  // Sound made anew follows its sample count, not the source's times, which may overlap or
  // skip (a looped file): two frames on one time would reach the destination as such. A
  // gap or an overlap over 10 ms is filled with silence or cut.
  auto remix = [&](std::string_view chain) {
    args.emplace_back("-af");
    args.emplace_back("aresample=async=1:min_hard_comp=0.01," + std::string(chain));
    add({"-c:a", "aac", "-b:a", "128k"});
  };
  switch (form->audio) {
    case AudioChoice::unchanged:
      add({"-c:a", "copy"});
      break;
    case AudioChoice::mono_mix:
      remix("aformat=channel_layouts=mono");
      break;
    case AudioChoice::left:
      remix("aformat=channel_layouts=stereo,pan=mono|c0=c0");
      break;
    case AudioChoice::right:
      remix("aformat=channel_layouts=stereo,pan=mono|c0=c1");
      break;
    case AudioChoice::none:
      add({"-an"});
      break;
  }
  if (form->vertical) {
    add({"-vf", "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,setsar=1",
         "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", "4500k", "-g",
         "60"});
  } else {
    add({"-c:v", "copy"});
  }
  add({"-flush_packets", "1", "-f", "flv", "pipe:1"});
  return args;
}

std::optional<std::uint32_t> StartGate::admit(const Frame& frame) noexcept {
  if (!started()) {
    if (frame.is_avc_keyframe()) {
      base_ = frame.timestamp;
      last_[1] = 0;
      return 0;
    }
    if (frame.is_sequence_header()) return 0;
    return std::nullopt;
  }
  const bool header = frame.is_sequence_header();
  if (frame.timestamp < base_ && !header) return std::nullopt;
  std::uint32_t t = frame.timestamp < base_ ? 0 : frame.timestamp - base_;
  // A sequence header shares the time of the frame after it and is no frame of its own.
  if (header) return t;
  auto& last = last_[frame.kind == Kind::audio ? 0 : 1];
  if (last && t <= *last && *last < 0xFFFFFFFF) t = *last + 1;
  last = t;
  return t;
}

std::optional<std::uint32_t> parse_drop_frames(std::string_view line) noexcept {
  constexpr std::string_view kKey = "drop_frames=";
  if (line.size() < kKey.size() || !line.starts_with(kKey)) return std::nullopt;
  std::string_view rest = line.substr(kKey.size());
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = rest.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  rest = rest.substr(first, rest.find_last_not_of(kSpace) - first + 1);
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Task<Code> process(std::uint8_t mode, FrameSubscription subscription, HeaderCopy headers,
                   FrameSender output, std::filesystem::path ffmpeg) {
  auto args = ffmpeg_arguments(mode);
  if (!args) co_return args.error();
  if (ffmpeg.empty()) {
    auto found = default_ffmpeg();
    if (!found) co_return Code::pipe;
    ffmpeg = std::move(*found);
  }
  auto child = os::ChildProcess::spawn(co_await asio::this_coro::executor, ffmpeg, *args);
  if (!child) co_return Code::pipe;

  // The first activity to end ends them all; `child` then kills and reaps FFmpeg as this
  // frame unwinds, and the subscription and our handle on `output` go with it.
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (write_input(child->in(), subscription, std::move(headers)) ||
                         read_output(child->out(), output) || read_progress(child->err(), output) ||
                         watch_child(*child));
  co_return std::visit([](Code code) { return code; }, ended);
}

}  // namespace velvane::relay
