# One static library per layer; sources are picked up by glob so that a new file
# needs no CMake change. ikm_add_layer(NAME DIR [EXCLUDE regex] [EXTRA files] DEPS ...)
#
# A layer publishes only its own folder: its include root holds a single link, named like
# the folder (e.g. "image" -> src/image), so "#include "pipeline/x.h"" compiles only in
# targets that link the pipeline. An include that climbs a layer is a build error.
function(ikm_add_layer name dir)
  cmake_parse_arguments(L "" "EXCLUDE" "EXTRA;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp")
  if(L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  list(APPEND srcs ${L_EXTRA})
  if(NOT srcs)
    set(srcs "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(${name} STATIC ${srcs})
  ikm_publish_folder(${name} ${dir})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  target_link_libraries(${name} PRIVATE ikm_warnings)
endfunction()

# Makes src/DIR visible as "DIR/..." to NAME and to every target that links it.
function(ikm_publish_folder name dir)
  set(root "${CMAKE_BINARY_DIR}/layers/${name}")
  get_filename_component(parent "${root}/${dir}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  if(NOT EXISTS "${root}/${dir}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/${dir}" "${root}/${dir}" SYMBOLIC)
  endif()
  target_include_directories(${name} PUBLIC "${root}")
endfunction()

# One GoogleTest binary per layer: tests/<layer>/test_*.cpp. A test sees the headers of the
# layers it links, the test helpers and nothing else. ENV: VAR=value pairs for its CTest runs.
function(ikm_add_layer_tests layer)
  cmake_parse_arguments(T "" "" "DEPS;ENV" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${layer}/test_*.cpp"
       "${CMAKE_SOURCE_DIR}/tests/common/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${layer} ${srcs})
  target_include_directories(test_${layer} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(test_${layer} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main ikm_warnings)
  target_compile_definitions(test_${layer} PRIVATE
    IKM_FIXTURES_DIR="${IKM_FIXTURES_DIR}"
    IKM_BINARY_DIR="${CMAKE_BINARY_DIR}"
    IKM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    IKM_TOOLS_DIR="${IKM_TOOLS_DIR}")
  # The label lets a build run one layer's tests (ctest -L pipeline).
  set(props TIMEOUT 600 LABELS ${layer})
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(test_${layer} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
