# pelkor_subsystem(NAME DIR [DEPS ...]) makes the static library pelkor_NAME from
# every .cpp file in DIR and links it to the subsystem libraries it stands on.
set(PELKOR_SUBSYSTEMS "" CACHE INTERNAL "")
function(pelkor_subsystem name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/src/empty.cpp)
  endif()
  add_library(pelkor_${name} STATIC ${srcs})
  target_include_directories(pelkor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  foreach(dep ${ARGN})
    target_link_libraries(pelkor_${name} PUBLIC ${dep})
  endforeach()
  set(PELKOR_SUBSYSTEMS ${PELKOR_SUBSYSTEMS} pelkor_${name} CACHE INTERNAL "")
endfunction()

# pelkor_test_dir(NAME DIR LIBS...) builds one GoogleTest executable per
# *_test.cpp file in DIR and registers its tests with CTest.
function(pelkor_test_dir name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${srcs})
    get_filename_component(base ${src} NAME_WE)
    set(exe ${name}_${base})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main pthread)
    target_compile_definitions(${exe} PRIVATE PELKOR_TEST_DATA="${dir}")
    gtest_discover_tests(${exe} TEST_PREFIX "${exe}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
