# The Pact engine (libpact_ffi), a prebuilt shared library that scripts/setup fetches from npm.
# It ships without a header: pact/pact_ffi.h declares the functions the project calls.
set(PACT_ENGINE_DIR "${PROJECT_SOURCE_DIR}/third_party/pact-core/package/prebuilds/linux-x64"
    CACHE PATH "Folder holding libpact_ffi.so")
set(PACT_ENGINE_LIBRARY "${PACT_ENGINE_DIR}/libpact_ffi.so")
if(NOT EXISTS "${PACT_ENGINE_LIBRARY}")
  message(FATAL_ERROR "Pact engine not found at ${PACT_ENGINE_LIBRARY}: run scripts/setup first")
endif()

add_library(pact_engine SHARED IMPORTED GLOBAL)
set_target_properties(pact_engine PROPERTIES
  IMPORTED_LOCATION "${PACT_ENGINE_LIBRARY}"
  # The library has no SONAME; this makes executables record "libpact_ffi.so" rather than
  # the build-tree path, so an installed copy beside the executable is found through $ORIGIN.
  IMPORTED_NO_SONAME TRUE)
