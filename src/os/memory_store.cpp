#include "os/memory_store.hpp"

namespace velvane::os {
namespace {

std::size_t index(MemoryStore::Op op) {
  return static_cast<std::size_t>(op);
}

}  // namespace

bool MemoryStore::take_failure(Op op) {
  auto i = index(op);
  std::size_t call = calls_[i]++;
  if (fail_at_[i] && *fail_at_[i] == call) {
    fail_at_[i].reset();
    return true;
  }
  return false;
}

void MemoryStore::log(Op op, std::string_view service, std::string_view user, bool failed) {
  journal_.push_back(
      Event{op, std::string(service), std::string(user), failed, std::this_thread::get_id()});
}

std::expected<std::string, StoreError> MemoryStore::read(std::string_view service,
                                                         std::string_view user) {
  wait();
  std::lock_guard lock(mutex_);
  bool failed = take_failure(Op::read);
  log(Op::read, service, user, failed);
  if (failed) return std::unexpected(StoreError::failed);
  auto it = items_.find(Key(service, user));
  if (it == items_.end()) return std::unexpected(StoreError::not_found);
  return it->second;
}

std::expected<void, StoreError> MemoryStore::write(std::string_view service, std::string_view user,
                                                   std::string_view text) {
  wait();
  std::lock_guard lock(mutex_);
  bool failed = take_failure(Op::write);
  log(Op::write, service, user, failed);
  if (failed) return std::unexpected(StoreError::failed);
  items_.insert_or_assign(Key(service, user), std::string(text));
  return {};
}

std::expected<void, StoreError> MemoryStore::remove(std::string_view service,
                                                    std::string_view user) {
  wait();
  std::lock_guard lock(mutex_);
  bool failed = take_failure(Op::remove);
  log(Op::remove, service, user, failed);
  if (failed) return std::unexpected(StoreError::failed);
  auto it = items_.find(Key(service, user));
  if (it == items_.end()) return std::unexpected(StoreError::not_found);
  items_.erase(it);
  return {};
}

void MemoryStore::fail_at(Op op, std::size_t n) {
  std::lock_guard lock(mutex_);
  fail_at_[index(op)] = calls_[index(op)] + n;
}

void MemoryStore::slow_down(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void MemoryStore::wait() const {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

void MemoryStore::clear_failures() {
  std::lock_guard lock(mutex_);
  fail_at_ = {};
}

std::vector<std::pair<std::string, std::string>> MemoryStore::items() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(items_.size());
  for (auto& [key, text] : items_) out.push_back(key);
  return out;
}

std::optional<std::string> MemoryStore::raw(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key(service, user));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryStore::put(std::string_view service, std::string_view user, std::string_view text) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(Key(service, user), std::string(text));
}

bool MemoryStore::erase(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  return items_.erase(Key(service, user)) > 0;
}

std::vector<MemoryStore::Event> MemoryStore::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void MemoryStore::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

StoreAccess MemoryStore::open(std::chrono::milliseconds) {
  wait();  // as long as its owner takes to answer the prompt
  std::lock_guard lock(mutex_);
  ++opens_;
  return access_;
}

void MemoryStore::set_access(StoreAccess access) {
  std::lock_guard lock(mutex_);
  access_ = access;
}

std::size_t MemoryStore::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

}  // namespace velvane::os
