include(GoogleTest)

# kz_add_test(<target> LABELS <label>... SOURCES <file>... [LIBS <lib>...] [ENV <VAR=value>...])
# One test program per call; every gtest case becomes its own ctest test (own process, own temporary roots).
function(kz_add_test target)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE kz_testing ${T_LIBS})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 ENVIRONMENT "${T_ENV}")
endfunction()
