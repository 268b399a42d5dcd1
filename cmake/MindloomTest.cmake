# mindloom_test_binary(<name> <label> <sources>... LIBRARIES <targets>...)
# One GoogleTest binary per source folder, registered with CTest under its label:
# unit (plain), ui (Qt Quick offscreen) or gui (needs a display: run under xvfb-run).
function(mindloom_test_binary name label)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LIBRARIES")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  mindloom_include_root(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} mindloom_test_fixtures GTest::gmock GTest::gtest)
  # Settings reach tests through compiled defaults (tests/fixtures), not ENVIRONMENT:
  # gtest_discover_tests splits a list-valued property into separate arguments.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label})
endfunction()
