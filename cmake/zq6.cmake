# Shared build helpers.

# Include roots: native code includes "os/zq6os.h", "app/...", ...; stand-in headers come as <rex/...>, <SDL3/SDL.h>.
set(ZQ6_NATIVE_DIR ${CMAKE_SOURCE_DIR}/native)
set(ZQ6_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${ZQ6_GENERATED_DIR})

# Every native folder becomes one OBJECT library named zq6_<folder>, made of the *.cpp, *.c and *.S files
# of that folder and its sub-folders (main.cpp excluded: it belongs to the executable alone).
# Extra sources (generated ones) can be given after the name.
set_property(GLOBAL PROPERTY ZQ6_NATIVE_LIBS "")
function(zq6_native_module name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  list(APPEND srcs ${ARGN})
  if(NOT srcs)
    # An empty folder still gets a target so that the link lines stay the same as the system grows.
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(zq6_${name} OBJECT ${srcs})
  target_include_directories(zq6_${name} PUBLIC ${ZQ6_NATIVE_DIR} ${ZQ6_GENERATED_DIR})
  target_link_libraries(zq6_${name} PUBLIC rexruntime Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY ZQ6_NATIVE_LIBS zq6_${name})
endfunction()

# A GoogleTest binary made of every test_*.cpp in the calling folder (or only of SOURCES when given);
# each test becomes a CTest test.
# SERIAL: run alone. LABELS: "unit" tests also run in the sanitized configuration; "window" tests need a display and Vulkan.
# APART: files that define a name one of their neighbours defines too, compiled on their own in unity builds.
function(zq6_test_binary name)
  cmake_parse_arguments(T "SERIAL" "" "LABELS;LIBS;SOURCES;APART" ${ARGN})
  if(T_SOURCES)
    set(srcs ${T_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(ZQ6_UNIT_TESTS_ONLY AND NOT "unit" IN_LIST T_LABELS)
    return()
  endif()
  if(NOT ZQ6_UNIT_TESTS AND "unit" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE zq6_native ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Under ThreadSanitizer a report in any process a test starts fails that test (see the file).
  if(ZQ6_TSAN)
    if(NOT TARGET zq6_tsan_reports)
      add_library(zq6_tsan_reports OBJECT ${CMAKE_SOURCE_DIR}/tests/support/tsan_reports.cpp)
      target_include_directories(zq6_tsan_reports PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      target_link_libraries(zq6_tsan_reports PRIVATE GTest::gtest)
    endif()
    target_link_libraries(${name} PRIVATE zq6_tsan_reports)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The test code itself gains nothing from -O2 but a third more compile time (GoogleTest's templates); the
  # code under test keeps its own optimisation.
  target_compile_options(${name} PRIVATE -O1)
  # Unity builds (ZQ6_UNITY_TESTS, on in the test command) compile eight test files as one: GoogleTest's and
  # the project's headers are parsed once for the eight, which halves the tests' compile time on small
  # machines.
  if(ZQ6_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(T_APART)
      list(TRANSFORM T_APART PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
      set_source_files_properties(${T_APART} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  # SERIAL: the tests share one X display with the rest of the suite (keyboard focus, for one, is the
  # display's), so none may run beside them.
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  # No test writes pipeline files into the user's cache folder: those that test them name a folder of
  # their own (ZQ6_PIPELINE_CACHE_DIR) and lift the switch.
  # The TSan configuration's reports are judged by the test programs themselves, which leave out the
  # Vulkan driver's and layers' own (tests/support/tsan_reports.cpp); a process's status does not count them.
  if(ZQ6_TSAN)
    set(tsan ENVIRONMENT_MODIFICATION
             "TSAN_OPTIONS=string_append: suppressions=${CMAKE_SOURCE_DIR}/tests/tsan_suppressions.txt exitcode=0")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 ENVIRONMENT "ZQ6_PIPELINE_CACHE=off" ${serial}
                                  ${tsan})
endfunction()
