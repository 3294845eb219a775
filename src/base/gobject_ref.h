#pragma once
// A reference to a GObject kept beyond the scope that got it (a member, a
// callback's capture): released when the last copy goes, so it is never
// dropped twice or left behind. What one scope owns, GLib's g_autoptr,
// g_autofree and g_autolist release.
#include <glib-object.h>

#include <utility>

namespace ovra {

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

}  // namespace ovra
