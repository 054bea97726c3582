#include "relay_engine/hold.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <numeric>
#include <string_view>

#include "os/process.hpp"
#include "relay_engine/flv.hpp"
#include "relay_engine/pipeline.hpp"

namespace velvane::relay {

namespace {

// Exp-Golomb reader over an SPS with its emulation-prevention bytes removed. Reading past
// the end sets `bad` and yields zeros, so a cut SPS fails once at the end, not at each read.
class Bits {
 public:
  explicit Bits(std::vector<std::uint8_t> rbsp) : data_(std::move(rbsp)) {}
  std::uint32_t bit() {
    if (pos_ >= data_.size() * 8) {
      bad = true;
      return 0;
    }
    std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }
  std::uint32_t bits(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  std::uint32_t ue() {
    unsigned zeros = 0;
    while (bit() == 0) {
      if (bad || ++zeros > 31) {
        bad = true;
        return 0;
      }
    }
    return zeros == 0 ? 0 : ((1u << zeros) - 1 + bits(zeros));
  }
  std::int32_t se() {
    auto k = ue();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  bool bad = false;

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

void skip_scaling_list(Bits& b, int size) {
  std::int32_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) next = (last + b.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

std::optional<VideoShape> parse_sps(std::span<const std::byte> nal) {
  if (nal.size() < 4 || (std::to_integer<unsigned>(nal[0]) & 0x1F) != 7) return std::nullopt;
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(nal.size());
  unsigned zeros = 0;
  for (std::size_t i = 1; i < nal.size(); ++i) {
    auto v = std::to_integer<std::uint8_t>(nal[i]);
    if (zeros >= 2 && v == 3) {
      zeros = 0;
      continue;
    }
    zeros = v == 0 ? zeros + 1 : 0;
    rbsp.push_back(v);
  }
  Bits b(std::move(rbsp));
  const auto profile = b.bits(8);
  b.bits(16);  // constraint flags, level
  b.ue();      // seq_parameter_set_id
  std::uint32_t chroma = 1;
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
      profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
      profile == 139 || profile == 134 || profile == 135) {
    chroma = b.ue();
    if (chroma == 3) b.bit();  // separate colour planes
    b.ue();
    b.ue();     // bit depths
    b.bit();    // qpprime_y_zero_transform_bypass
    if (b.bit()) {
      for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
        if (b.bit()) skip_scaling_list(b, i < 6 ? 16 : 64);
      }
    }
  }
  b.ue();  // log2_max_frame_num
  const auto poc_type = b.ue();
  if (poc_type == 0) {
    b.ue();
  } else if (poc_type == 1) {
    b.bit();
    b.se();
    b.se();
    const auto cycle = b.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle; ++i) b.se();
  }
  b.ue();   // max_num_ref_frames
  b.bit();  // gaps_in_frame_num_allowed
  const auto width_mbs = b.ue() + 1;
  const auto height_units = b.ue() + 1;
  const auto frame_mbs_only = b.bit();
  if (!frame_mbs_only) b.bit();
  b.bit();  // direct_8x8_inference
  std::uint32_t crop[4] = {0, 0, 0, 0};
  if (b.bit()) {
    for (auto& c : crop) c = b.ue();
  }
  const std::uint32_t sub_w = chroma == 1 || chroma == 2 ? 2 : 1;
  const std::uint32_t sub_h = chroma == 1 ? 2 : 1;
  const std::uint32_t unit_x = chroma == 0 ? 1 : sub_w;
  const std::uint32_t unit_y = (chroma == 0 ? 1 : sub_h) * (2 - frame_mbs_only);
  VideoShape shape;
  const std::int64_t w = std::int64_t{width_mbs} * 16 - std::int64_t{unit_x} * (crop[0] + crop[1]);
  const std::int64_t h =
      std::int64_t{height_units} * 16 * (2 - frame_mbs_only) - std::int64_t{unit_y} * (crop[2] + crop[3]);
  if (b.bad || w <= 0 || h <= 0 || w > 8192 || h > 8192) return std::nullopt;
  shape.width = static_cast<std::uint32_t>(w);
  shape.height = static_cast<std::uint32_t>(h);
  // The frame rate, when the VUI carries timing information.
  if (b.bit()) {
    if (b.bit()) {
      if (b.bits(8) == 255) b.bits(32);  // extended sample aspect ratio
    }
    if (b.bit()) b.bit();  // overscan
    if (b.bit()) {
      b.bits(4);
      if (b.bit()) b.bits(24);  // colour description
    }
    if (b.bit()) {
      b.ue();
      b.ue();  // chroma sample location
    }
    if (b.bit()) {
      const auto units = b.bits(32);
      const auto scale = b.bits(32);
      if (!b.bad && units != 0 && scale != 0) {
        std::uint64_t num = scale, den = std::uint64_t{units} * 2;
        const auto g = std::gcd(num, den);
        num /= g;
        den /= g;
        const double fps = static_cast<double>(num) / static_cast<double>(den);
        if (fps >= 1 && fps <= 240 && num <= 0xFFFFFFFF && den <= 0xFFFFFFFF) {
          shape.fps = std::pair{static_cast<std::uint32_t>(num), static_cast<std::uint32_t>(den)};
        }
      }
    }
  }
  return shape;
}

// 5 × 8 glyphs (the last row is the descender) for the letters the picture needs.
struct Glyph {
  char c;
  std::array<std::string_view, 8> rows;
};
constexpr Glyph kGlyphs[] = {
    {'V', {"10001", "10001", "10001", "10001", "10001", "01010", "00100", "00000"}},
    {'E', {"11111", "10000", "10000", "11110", "10000", "10000", "11111", "00000"}},
    {'L', {"10000", "10000", "10000", "10000", "10000", "10000", "11111", "00000"}},
    {'A', {"01110", "10001", "10001", "11111", "10001", "10001", "10001", "00000"}},
    {'N', {"10001", "11001", "10101", "10011", "10001", "10001", "10001", "00000"}},
    {'o', {"00000", "00000", "01110", "10001", "10001", "10001", "01110", "00000"}},
    {'l', {"01100", "00100", "00100", "00100", "00100", "00100", "01110", "00000"}},
    {'v', {"00000", "00000", "10001", "10001", "10001", "01010", "00100", "00000"}},
    {'e', {"00000", "00000", "01110", "10001", "11111", "10000", "01110", "00000"}},
    {'m', {"00000", "00000", "11010", "10101", "10101", "10101", "10101", "00000"}},
    {'s', {"00000", "00000", "01111", "10000", "01110", "00001", "11110", "00000"}},
    {'n', {"00000", "00000", "10110", "11001", "10001", "10001", "10001", "00000"}},
    {'g', {"00000", "00000", "01111", "10001", "10001", "01111", "00001", "01110"}},
    {'u', {"00000", "00000", "10001", "10001", "10001", "10011", "01101", "00000"}},
    {'i', {"00100", "00000", "01100", "00100", "00100", "00100", "01110", "00000"}},
    {'d', {"00001", "00001", "01101", "10011", "10001", "10001", "01111", "00000"}},
    {'a', {"00000", "00000", "01110", "00001", "01111", "10001", "01111", "00000"}},
};

struct Yuv {
  std::uint8_t y, u, v;
};
constexpr Yuv kBackground{22, 132, 126};
constexpr Yuv kMark{119, 195, 130};  // the product's violet
constexpr Yuv kText{235, 128, 128};
constexpr Yuv kDim{150, 134, 124};

class Canvas {
 public:
  Canvas(std::uint32_t w, std::uint32_t h)
      : w_(w), h_(h), cw_((w + 1) / 2), ch_((h + 1) / 2),
        data_(std::size_t{w} * h + 2 * std::size_t{cw_} * ch_) {
    fill(0, 0, w_, h_, kBackground);
  }
  void fill(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, Yuv c) {
    const auto x0 = std::clamp<std::int64_t>(x, 0, w_), x1 = std::clamp<std::int64_t>(x + w, 0, w_);
    const auto y0 = std::clamp<std::int64_t>(y, 0, h_), y1 = std::clamp<std::int64_t>(y + h, 0, h_);
    for (auto r = y0; r < y1; ++r) {
      std::fill(data_.begin() + r * w_ + x0, data_.begin() + r * w_ + x1, std::byte{c.y});
    }
    auto* u = data_.data() + std::size_t{w_} * h_;
    auto* v = u + std::size_t{cw_} * ch_;
    for (auto r = y0 / 2; r < (y1 + 1) / 2; ++r) {
      for (auto col = x0 / 2; col < (x1 + 1) / 2; ++col) {
        u[r * cw_ + col] = std::byte{c.u};
        v[r * cw_ + col] = std::byte{c.v};
      }
    }
  }
  // `text` centred on `cy`, each glyph pixel `px` wide.
  void text(std::string_view text, std::int64_t cy, std::int64_t px, Yuv c) {
    const std::int64_t width = static_cast<std::int64_t>(text.size()) * 6 * px - px;
    std::int64_t x = (static_cast<std::int64_t>(w_) - width) / 2;
    const std::int64_t y = cy - 4 * px;
    for (char ch : text) {
      for (const auto& g : kGlyphs) {
        if (g.c != ch) continue;
        for (std::int64_t r = 0; r < 8; ++r) {
          for (std::int64_t k = 0; k < 5; ++k) {
            if (g.rows[r][k] == '1') fill(x + k * px, y + r * px, px, px, c);
          }
        }
      }
      x += 6 * px;
    }
  }
  // The mark: a broad "V" of two strokes meeting at the bottom, centred on (cx, cy).
  void mark(std::int64_t cx, std::int64_t cy, std::int64_t size) {
    const std::int64_t stroke = std::max<std::int64_t>(2, size / 5);
    for (std::int64_t r = 0; r < size; ++r) {
      const std::int64_t inset = r * (size / 2 - stroke / 2) / std::max<std::int64_t>(1, size);
      const std::int64_t y = cy - size / 2 + r;
      fill(cx - size / 2 + inset, y, stroke, 1, kMark);
      fill(cx + size / 2 - inset - stroke, y, stroke, 1, kMark);
    }
  }
  std::vector<std::byte> take() { return std::move(data_); }

 private:
  std::uint32_t w_, h_, cw_, ch_;
  std::vector<std::byte> data_;
};

constexpr std::string_view kMessage = "Volvemos enseguida";
constexpr std::string_view kProduct = "VELVANE";

// H.264 in 4:2:0 (what every leg decodes) has even sides; a stream with an odd side (4:4:4)
// gets a hold one pixel larger, which the decoders follow like any change of size.
std::uint32_t even(std::uint32_t side) { return side + (side & 1); }

const char* layout_of(std::uint32_t channels) {
  switch (channels) {
    case 1: return "mono";
    case 2: return "stereo";
    case 3: return "3.0";
    case 4: return "4.0";
    case 5: return "5.0";
    case 6: return "5.1";
    case 8: return "7.1";
    default: return nullptr;
  }
}

}  // namespace

std::optional<VideoShape> avc_shape(const Frame& header) {
  // 0x17 0x00, 3 bytes of composition time, then the configuration record: version,
  // profile, compatibility, level, length size, SPS count, then each SPS with its length.
  if (header.kind != Kind::video || header.byte(0) != 0x17 || header.byte(1) != 0) return std::nullopt;
  auto bytes = header.bytes();
  if (bytes.size() < 13 || (std::to_integer<unsigned>(bytes[10]) & 0x1F) == 0) return std::nullopt;
  const std::size_t length = (std::to_integer<std::size_t>(bytes[11]) << 8) | std::to_integer<std::size_t>(bytes[12]);
  if (bytes.size() < 13 + length) return std::nullopt;
  return parse_sps(bytes.subspan(13, length));
}

std::optional<AudioShape> aac_shape(const Frame& header) {
  if (header.kind != Kind::audio || header.size() < 4 || (header.byte(0) >> 4) != 10 || header.byte(1) != 0) {
    return std::nullopt;
  }
  static constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000, 7350};
  const unsigned b2 = static_cast<unsigned>(header.byte(2)), b3 = static_cast<unsigned>(header.byte(3));
  const unsigned index = ((b2 & 0x07) << 1) | (b3 >> 7);
  const unsigned config = (b3 >> 3) & 0x0F;
  if (index >= std::size(kRates) || config == 0 || config > 7) return std::nullopt;
  return AudioShape{kRates[index], config == 7 ? 8u : config};
}

std::vector<std::byte> hold_picture(std::uint32_t width, std::uint32_t height) {
  Canvas canvas(width, height);
  const std::int64_t w = width, h = height;
  // The message fills at most four fifths of the width, and a glyph pixel stays a
  // sensible fraction of the height on a wide or a tall canvas alike.
  const std::int64_t chars = static_cast<std::int64_t>(kMessage.size());
  const std::int64_t px = std::max<std::int64_t>(1, std::min(h / 90, (w * 4 / 5) / (chars * 6)));
  const std::int64_t mark = std::max<std::int64_t>(8, std::min(w, h) / 5);
  canvas.mark(w / 2, h * 2 / 5 - mark / 3, mark);
  canvas.text(kProduct, h * 2 / 5 + mark / 2 + 3 * px, std::max<std::int64_t>(1, px * 2 / 3), kDim);
  canvas.text(kMessage, h * 2 / 5 + mark / 2 + 14 * px, px, kText);
  return canvas.take();
}

std::uint32_t hold_loop_pictures(const StreamShape& shape) {
  return std::max<std::uint32_t>(2, static_cast<std::uint32_t>(
                                        (2ull * shape.fps_num + shape.fps_den / 2) / shape.fps_den));
}

std::uint32_t hold_key_interval(const StreamShape& shape) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(
                                        (std::uint64_t{shape.fps_num} + shape.fps_den - 1) / shape.fps_den));
}

Result<std::vector<std::string>> hold_arguments(const StreamShape& shape) {
  if (shape.width == 0 || shape.height == 0 || shape.fps_num == 0 || shape.fps_den == 0) return fail(Code::input);
  const auto pictures = hold_loop_pictures(shape);
  const auto size = std::to_string(even(shape.width)) + "x" + std::to_string(even(shape.height));
  const auto rate = std::to_string(shape.fps_num) + "/" + std::to_string(shape.fps_den);
  std::vector<std::string> args{"-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                "-s", size, "-framerate", rate, "-i", "pipe:0"};
  const char* layout = shape.audio ? layout_of(shape.audio->channels) : nullptr;
  if (shape.audio && !layout) return fail(Code::input);
  if (layout) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "anullsrc=r=" + std::to_string(shape.audio->rate) + ":cl=" + layout});
  }
  args.insert(args.end(), {"-map", "0:v"});
  if (layout) args.insert(args.end(), {"-map", "1:a"});
  args.insert(args.end(),
              {"-vf", "tpad=stop_mode=clone:stop=" + std::to_string(pictures - 1), "-frames:v",
               std::to_string(pictures), "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
               "-bf", "0", "-g", std::to_string(hold_key_interval(shape)), "-pix_fmt", "yuv420p"});
  if (layout) args.insert(args.end(), {"-t", "2", "-c:a", "aac", "-b:a", "128k"});
  args.insert(args.end(), {"-f", "flv", "pipe:1"});
  return args;
}

std::uint32_t HoldClip::picture_time(std::uint64_t k) const {
  return static_cast<std::uint32_t>(k * 1000 * shape.fps_den / shape.fps_num);
}

std::uint32_t HoldClip::audio_time(std::uint64_t j) const {
  const std::uint64_t rate = shape.audio ? shape.audio->rate : 48000;
  return static_cast<std::uint32_t>(j * 1024 * 1000 / rate);
}

Result<HoldClip> clip_from(const StreamShape& shape, std::vector<Frame> frames) {
  HoldClip clip;
  clip.shape = shape;
  std::optional<Frame> video_header;
  std::vector<Frame> audio;
  for (auto& f : frames) {
    if (f.kind == Kind::video) {
      if (f.is_sequence_header()) {
        if (!video_header) video_header = f;
      } else if (f.is_video_nalu()) {
        clip.pictures.push_back(f);
      }
    } else if (f.kind == Kind::audio) {
      if (f.is_sequence_header()) {
        if (!clip.audio_header) clip.audio_header = f;
      } else {
        audio.push_back(f);
      }
    }
  }
  if (!video_header || clip.pictures.empty() || !clip.pictures.front().is_avc_keyframe()) return fail(Code::pipe);
  clip.video_header = std::move(*video_header);
  if (shape.audio) {
    if (!clip.audio_header || audio.empty()) return fail(Code::pipe);
    // Past the encoder's first frames, which carry its start-up delay rather than silence.
    clip.silence = audio[std::min<std::size_t>(audio.size() - 1, audio.size() / 2)];
  }
  return clip;
}

Task<Result<HoldClip>> prepare_hold(StreamShape shape, std::filesystem::path ffmpeg) {
  auto args = hold_arguments(shape);
  if (!args) co_return fail(args.error());
  if (ffmpeg.empty()) {
    auto found = default_ffmpeg();
    if (!found) co_return fail(Code::pipe);
    ffmpeg = std::move(*found);
  }
  auto child = os::ChildProcess::spawn(co_await asio::this_coro::executor, ffmpeg, *args,
                                       os::SpawnOptions{os::Stdio::pipe, os::Stdio::pipe, os::Stdio::null});
  if (!child) co_return fail(Code::pipe);
  const auto picture = hold_picture(even(shape.width), even(shape.height));

  auto write = [](os::ChildProcess& c, const std::vector<std::byte>& bytes) -> Task<bool> {
    auto [ec, n] = co_await asio::async_write(c.in(), asio::buffer(bytes), use_tuple);
    c.close_in();
    co_return !ec;
  };
  auto read = [](os::ChildProcess& c) -> Task<std::vector<std::byte>> {
    std::vector<std::byte> out;
    std::array<std::byte, 16384> buf{};
    for (;;) {
      auto [ec, n] = co_await c.out().async_read_some(asio::buffer(buf), use_tuple);
      out.insert(out.end(), buf.begin(), buf.begin() + n);
      if (ec) co_return out;
    }
  };
  using namespace asio::experimental::awaitable_operators;
  auto [written, output] = co_await (write(*child, picture) && read(*child));
  (void)co_await child->wait_exit();
  if (!written || child->exit_status() != 0) co_return fail(Code::pipe);
  auto frames = flv::parse_file(output);
  if (!frames) co_return fail(Code::pipe);
  co_return clip_from(shape, std::move(*frames));
}

}  // namespace velvane::relay
