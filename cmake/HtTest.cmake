# ht_add_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS ...] [TIMEOUT s])
# One QtTest executable registered with CTest. Window tests run offscreen; every test
# finds the programs (htmodemsim, htpack, htflash) through HTFLASH_BIN_DIR.
function(ht_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE Qt6::Test ${T_LIBS})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/common)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;HTFLASH_BIN_DIR=${CMAKE_BINARY_DIR}/bin;HTFLASH_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
