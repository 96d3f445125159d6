# Compiler flags shared by every target: warnings as errors, fast builds.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)
# Small debug info keeps links and ccache fast on two cores.
add_compile_options(-g1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives in Boost and libstdc++ at -O2.
  add_compile_options(-Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
endif()

find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

if(QUENLAR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUENLAR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12's stable_sort uses get_temporary_buffer, which clang flags.
  add_compile_options(-Wno-deprecated-declarations)
endif()

# Lock annotations (src/core/mutex.h) are checked by clang only; scripts/tsa
# compiles the libraries this way as a step of the test command.
option(QUENLAR_THREAD_SAFETY "Check lock annotations (clang -Wthread-safety)" OFF)
if(QUENLAR_THREAD_SAFETY)
  add_compile_options(-Wthread-safety -Wthread-safety-beta)
endif()
