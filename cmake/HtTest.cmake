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

function(ht_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${HT_TEST_QT_LIBS} ${T_LIBS})
  target_precompile_headers(${T_NAME} REUSE_FROM ht_test_pch)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/common)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(environment
      "QT_QPA_PLATFORM=offscreen"
      "HTFLASH_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
      "HTFLASH_BUILD_DIR=${CMAKE_BINARY_DIR}"
      "HTFLASH_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "XDG_STATE_HOME=${CMAKE_BINARY_DIR}/tests/state")
  if(HT_SANITIZE)
    list(APPEND environment ${HT_SANITIZER_ENVIRONMENT})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "${environment}")
endfunction()
