# What makes a build from scratch fast; none of it changes the program.
#
# The linker: lld (Debian package lld) when the compiler can use it, else gold (binutils).
# Every test program links the whole backend; GNU ld takes several times as long.
include(CheckLinkerFlag)
option(LUMETH_FAST_LINKER "Link with lld (or gold) instead of GNU ld when available" ON)
if(LUMETH_FAST_LINKER)
  check_linker_flag(CXX "-fuse-ld=lld" LUMETH_HAVE_LLD)
  if(LUMETH_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    check_linker_flag(CXX "-fuse-ld=gold" LUMETH_HAVE_GOLD)
    if(LUMETH_HAVE_GOLD)
      add_link_options(-fuse-ld=gold)
    endif()
  endif()
endif()

# Unity builds (CMAKE_UNITY_BUILD=ON, as scripts/test configures): a few source files of a
# target compiled as one, so that the headers and the templates they share are parsed and
# instantiated once per batch instead of once per file. A class of a file that uses that
# file's anonymous namespace is then no longer in the main file, which GCC would warn about.
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")
target_compile_options(lumeth_warnings INTERFACE
  $<$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>:-Wno-subobject-linkage>)
