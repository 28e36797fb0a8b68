# The programs are built hardened as the distribution builds its own: the compiler and linker
# flags that dpkg-buildflags gives with every hardening feature on (fortified libc calls, the
# stack protector, read-only relocations bound at start-up, position-independent programs).
# The utility reads firmware from its own file and talks to whatever answers on a serial line,
# so an overflow there must end the program rather than run on.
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
