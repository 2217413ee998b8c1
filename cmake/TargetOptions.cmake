# Compiler settings for the project's own targets: warnings everywhere, the sanitizers when the
# build asks for them (AddressSanitizer with UBSan, or ThreadSanitizer), and in Release builds
# the hardening that distributions expect.
function(wipe_stress_configure target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${WIPE_STRESS_WERROR}>:/WX>)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow
                                           $<$<BOOL:${WIPE_STRESS_WERROR}>:-Werror>)
  if(WIPE_STRESS_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined
                                             -fno-sanitize-recover=undefined
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(WIPE_STRESS_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
  # Checked buffer calls (they need the optimiser), a canary in every frame with an array,
  # and relocations resolved at start and then made read-only. The executables are PIE
  # (CMAKE_POSITION_INDEPENDENT_CODE). MinGW-w64 would need libssp for the canary, and its
  # linker has its own defaults (ASLR, DEP).
  if(NOT WIN32)
    set(release $<CONFIG:Release>)
    target_compile_definitions(${target} PRIVATE $<${release}:_FORTIFY_SOURCE=2>)
    target_compile_options(${target} PRIVATE $<${release}:-fstack-protector-strong>)
    target_link_options(${target} PRIVATE $<${release}:LINKER:-z,relro,-z,now>)
  endif()
endfunction()
