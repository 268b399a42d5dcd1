# mindloom_test_binary(<name> <label> <sources>... LIBRARIES <targets>... [MAIN <target>])
# One GoogleTest binary per source folder, registered with CTest under its label:
# unit (plain), ui (Qt Quick offscreen) or gui (needs a display: run under xvfb-run). MAIN
# replaces the label's main, for a binary that must prepare something before its application
# object exists.
function(mindloom_test_binary name label)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "MAIN" "LIBRARIES")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  mindloom_include_root(${name})
  if(NOT label STREQUAL "gui")
    set_property(GLOBAL APPEND PROPERTY MINDLOOM_HEADLESS_TESTS ${name})
  endif()
  set(main mindloom_test_main)
  if(arg_MAIN)
    set(main ${arg_MAIN})
  elseif(label STREQUAL "ui")
    set(main mindloom_ui_test_main)
  elseif(label STREQUAL "gui")
    set(main mindloom_gui_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} mindloom_test_fixtures ${main} GTest::gmock GTest::gtest)
  set_property(TARGET ${name} PROPERTY MINDLOOM_IMPLIED_LINKS mindloom_test_fixtures ${main})
  # Settings reach tests through compiled defaults (tests/fixtures), not ENVIRONMENT:
  # gtest_discover_tests splits a list-valued property into separate arguments.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label})
endfunction()

# mindloom_fuzzer(<name> <sources>... LIBRARIES <targets>...)
# A libFuzzer target beside the tests of the folder whose parser it feeds. Built only in a clang
# tree configured with -DMINDLOOM_FUZZ=ON (scripts/test, scripts/fuzz), where every library is instrumented;
# tests/fuzz writes each target's seed corpus into <build>/fuzz-corpus/<name>.
function(mindloom_fuzzer name)
  if(NOT MINDLOOM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  # Compiled as the libraries are, not as the test code around it (MINDLOOM_TEST_COMPILE_OPTIONS):
  # the inline parts of the parser it feeds compile into its own source, and their coverage
  # counters are what guide the search.
  get_directory_property(library_options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  set_target_properties(${name} PROPERTIES COMPILE_OPTIONS "${library_options}")
  mindloom_include_root(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY MINDLOOM_FUZZERS ${name})
endfunction()
