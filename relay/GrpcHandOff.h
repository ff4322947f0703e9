#pragma once
// Happens-before edges across gRPC, for ThreadSanitizer.
//
// The gRPC libraries are not instrumented, so ThreadSanitizer cannot see that starting an
// operation on a call (StartCall, StartRead, StartWrite, Finish, RemoveHold, TryCancel...)
// happens before the reaction that reports it on a gRPC thread, nor that every reaction ends
// before OnDone. Code that hands work to gRPC calls HandOffToGrpc(object) just before; a
// reaction holds a GrpcReaction for its whole body (OnDone, which may free the object, calls
// TakeOverFromGrpc first instead). Without ThreadSanitizer all of it compiles to nothing.
//
// The build defines VEXA_THREAD_SANITIZER for ThreadSanitizer builds. The compiler's own signal
// (__SANITIZE_THREAD__) is switched off there, so that library headers keep the layout of the
// uninstrumented libraries.

#if defined(VEXA_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace vexa::Tidewell::gRPC {

inline void HandOffToGrpc([[maybe_unused]] const void* object) {
#if defined(VEXA_THREAD_SANITIZER)
  __tsan_release(const_cast<void*>(object));
#endif
}

inline void TakeOverFromGrpc([[maybe_unused]] const void* object) {
#if defined(VEXA_THREAD_SANITIZER)
  __tsan_acquire(const_cast<void*>(object));
#endif
}

// Takes over from gRPC on entry to a reaction and hands back to it on exit.
class GrpcReaction {
 public:
  explicit GrpcReaction(const void* object) : object(object) { TakeOverFromGrpc(object); }
  ~GrpcReaction() { HandOffToGrpc(object); }

  GrpcReaction(const GrpcReaction&) = delete;
  GrpcReaction& operator=(const GrpcReaction&) = delete;

 private:
  [[maybe_unused]] const void* object;
};

}  // namespace vexa::Tidewell::gRPC
