#pragma once
// The process's peak memory, to show that a step never held some large text in full.
#include <sys/resource.h>

#include <cstddef>

namespace vexa::Tidewell::test {

// The most memory the process has held resident so far, in bytes.
inline std::size_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// Whether the peak says anything about one step. Not under AddressSanitizer, which keeps freed
// memory in quarantine, so the peak grows with all that is allocated rather than what is held at
// once; nor under ThreadSanitizer, which backs all memory the program touches with shadow memory
// a multiple of its size, resident as well, so the peak comes to several times what the step
// holds. (The ThreadSanitizer build hides __SANITIZE_THREAD__ and defines VEXA_THREAD_SANITIZER
// instead: see the top-level CMakeLists.txt.)
#if defined(__SANITIZE_ADDRESS__) || defined(VEXA_THREAD_SANITIZER)
constexpr bool kPeakMemoryIsMeaningful = false;
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif

}  // namespace vexa::Tidewell::test
