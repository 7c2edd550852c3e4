# Shared compile settings: warnings are errors everywhere.
add_library(tovarin_defaults INTERFACE)
target_compile_options(tovarin_defaults INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wformat=2
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>
  # GCC 12 reports impossible overlaps inside std::string concatenation at -O3.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-error=restrict>)

# tovarin_add_gtest(<name> SOURCES ... LIBS ...): one test executable, cases registered with CTest.
function(tovarin_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tovarin_defaults GTest::gtest GTest::gtest_main ${T_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
