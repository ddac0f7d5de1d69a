# Configures a copy of tools/fuzz/, as it stands when the test runs, on its
# own with both BUILD_FUZZERS and BUILD_TESTING off (so its libraries are
# targets that do not exist): once as it is, which must succeed, and once
# with one more entry point that no pelm_fuzz_entry() line builds, which
# must fail naming it. The first keeps an unrelated configure failure from
# passing for the second.
#
#   cmake -DFUZZ_SOURCE=<tools/fuzz> -DWORK=<scratch folder> -DGENERATOR=<generator>
#         [-DMAKE_PROGRAM=<its build program>] -P entry_left_out.cmake

foreach(name FUZZ_SOURCE WORK GENERATOR)
  if(NOT ${name})
    message(FATAL_ERROR "${name} is not given")
  endif()
endforeach()

set(entry_left_out left_out.cpp)

# Configures the copy in WORK/<case>, with `extra` (a file name, or "") as
# one more entry point; sets <case>_result and <case>_output.
function(configure_copy case extra)
  set(root ${WORK}/${case})
  file(REMOVE_RECURSE ${root})
  file(GLOB sources ${FUZZ_SOURCE}/CMakeLists.txt ${FUZZ_SOURCE}/*.cmake ${FUZZ_SOURCE}/*.cpp)
  file(COPY ${sources} DESTINATION ${root}/src/fuzz)
  if(extra)
    file(WRITE ${root}/src/fuzz/${extra}
      "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)\n{\n    return 0;\n}\n")
  endif()
  file(WRITE ${root}/src/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.16)\nproject(x NONE)\nadd_subdirectory(fuzz)\n")
  set(make_program)
  if(MAKE_PROGRAM)
    set(make_program -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${root}/src -B ${root}/build -G ${GENERATOR} ${make_program}
            -DBUILD_FUZZERS=OFF -DBUILD_TESTING=OFF
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(${case}_result "${result}" PARENT_SCOPE)
  set(${case}_output "${output}" PARENT_SCOPE)
endfunction()

configure_copy(as_it_is "")
if(NOT as_it_is_result STREQUAL "0")
  message(FATAL_ERROR "tools/fuzz/ as it is failed to configure (${as_it_is_result}):\n${as_it_is_output}")
endif()

configure_copy(one_more ${entry_left_out})
if(one_more_result STREQUAL "0")
  message(FATAL_ERROR "tools/fuzz/ configured with ${entry_left_out}, which nothing builds:\n${one_more_output}")
endif()
string(FIND "${one_more_output}" "${entry_left_out}" named)
if(named EQUAL -1)
  message(FATAL_ERROR "the configure failed without naming ${entry_left_out}:\n${one_more_output}")
endif()
message(STATUS "the configure failed, naming ${entry_left_out}")
