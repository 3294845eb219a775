#pragma once
// An owned reference to a GObject: released when the last copy goes, so a
// reference kept across callbacks is never dropped twice or left behind.
#include <glib-object.h>

#include <utility>

namespace ovra::shell {

template <typename T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // A new reference to an object someone else owns.
  static GObjectRef add(T* object) { return GObjectRef(object == nullptr ? nullptr : ref(object)); }
  // The reference the caller was given (a "transfer full" return).
  static GObjectRef adopt(T* object) { return GObjectRef(object); }

  GObjectRef(const GObjectRef& other) : object_(other.object_ == nullptr ? nullptr : ref(other.object_)) {}
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectRef() {
    if (object_ != nullptr) g_object_unref(object_);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  static T* ref(T* object) { return static_cast<T*>(g_object_ref(object)); }
  T* object_ = nullptr;
};

}  // namespace ovra::shell
