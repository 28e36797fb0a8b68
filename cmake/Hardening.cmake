# The programs are built hardened as current distributions build their own: the compiler and
# linker flags that dpkg-buildflags gives with every hardening feature on (the stack protector,
# read-only relocations bound at start-up, position-independent programs), and beyond what an
# older dpkg gives, fortified libc calls at level 3 (the sizes of buffers known only at run
# time are checked too), stack clash protection (a large or variable stack allocation touches
# each page, so it cannot jump over the guard page into another mapping) and control-flow
# protection (indirect branches land only on marked targets; returns are checked against a
# shadow stack where the processor keeps one). The utility reads firmware from its own file and
# talks to whatever answers on a serial line or a network, so an overflow there must end the
# program rather than run on.
#
# Only the hardening comes from dpkg-buildflags: optimisation stays the build type's, the
# programs carry no debug information (the package has no symbols to ship), and the build
# folder's path is not mapped, as no program names its sources and the mapping would tie every
# compiled object to one checkout. The sanitized and the fuzzing builds are left alone: their
# run-time checks replace these, and AddressSanitizer does not work with fortified calls.

option(HT_HARDEN "Build with the distribution's hardening flags (not with HT_SANITIZE or HT_FUZZ)"
       ON)
if(NOT HT_HARDEN OR HT_SANITIZE OR HT_FUZZ)
  return()
endif()

find_program(HT_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT HT_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "HT_HARDEN needs dpkg-buildflags (package dpkg-dev); "
                      "or configure with -DHT_HARDEN=OFF")
endif()

function(ht_dpkg_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${HT_DPKG_BUILDFLAGS}
            --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags
    ERROR_VARIABLE error
    RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed: ${error}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-g|^-O|^-f[a-z]*-prefix-map=")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

ht_dpkg_buildflags(CPPFLAGS ht_hardening_cppflags)
ht_dpkg_buildflags(CXXFLAGS ht_hardening_cxxflags)
ht_dpkg_buildflags(LDFLAGS ht_hardening_ldflags)

# Flags of a newer dpkg that an older one lacks, each where the compiler takes it: level 3 of
# the fortified calls (level 2 is what dpkg-buildflags of Debian 12 gives), stack clash
# protection, and control-flow protection in the form of the target (x86: -fcf-protection,
# whose marks hardening-check reads; arm64: branch protection).
include(CheckCXXCompilerFlag)
list(FILTER ht_hardening_cppflags EXCLUDE REGEX "^-[DU]_FORTIFY_SOURCE")
list(APPEND ht_hardening_cppflags -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
  string(MAKE_C_IDENTIFIER "HT_CXX_TAKES${flag}" takes)
  check_cxx_compiler_flag(${flag} ${takes})
  if(${takes} AND NOT flag IN_LIST ht_hardening_cxxflags)
    list(APPEND ht_hardening_cxxflags ${flag})
  endif()
endforeach()

# The linker marks a program as protected only when every object it joins is marked, and the C
# library's start files of Debian 12 (Scrt1.o, crti.o, crtn.o) are not, while the later
# releases that rebuilt their C library with the protection mark theirs. Everything this build
# compiles is marked, so the program is marked as it would be there. The start files' _init and
# _fini, which the dynamic loader calls, carry no branch target mark; that matters only where the
# kernel enforces indirect branch tracking for programs, which no release does yet.
include(CheckLinkerFlag)
if(HT_CXX_TAKES_fcf_protection)
  check_linker_flag(CXX "LINKER:-z,ibt,-z,shstk" HT_LINKER_MARKS_CET)
  if(HT_LINKER_MARKS_CET)
    list(APPEND ht_hardening_ldflags -Wl,-z,ibt -Wl,-z,shstk)
  endif()
endif()

# Fortified calls need an optimised build; a debug build would only warn about them.
foreach(flag ${ht_hardening_cppflags} ${ht_hardening_cxxflags})
  if(flag MATCHES "^-[DU]_FORTIFY_SOURCE")
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${flag}>")
  else()
    add_compile_options(${flag})
  endif()
endforeach()
add_link_options(${ht_hardening_ldflags})
message(STATUS "Hardened with: ${ht_hardening_cppflags} ${ht_hardening_cxxflags} "
               "${ht_hardening_ldflags}")
