#pragma once

#include <memory>
#include <utility>

namespace vexa::pact {

// Does nothing: the "release" of engine objects that are not the caller's to release.
template <typename T>
void noop(T) {}

// An owning handle to one engine object. AbstractT is the handle class callers see, T the engine
// object type and Deleter the engine operation that releases it.
//
// The object is held by a shared pointer so that a handle to an object living inside another one
// (a response's contents inside its synchronous message) can share its parent's ownership: such a
// handle is built with the parent's handle, releases nothing itself (Deleter is noop) and keeps
// the parent's engine object alive for as long as it lives.
template <typename AbstractT, typename T, void (*Deleter)(T*)>
class PactObject final : public AbstractT {
 public:
  // Takes ownership of an engine object; Deleter releases it once no handle holds it.
  explicit PactObject(T* engineObject)
      : object(engineObject, [](T* held) {
          if (held != nullptr) {
            Deleter(held);
          }
        }) {}

  // Borrows an engine object that lives inside the object held by `parent`, keeping the
  // parent's object alive while this handle lives.
  template <typename ParentT>
  PactObject(const std::shared_ptr<ParentT>& parent, T* innerObject) : object(parent, innerObject) {}

  PactObject(const PactObject&) = delete;
  PactObject& operator=(const PactObject&) = delete;

  T* get() const { return object.get(); }
  const std::shared_ptr<T>& shared() const { return object; }

 private:
  std::shared_ptr<T> object;
};

}  // namespace vexa::pact
