# The test data kept in the repository (testdata/README.md gives each file's origin and licence).
set(QUOREL_TESTDATA_DIR ${CMAKE_SOURCE_DIR}/testdata)

# Tells `target` where the test data is: QUOREL_TESTDATA_DIR, a path string.
function(quorel_use_testdata target)
  target_compile_definitions(${target} PRIVATE QUOREL_TESTDATA_DIR="${QUOREL_TESTDATA_DIR}")
endfunction()
