# Compiler settings for the project's own targets: warnings everywhere, and the sanitizers
# when the build asks for them.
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
endfunction()
