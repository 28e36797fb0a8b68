# ht_add_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS ...] [TIMEOUT s] [ARGS ...])
# One QtTest executable registered with CTest (ARGS: the test functions or function:row
# selections the entry runs; all when none are given). Window tests run offscreen; every test
# finds the programs (htmodemsim, htpack, htflash) through HTFLASH_BIN_DIR and the build tree
# through HTFLASH_BUILD_DIR. A utility that a test starts writes its support log into the build
# tree, never into the user's state directory.

# Sanitized runs stop at the first finding and say where it happened. Leaks are reported,
# except those the platform's own libraries keep until exit.
set(HT_SANITIZER_ENVIRONMENT
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0")

# Every test links the same Qt modules, so that all of them can use one set of precompiled
# headers (the modules' macros must agree).
set(HT_TEST_QT_LIBS Qt6::Test Qt6::Widgets Qt6::SerialPort Qt6::Multimedia)
set(HT_TEST_QT_DEFINE_OPTIONS -UQT_TESTCASE_BUILDDIR -UQT_TESTCASE_SOURCEDIR)

# A test program built like every test (its Qt modules, the shared headers, the include
# folders), without registering it with CTest.
function(ht_test_executable name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${HT_TEST_QT_LIBS})
  target_compile_options(${name} PRIVATE ${HT_TEST_QT_DEFINE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM ht_test_pch)
  # The generated file that collects a test's meta-object code is empty when the test includes
  # its own: loading the shared headers for it would cost more than compiling it.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
                              PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/common)
endfunction()

function(ht_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  ht_test_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(environment
      "QT_QPA_PLATFORM=offscreen"
      "HTFLASH_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
      "HTFLASH_BUILD_DIR=${CMAKE_BINARY_DIR}"
      "HTFLASH_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "XDG_STATE_HOME=${CMAKE_BINARY_DIR}/tests/state"
      # The user's own choice of serial ports is no part of any test.
      "XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/tests/config")
  if(HT_SANITIZE)
    list(APPEND environment ${HT_SANITIZER_ENVIRONMENT})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "${environment}")
endfunction()
