#include "relay_engine/timeline.hpp"

#include <algorithm>

namespace velvane::relay {

namespace {
int slot_of(std::uint8_t kind) { return kind == kind_audio ? 0 : kind == kind_video ? 1 : -1; }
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

std::vector<Frame> Timeline::take_over(Frame key) {
  std::uint32_t last = 0;
  for (const auto& t : last_out_) {
    if (t) last = std::max(last, *t);
  }
  const std::uint32_t at = (last_out_[0] || last_out_[1]) ? last + step_ms_ : 0;
  current_ = waiting_;
  waiting_.reset();
  switched_ = true;
  switch_at_ = at;
  shift_ = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(key.timestamp);
  std::vector<Frame> out;
  for (auto& header : waiting_headers_) {
    if (!header) continue;
    header->timestamp = at;
    last_out_[slot_of(header->kind)] = at;
    out.push_back(std::move(*header));
  }
  waiting_headers_ = {};
  key.timestamp = at;
  last_out_[1] = at;
  out.push_back(std::move(key));
  return out;
}

std::optional<Frame> Timeline::place(Frame frame) {
  const int slot = slot_of(frame.kind);
  if (!switched_) {
    last_out_[slot] = frame.timestamp;
    return frame;
  }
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
  return frame;
}

}  // namespace velvane::relay
