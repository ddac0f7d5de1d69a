# Fails when a source in FUZZ_DIR defines a fuzz entry point (a definition of
# LLVMFuzzerTestOneInput) and is not among BUILT, the sources the build makes
# targets of: such an entry point would be neither fuzzed nor replayed, and
# a binary left from an earlier build could pass for it.
#
#   include() it and call pelm_fuzz_unbuilt_entries(DIR BUILT), or
#   cmake -DFUZZ_DIR=... -DBUILT="a.cpp;b.cpp" -P unbuilt_entries.cmake
function(pelm_fuzz_unbuilt_entries dir built)
  file(GLOB sources RELATIVE ${dir} ${dir}/*.cpp)
  set(unbuilt)
  foreach(source IN LISTS sources)
    file(STRINGS ${dir}/${source} definitions REGEX "^extern \"C\" int LLVMFuzzerTestOneInput\\([^;]*$")
    list(FIND built ${source} index)
    if(definitions AND index EQUAL -1)
      list(APPEND unbuilt ${source})
    endif()
  endforeach()
  if(unbuilt)
    message(FATAL_ERROR "fuzz entry points that nothing builds in ${dir}: ${unbuilt}; "
      "give each a pelm_fuzz_entry() line in tools/fuzz/CMakeLists.txt")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND FUZZ_DIR)
  pelm_fuzz_unbuilt_entries(${FUZZ_DIR} "${BUILT}")
endif()
