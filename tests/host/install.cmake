# Installs the build tree into a prefix of its own, checks what was installed,
# and builds examples/embed.c against the installed files twice (through
# pkg-config and through a CMake project using find_package), running both.
file(REMOVE_RECURSE "${PREFIX}" "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(must)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown}\nfailed (${rc}):\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

must(${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}")

set(lib "${PREFIX}/${LIBDIR}")
foreach(f "${lib}/libpelkor.so" "${lib}/libpelkor.so.0" "${lib}/libpelkor.so.${VERSION}"
          "${PREFIX}/include/pelkor.h" "${PREFIX}/bin/pelkor" "${PREFIX}/bin/pelkor-pack" "${lib}/pkgconfig/pelkor.pc"
          "${lib}/cmake/Pelkor/PelkorConfig.cmake" "${lib}/cmake/Pelkor/PelkorConfigVersion.cmake")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
if(NOT IS_SYMLINK "${lib}/libpelkor.so" OR NOT IS_SYMLINK "${lib}/libpelkor.so.0")
  message(FATAL_ERROR "libpelkor.so and libpelkor.so.0 must be links to the versioned file")
endif()
must(readelf -d "${lib}/libpelkor.so.${VERSION}")
if(NOT out MATCHES "Library soname: \\[libpelkor\\.so\\.0\\]")
  message(FATAL_ERROR "the library's SONAME is not libpelkor.so.0:\n${out}")
endif()

# The installed runner finds the installed library by itself.
must("${PREFIX}/bin/pelkor" "${EXAMPLES}/hello.pk")
if(NOT out MATCHES "^Hello from Pelkor!\n")
  message(FATAL_ERROR "the installed runner printed:\n${out}")
endif()
# The installed package tool runs from the prefix too.
must("${PREFIX}/bin/pelkor-pack" --help)
if(NOT out MATCHES "^usage: pelkor-pack build SOURCE")
  message(FATAL_ERROR "the installed package tool printed:\n${out}")
endif()

set(want "20 + 22 = 42\n")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")

# Through pkg-config.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${lib}/pkgconfig")
must("${PKG_CONFIG}" --cflags --libs pelkor)
separate_arguments(pc UNIX_COMMAND "${out}")
must("${CC}" ${flags} "${EXAMPLES}/embed.c" ${pc} -o "${WORK}/embed_pkgconfig")
set(ENV{LD_LIBRARY_PATH} "${lib}")
must("${WORK}/embed_pkgconfig")
if(NOT out STREQUAL want)
  message(FATAL_ERROR "the example built through pkg-config printed:\n${out}")
endif()
unset(ENV{LD_LIBRARY_PATH})

# Through find_package in a project of its own.
must(${CMAKE_COMMAND} -S "${CONSUMER}" -B "${WORK}/consumer" -G "${GENERATOR}"
     "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DEXAMPLE=${EXAMPLES}/embed.c" "-DCMAKE_C_COMPILER=${CC}"
     "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
must(${CMAKE_COMMAND} --build "${WORK}/consumer")
must("${WORK}/consumer/embed")
if(NOT out STREQUAL want)
  message(FATAL_ERROR "the example built through find_package printed:\n${out}")
endif()
message(STATUS "installed, and the example built and ran through pkg-config and find_package")
