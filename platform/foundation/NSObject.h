// The reference-counted base object of the platform layer and the RAII
// handles that hold it.
//
// Every platform object (strings, numbers, pixel buffers, sample buffers,
// queues, camera-framework objects) derives from NSObject, so that one
// retain/release pair works on all of them, as toll-free bridging does.
// An object starts with one reference, owned by whoever created it.
// Thread rule: retain, release, retainCount and weak loads from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

class NSObject {
 public:
  NSObject();
  virtual ~NSObject();
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;

  // Identity by default; value classes compare their contents.
  virtual bool isEqual(const NSObject* other) const { return this == other; }
  virtual size_t hash() const { return reinterpret_cast<uintptr_t>(this) >> 4; }

  void retain() const;
  void release() const;
  long retainCount() const;

  // Number of NSObjects alive in this process, for leak checks in tests.
  static long liveObjects();

 private:
  template <class T>
  friend class WeakRef;

  struct Control {
    std::atomic<long> strong{1};
    std::atomic<long> weak{1};  // the object's own share, dropped when it dies
    NSObject* object;
  };
  Control* control_;

  static bool retainIfAlive(Control* control);
  static void dropWeak(Control* control);
};

// An owned reference. Copying retains, destruction releases.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Ref(const Ref& other) : object_(other.object_) {
    if (object_) object_->retain();
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& other) : object_(other.get()) {  // NOLINT(google-explicit-constructor)
    if (object_) object_->retain();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U>&& other) noexcept : object_(other.leak()) {}  // NOLINT(google-explicit-constructor)
  ~Ref() {
    if (object_) object_->release();
  }
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  // Takes over a reference the caller already owns.
  static Ref adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  // Takes a reference of its own.
  static Ref retain(T* object) {
    if (object) object->retain();
    return adopt(object);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives up ownership without releasing: the caller now owns the reference.
  [[nodiscard]] T* leak() { return std::exchange(object_, nullptr); }
  void reset() { Ref().swap(*this); }
  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

 private:
  T* object_ = nullptr;
};

template <class T, class U>
bool operator==(const Ref<T>& a, const Ref<U>& b) { return a.get() == b.get(); }
template <class T>
bool operator==(const Ref<T>& a, std::nullptr_t) { return a.get() == nullptr; }

template <class T, class... Args>
Ref<T> makeRef(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// A reference that does not keep its object alive. lock() gives a strong
// reference while the object lives and null afterwards.
template <class T>
class WeakRef {
 public:
  WeakRef() = default;
  WeakRef(T* object) { assign(object); }  // NOLINT(google-explicit-constructor)
  WeakRef(const Ref<T>& object) { assign(object.get()); }  // NOLINT(google-explicit-constructor)
  WeakRef(const WeakRef& other) { copyFrom(other); }
  WeakRef& operator=(const WeakRef& other) {
    if (this != &other) {
      reset();
      copyFrom(other);
    }
    return *this;
  }
  ~WeakRef() { reset(); }

  Ref<T> lock() const {
    if (!control_ || !NSObject::retainIfAlive(control_)) return nullptr;
    return Ref<T>::adopt(object_);
  }
  void reset() {
    if (control_) NSObject::dropWeak(control_);
    control_ = nullptr;
    object_ = nullptr;
  }

 private:
  void assign(T* object) {
    if (!object) return;
    const NSObject* base = object;
    control_ = base->control_;
    control_->weak.fetch_add(1, std::memory_order_relaxed);
    object_ = object;
  }
  void copyFrom(const WeakRef& other) {
    control_ = other.control_;
    object_ = other.object_;
    if (control_) control_->weak.fetch_add(1, std::memory_order_relaxed);
  }

  NSObject::Control* control_ = nullptr;
  T* object_ = nullptr;
};

// A weakly held object together with an interface it implements, as a
// delegate or data source is held on the platform.
template <class Protocol>
class WeakProtocol {
 public:
  WeakProtocol() = default;
  template <class T>
  explicit WeakProtocol(const Ref<T>& object)
      : object_(static_cast<NSObject*>(object.get())), protocol_(object.get()) {}

  // Keeps the object alive for one use; empty once the object is gone.
  struct Use {
    Ref<NSObject> keepAlive;
    Protocol* source = nullptr;
    explicit operator bool() const { return source != nullptr; }
    Protocol* operator->() const { return source; }
  };
  Use lock() const {
    Use use;
    use.keepAlive = object_.lock();
    if (use.keepAlive) use.source = protocol_;
    return use;
  }
  NSObject* objectForTesting() const { return object_.lock().get(); }

 private:
  WeakRef<NSObject> object_;
  Protocol* protocol_ = nullptr;
};

// An atomic reference field: the setter swaps under a lock and releases the
// old value after unlocking; the getter returns a reference of its own taken
// under the lock, which stays valid even if the field is replaced at once.
// Thread rule: any thread.
template <class T>
class AtomicRef {
 public:
  AtomicRef() = default;
  AtomicRef(const AtomicRef&) = delete;
  AtomicRef& operator=(const AtomicRef&) = delete;

  Ref<T> load() const {
    lock();
    Ref<T> copy = value_;
    unlock();
    return copy;
  }
  void store(Ref<T> value) {
    lock();
    value_.swap(value);
    unlock();
    // `value` now holds the old reference and releases it here, unlocked.
  }

 private:
  void lock() const {
    while (locked_.test_and_set(std::memory_order_acquire)) locked_.wait(true, std::memory_order_relaxed);
  }
  void unlock() const {
    locked_.clear(std::memory_order_release);
    locked_.notify_one();
  }

  mutable std::atomic_flag locked_;
  Ref<T> value_;
};
