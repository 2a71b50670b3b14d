/*
 * Each object owns a heap control block with strong and weak counts. The object holds one weak
 * share of its own and drops it in its destructor. So the block outlives the object while any
 * WeakRef still points at it, and a late lock() reads a zero strong count instead of freed memory.
 */
#include "platform/foundation/NSObject.h"

#include <cstdlib>

namespace {
std::atomic<long> gLiveObjects{0};
}

NSObject::NSObject() : control_(new Control) {
  control_->object = this;
  gLiveObjects.fetch_add(1, std::memory_order_relaxed);
}

NSObject::~NSObject() {
  gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
  dropWeak(control_);
}

void NSObject::retain() const {
  // Retaining a dead object is a use after free; never let it pass silently.
  if (control_->strong.fetch_add(1, std::memory_order_relaxed) <= 0) std::abort();
}

void NSObject::release() const {
  long before = control_->strong.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    // This runs the virtual destructor, which drops the object's weak share. The control block
    // itself goes only when no WeakRef is left.
    delete this;
  } else if (before <= 0) {
    std::abort();  // over-release
  }
}

long NSObject::retainCount() const { return control_->strong.load(std::memory_order_acquire); }

long NSObject::liveObjects() { return gLiveObjects.load(std::memory_order_acquire); }

bool NSObject::retainIfAlive(Control* control) {
  long count = control->strong.load(std::memory_order_relaxed);
  while (count > 0) {
    // On failure the exchange reloads count, so a release that reached 0 meanwhile ends the loop.
    // For example, 1 becomes 2 on success, but 0 is never raised, so a dying object is not
    // revived.
    if (control->strong.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                              std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void NSObject::dropWeak(Control* control) {
  if (control->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete control;
}
