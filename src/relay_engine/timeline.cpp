#include "relay_engine/timeline.hpp"

#include <algorithm>

namespace velvane::relay {

namespace {
int slot_of(Kind kind) { return kind == Kind::audio ? 0 : kind == Kind::video ? 1 : -1; }

// The composition time offset of an AVC picture (signed 24 bits after the packet type), in ms.
std::int64_t composition_offset(const Frame& f) {
  if (!f.is_video_nalu() || f.size() < 5) return 0;
  std::int32_t v = (f.byte(2) << 16) | (f.byte(3) << 8) | f.byte(4);
  if (v & 0x800000) v -= 0x1000000;
  return v;
}
}  // namespace

std::optional<Payload> with_parameter_sets(const Frame& key, const Frame& avc_header) {
  auto h = avc_header.bytes();
  auto k = key.bytes();
  constexpr std::size_t kTagHead = 5;  // frame type and codec, packet type, composition time
  if (!key.is_avc_keyframe() || k.size() < kTagHead || h.size() < kTagHead + 6) return std::nullopt;
  auto at = [&](std::size_t i) { return std::to_integer<std::size_t>(h[i]); };
  const std::size_t length_size = (at(kTagHead + 4) & 0x03) + 1;
  std::vector<std::byte> out(k.begin(), k.begin() + kTagHead);
  std::size_t pos = kTagHead + 5;
  for (int list = 0; list < 2; ++list) {  // the SPS, then the PPS
    if (pos >= h.size()) return std::nullopt;
    std::size_t count = list == 0 ? (at(pos) & 0x1F) : at(pos);
    ++pos;
    for (; count > 0; --count) {
      if (pos + 2 > h.size()) return std::nullopt;
      const std::size_t n = (at(pos) << 8) | at(pos + 1);
      pos += 2;
      if (n == 0 || pos + n > h.size()) return std::nullopt;
      for (std::size_t b = length_size; b-- > 0;) out.push_back(std::byte((n >> (8 * b)) & 0xFF));
      out.insert(out.end(), h.begin() + pos, h.begin() + pos + n);
      pos += n;
    }
  }
  out.insert(out.end(), k.begin() + kTagHead, k.end());
  return make_payload(std::move(out));
}

namespace {
// The key frame with its source's parameter sets in band, or as it is when they cannot be had.
void carry_parameter_sets(Frame& key, const std::optional<Frame>& avc_header) {
  if (!avc_header || !key.is_avc_keyframe()) return;
  if (auto payload = with_parameter_sets(key, *avc_header)) key.payload = std::move(*payload);
}
}  // namespace

void Timeline::begin(Source source) {
  if (!current_) {
    current_ = source;
    return;
  }
  waiting_ = source;
  waiting_headers_ = {};
}

void Timeline::abandon(Source source) {
  if (waiting_ == source) {
    waiting_.reset();
    waiting_headers_ = {};
  }
}

std::vector<Frame> Timeline::offer(Source source, Frame frame) {
  const int slot = slot_of(frame.kind);
  if (slot < 0) return {};
  if (source == current_) {
    if (auto placed = place(std::move(frame))) return {std::move(*placed)};
    return {};
  }
  if (source != waiting_) return {};
  if (frame.is_sequence_header()) {
    waiting_headers_[slot] = std::move(frame);
    return {};
  }
  if (!frame.is_avc_keyframe()) return {};
  return take_over(std::move(frame));
}

// Where the next source begins: after every frame out, in a picture slot of its own after
// every picture shown (at least half a picture on: ms rounding moves grid points by up to
// 1 ms), and on the picture grid that runs through the last picture out (k whole pictures
// after it, k ≥ 1).
std::uint32_t Timeline::switch_time() const {
  if (!last_out_[0] && !last_out_[1]) return 0;
  const std::uint64_t span = 1000ull * fps_den_;  // one picture lasts span / fps_num_ ms
  std::uint64_t after = 0;  // the earliest time allowed
  for (const auto& t : last_out_) {
    if (t) after = std::max<std::uint64_t>(after, *t + 1ull);
  }
  if (last_shown_) after = std::max<std::uint64_t>(after, *last_shown_ + (span + 2 * fps_num_ - 1) / (2 * fps_num_));
  if (!last_out_[1]) return static_cast<std::uint32_t>(std::min<std::uint64_t>(after + span / fps_num_, 0xFFFFFFFF));
  const std::uint64_t last = *last_out_[1];
  // The k-th grid point after `last`, rounded to the nearest millisecond.
  auto point = [&](std::uint64_t k) { return last + (2 * k * span + fps_num_) / (2ull * fps_num_); };
  std::uint64_t k = std::max<std::uint64_t>(1, (after - std::min(after, last)) * fps_num_ / span);
  while (point(k) < after) ++k;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(point(k), 0xFFFFFFFF));
}

std::vector<Frame> Timeline::take_over(Frame key) {
  const std::uint32_t at = switch_time();
  current_ = waiting_;
  waiting_.reset();
  switched_ = true;
  switch_at_ = at;
  shift_ = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(key.timestamp);
  current_avc_ = waiting_headers_[1];
  std::vector<Frame> out;
  for (auto& header : waiting_headers_) {
    if (!header) continue;
    header->timestamp = at;
    last_out_[slot_of(header->kind)] = at;
    out.push_back(std::move(*header));
  }
  waiting_headers_ = {};
  carry_parameter_sets(key, current_avc_);
  key.timestamp = at;
  last_out_[1] = at;
  note_shown(key);
  out.push_back(std::move(key));
  return out;
}

std::optional<Frame> Timeline::place(Frame frame) {
  const int slot = slot_of(frame.kind);
  if (frame.kind == Kind::video && frame.is_sequence_header()) current_avc_ = frame;
  if (!switched_) {
    last_out_[slot] = frame.timestamp;
    note_shown(frame);
    return frame;
  }
  carry_parameter_sets(frame, current_avc_);
  std::int64_t t = static_cast<std::int64_t>(frame.timestamp) + shift_;
  // What the source sent from before its key frame (audio interleaved a little behind the
  // picture) belongs to the stream it replaced: dropped, not squeezed onto the switch.
  // A sequence header is never dropped: the decoders after it need it.
  if (t < static_cast<std::int64_t>(switch_at_) && !frame.is_sequence_header()) return std::nullopt;
  // Never back in time within one kind, whatever the source does with its clock.
  if (last_out_[slot] && t < static_cast<std::int64_t>(*last_out_[slot])) t = *last_out_[slot];
  t = std::min<std::int64_t>(t, 0xFFFFFFFF);
  frame.timestamp = static_cast<std::uint32_t>(t);
  last_out_[slot] = frame.timestamp;
  note_shown(frame);
  return frame;
}

void Timeline::note_shown(const Frame& frame) {
  if (!frame.is_video_nalu()) return;
  const auto shown = std::clamp<std::int64_t>(frame.timestamp + composition_offset(frame), 0, 0xFFFFFFFF);
  last_shown_ = std::max<std::uint32_t>(last_shown_.value_or(0), static_cast<std::uint32_t>(shown));
}

}  // namespace velvane::relay
