include(GoogleTest)

# kz_add_test(<target> [SERIAL] LABELS <label>... SOURCES <file>... [LIBS <lib>...] [ENV <VAR=value>...])
# One test program per call; every gtest case becomes its own ctest test (own process, own temporary roots).
# SERIAL: its tests run while no other test runs (tests that press real keys or read the screen back share
# the one display of a ctest run; tests that time the simulated rig in real time need the processor).
function(kz_add_test target)
  cmake_parse_arguments(T "SERIAL" "" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE kz_testing ${T_LIBS})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 RUN_SERIAL "${T_SERIAL}" ENVIRONMENT "${T_ENV}")
  # The discovery passes property values through list expansions that split a list of labels (and the
  # properties after it), so with several labels a script that ctest includes after the discovery sets them.
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${labels_script}"
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${T_LABELS}\" TIMEOUT 300 RUN_SERIAL \"${T_SERIAL}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
endfunction()
