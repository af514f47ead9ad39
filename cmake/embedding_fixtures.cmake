# The generated embedding models of tests/embedding_fixtures, for any test or benchmark folder
# whatever its place in the build order (the targets named here are made in that folder).

# Builds the tiny models before `target` and tells it where they are (QUOREL_TINY_EMBEDDING_MODELS).
function(quorel_use_tiny_embedding_models target)
  add_dependencies(${target} quorel_tiny_embedding_models)
  target_link_libraries(${target} PRIVATE quorel_test_tiny_embedding_models)
  target_compile_definitions(${target} PRIVATE
    QUOREL_TINY_EMBEDDING_MODELS="${CMAKE_BINARY_DIR}/fixtures/embedding/tiny")
endfunction()

# Builds the benchmark model before `target` and tells it where it is (QUOREL_BENCH_EMBEDDING_MODEL).
function(quorel_use_bench_embedding_model target)
  add_dependencies(${target} quorel_bench_embedding_model)
  target_compile_definitions(${target} PRIVATE
    QUOREL_BENCH_EMBEDDING_MODEL="${CMAKE_BINARY_DIR}/fixtures/embedding/bench")
endfunction()
