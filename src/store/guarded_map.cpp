#include "store/guarded_map.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace orvin_store {

namespace {

// The guarded mappings, read by the SIGBUS handler: lock-free atomics only.
// A run maps at most one CSV file a row at once (the rows made side by
// side), and a row's file read again beside its old one; the rest leave
// room for tests.
struct Slot {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> size{0};
  std::atomic<bool> damaged{false};
  std::atomic<bool> taken{false};
};
std::array<Slot, 16> slots;

struct sigaction previous_action {};

void restore_and_return(int sig) {
  // Not ours: the default action (or what was there before) on return,
  // when the access faults again.
  ::sigaction(sig, &previous_action, nullptr);
}

void on_sigbus(int sig, siginfo_t* info, void* /*context*/) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& slot : slots) {
    const std::uintptr_t start = slot.start.load();
    const std::size_t size = slot.size.load();
    if (start == 0 || address < start || address - start >= size) continue;
    // Zero pages over the whole mapping, at the same address: the faulting
    // access is made again on return and reads 0. mmap is a plain system
    // call here, safe in a handler.
    void* replaced = ::mmap(reinterpret_cast<void*>(start), size, PROT_READ,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (replaced == MAP_FAILED) break;
    slot.damaged.store(true);
    return;
  }
  restore_and_return(sig);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_action);
  });
}

}  // namespace

GuardedMap::~GuardedMap() {
  release();
}

GuardedMap::GuardedMap(GuardedMap&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

GuardedMap& GuardedMap::operator=(GuardedMap&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

bool GuardedMap::map(int fd, std::size_t size) {
  release();
  install_handler();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Slot& slot = slots[i];
    bool expected = false;
    if (!slot.taken.compare_exchange_strong(expected, true)) continue;
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapping == MAP_FAILED) {
      slot.taken.store(false);
      return false;
    }
    slot.damaged.store(false);
    slot.size.store(size);
    slot.start.store(reinterpret_cast<std::uintptr_t>(mapping));
    slot_ = static_cast<int>(i);
    return true;
  }
  return false;
}

std::string_view GuardedMap::text() const {
  if (slot_ < 0) return {};
  const Slot& slot = slots[static_cast<std::size_t>(slot_)];
  return {reinterpret_cast<const char*>(slot.start.load()), slot.size.load()};
}

bool GuardedMap::damaged() const {
  return slot_ >= 0 && slots[static_cast<std::size_t>(slot_)].damaged.load();
}

void GuardedMap::release() {
  if (slot_ < 0) return;
  Slot& slot = slots[static_cast<std::size_t>(std::exchange(slot_, -1))];
  const std::uintptr_t start = slot.start.exchange(0);
  const std::size_t size = slot.size.exchange(0);
  ::munmap(reinterpret_cast<void*>(start), size);
  slot.taken.store(false);
}

}  // namespace orvin_store
