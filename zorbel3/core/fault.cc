// Allocation-failure injection for tests, and the process-wide benign-failure
// hooks.
//
// Injection counts every call that would reach the allocation methods (malloc
// and realloc) and fails the chosen ones before the methods are called, so no
// counter moves for a failed request. The fast path is one relaxed load of the
// armed flag.
#include <atomic>

#include "zorbel3/core/mem.h"
#include "zorbel3/core/mem_int.h"

namespace {

constinit std::atomic<int> faultArmed{0};
constinit std::atomic<int> faultCountdown{0};  // allocations until the first failure
constinit std::atomic<int> faultRepeat{0};
constinit std::atomic<int> faultsInjected{0};
constinit std::atomic<int> allocationsCounted{0};
constinit std::atomic<int> benignDepth{0};

struct BenignHooks {
  void (*begin)(void);
  void (*end)(void);
};
constinit BenignHooks benignHooks = {nullptr, nullptr};

}  // namespace

bool zorbel::mem::injectAllocationFault() {
  if (faultArmed.load(std::memory_order_relaxed) == 0) [[likely]] {
    return false;
  }
  allocationsCounted.fetch_add(1, std::memory_order_relaxed);
  int remaining = faultCountdown.fetch_sub(1, std::memory_order_relaxed) - 1;
  if (remaining > 0) return false;
  if (remaining < 0 && faultRepeat.load(std::memory_order_relaxed) == 0) return false;
  faultsInjected.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void zorbel::test::FailAllocationAt(int n, bool repeat) {
  faultArmed.store(0, std::memory_order_relaxed);
  faultsInjected.store(0, std::memory_order_relaxed);
  allocationsCounted.store(0, std::memory_order_relaxed);
  if (n <= 0) return;
  faultCountdown.store(n, std::memory_order_relaxed);
  faultRepeat.store(repeat ? 1 : 0, std::memory_order_relaxed);
  faultArmed.store(1, std::memory_order_seq_cst);
}

int zorbel::test::StopFailingAllocations() {
  faultArmed.store(0, std::memory_order_seq_cst);
  return faultsInjected.load(std::memory_order_relaxed);
}

int zorbel::test::InjectedAllocationFailures() {
  return faultsInjected.load(std::memory_order_relaxed);
}

int zorbel::test::AllocationsSinceArmed() {
  return allocationsCounted.load(std::memory_order_relaxed);
}

int zorbel::test::BenignDepth() { return benignDepth.load(std::memory_order_relaxed); }

void zorbel3BenignMallocHooks(void (*begin)(void), void (*end)(void)) {
  benignHooks.begin = begin;
  benignHooks.end = end;
}

void zorbel3BeginBenignMalloc() {
  benignDepth.fetch_add(1, std::memory_order_relaxed);
  if (benignHooks.begin != nullptr) benignHooks.begin();
}

void zorbel3EndBenignMalloc() {
  benignDepth.fetch_sub(1, std::memory_order_relaxed);
  if (benignHooks.end != nullptr) benignHooks.end();
}
