# One library per area: every .cpp of the folder except tests, fuzz targets and
# benchmarks. Tests (`*_test.cpp`) link into one binary per area.
#
#   veyra_area(NAME <target> [SERIAL_TESTS] [DEPS <targets/libs>...] [TEST_DEPS <libs>...])
#
# SERIAL_TESTS: the area's tests drive real peers and timing-sensitive
# traffic; CTest runs them one at a time, with nothing else beside them.
function(veyra_area)
  cmake_parse_arguments(A "SERIAL_TESTS" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # A subfolder with a CMakeLists.txt of its own builds its own target.
  file(GLOB_RECURSE _own CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(c IN LISTS _own)
    get_filename_component(_d ${c} DIRECTORY)
    string(LENGTH "${_d}/" _n)
    foreach(f IN LISTS _all)
      string(SUBSTRING "${f}" 0 ${_n} _head)
      if(_head STREQUAL "${_d}/")
        list(REMOVE_ITEM _all ${f})
      endif()
    endforeach()
  endforeach()
  set(_src)
  set(_tests)
  set(_fuzz)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND _fuzz ${f})
    elseif(f MATCHES "_bench\\.cpp$")
    else()
      list(APPEND _src ${f})
    endif()
  endforeach()

  if(_src)
    add_library(${A_NAME} STATIC ${_src})
    target_include_directories(${A_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    # Header-only so far.
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS} Threads::Threads)
  endif()

  if(VEYRA_TESTS AND _tests)
    add_executable(${A_NAME}_tests ${_tests})
    target_link_libraries(${A_NAME}_tests PRIVATE ${A_NAME} ${A_TEST_DEPS} veyra_test_support GTest::gmock
                          GTest::gtest_main)
    target_compile_definitions(${A_NAME}_tests PRIVATE
      VEYRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(_props TIMEOUT 120 LABELS ${A_NAME})
    if(A_SERIAL_TESTS)
      list(APPEND _props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${A_NAME}_tests DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endif()

  if(VEYRA_FUZZ)
    foreach(f IN LISTS _fuzz)
      get_filename_component(_n ${f} NAME_WE)
      add_executable(${_n} ${f})
      target_link_libraries(${_n} PRIVATE ${A_NAME} -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY VEYRA_FUZZERS ${_n})
    endforeach()
  endif()
endfunction()
