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

// Whether the peak says anything about one step: AddressSanitizer keeps freed memory in
// quarantine, so the peak grows with all that is allocated rather than what is held at once.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMemoryIsMeaningful = false;
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif

}  // namespace vexa::Tidewell::test
