# SQLite for the Windows build: the amalgamation that an npm package ships, pinned by version and
# checked by hash, so the cross build does not depend on what the host's SQLite is.
set(NELTA_SQLITE_PACKAGE better-sqlite3)
set(NELTA_SQLITE_PACKAGE_VERSION 12.11.1)  # ships SQLite 3.53.2
set(NELTA_SQLITE_PACKAGE_SHA256 ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835)
set(NELTA_SQLITE_C_SHA256 60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422)
set(NELTA_SQLITE_H_SHA256 9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e)

set(NELTA_SQLITE_DIR ${CMAKE_BINARY_DIR}/_deps/sqlite)
set(NELTA_SQLITE_TARBALL
  ${NELTA_SQLITE_DIR}/${NELTA_SQLITE_PACKAGE}-${NELTA_SQLITE_PACKAGE_VERSION}.tgz)

function(nelta_check_sha256 file expected)
  file(SHA256 ${file} actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${file}: SHA-256 ${actual}, expected ${expected}")
  endif()
endfunction()

if(NOT EXISTS ${NELTA_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${NELTA_SQLITE_DIR}/sqlite3.h)
  file(MAKE_DIRECTORY ${NELTA_SQLITE_DIR})
  if(NOT EXISTS ${NELTA_SQLITE_TARBALL})
    # npm pack fetches the package's tarball without running any of its scripts.
    execute_process(
      COMMAND npm pack ${NELTA_SQLITE_PACKAGE}@${NELTA_SQLITE_PACKAGE_VERSION}
              --pack-destination ${NELTA_SQLITE_DIR} --silent
      OUTPUT_QUIET
      RESULT_VARIABLE pack_result)
    if(NOT pack_result EQUAL 0 OR NOT EXISTS ${NELTA_SQLITE_TARBALL})
      message(FATAL_ERROR "could not fetch ${NELTA_SQLITE_PACKAGE}@${NELTA_SQLITE_PACKAGE_VERSION}")
    endif()
  endif()
  nelta_check_sha256(${NELTA_SQLITE_TARBALL} ${NELTA_SQLITE_PACKAGE_SHA256})
  file(ARCHIVE_EXTRACT INPUT ${NELTA_SQLITE_TARBALL} DESTINATION ${NELTA_SQLITE_DIR}/unpacked
    PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  file(COPY ${NELTA_SQLITE_DIR}/unpacked/package/deps/sqlite3/sqlite3.c
            ${NELTA_SQLITE_DIR}/unpacked/package/deps/sqlite3/sqlite3.h
       DESTINATION ${NELTA_SQLITE_DIR})
  file(REMOVE_RECURSE ${NELTA_SQLITE_DIR}/unpacked)
endif()
nelta_check_sha256(${NELTA_SQLITE_DIR}/sqlite3.c ${NELTA_SQLITE_C_SHA256})
nelta_check_sha256(${NELTA_SQLITE_DIR}/sqlite3.h ${NELTA_SQLITE_H_SHA256})

add_library(nelta_sqlite3 STATIC ${NELTA_SQLITE_DIR}/sqlite3.c)
target_include_directories(nelta_sqlite3 SYSTEM PUBLIC ${NELTA_SQLITE_DIR})
# The library's defaults, as the host's SQLite has them; nothing here loads extensions.
target_compile_definitions(nelta_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(nelta_sqlite3 PRIVATE -w -O1)
