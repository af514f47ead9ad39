# Libraries come from Debian packages (scripts/setup installs them); ONNX Runtime comes from the
# onnxruntime-node npm package, unpacked into .deps/onnxruntime by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
# Debian builds cpp-httplib as a library with TLS, zlib and brotli; its compile flags must match.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(QUOREL_ORT_DIR ${CMAKE_SOURCE_DIR}/.deps/onnxruntime CACHE PATH "Folder holding libonnxruntime.so.1.20.1")
set(QUOREL_ORT_LIBRARY ${QUOREL_ORT_DIR}/libonnxruntime.so.1.20.1)
if(NOT EXISTS ${QUOREL_ORT_LIBRARY})
  message(FATAL_ERROR "ONNX Runtime not found at ${QUOREL_ORT_LIBRARY}; run scripts/setup")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES IMPORTED_LOCATION ${QUOREL_ORT_LIBRARY} IMPORTED_NO_SONAME OFF)

# The reader and the test executables find libonnxruntime beside themselves.
set(CMAKE_BUILD_RPATH "$ORIGIN")
set(CMAKE_INSTALL_RPATH "$ORIGIN")

# Puts libonnxruntime beside an executable that links it, where its RPATH ($ORIGIN) finds it.
function(quorel_onnxruntime_beside target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUOREL_ORT_LIBRARY} $<TARGET_FILE_DIR:${target}>/libonnxruntime.so.1.20.1
    COMMAND ${CMAKE_COMMAND} -E create_symlink libonnxruntime.so.1.20.1 $<TARGET_FILE_DIR:${target}>/libonnxruntime.so.1
    VERBATIM)
endfunction()
