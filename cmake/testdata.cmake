# The test data kept in the repository (testdata/README.md gives each file's origin and licence).
set(QUOREL_TESTDATA_DIR ${CMAKE_SOURCE_DIR}/testdata)

# The tokenizer files are kept gzip-compressed; each is unpacked beside its archive when it is
# missing or older, through a temporary name so that a cut-off unpacking leaves no tokenizer.json.
file(GLOB quorel_packed_testdata ${QUOREL_TESTDATA_DIR}/tokenizers/*/tokenizer.json.gz)
foreach(packed IN LISTS quorel_packed_testdata)
  string(REGEX REPLACE "\\.gz$" "" unpacked ${packed})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packed})
  if(NOT EXISTS ${unpacked} OR ${packed} IS_NEWER_THAN ${unpacked})
    execute_process(COMMAND gzip -dc ${packed} OUTPUT_FILE ${unpacked}.part RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      file(REMOVE ${unpacked}.part)
      message(FATAL_ERROR "cannot unpack ${packed}")
    endif()
    file(RENAME ${unpacked}.part ${unpacked})
  endif()
endforeach()

# Tells `target` where the test data is: QUOREL_TESTDATA_DIR, a path string.
function(quorel_use_testdata target)
  target_compile_definitions(${target} PRIVATE QUOREL_TESTDATA_DIR="${QUOREL_TESTDATA_DIR}")
endfunction()
