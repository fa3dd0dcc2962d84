# Copies the parts of the npm language detector that the views load into views/vendor/eld; its
# n-gram table is rewritten by scripts/vendor-ngrams.mjs as data parsed from JSON.
# Run with -DSOURCE=<node_modules/eld> -DDEST=<views/vendor/eld> -DNODE=<node>.
if(NOT EXISTS "${SOURCE}/src/entries/static.small.js")
  message(FATAL_ERROR "The language detector is not installed (${SOURCE}); run scripts/setup.")
endif()
file(REMOVE_RECURSE "${DEST}")
file(GLOB detector_modules "${SOURCE}/src/*.js")
list(FILTER detector_modules EXCLUDE REGEX "\\.dev\\.js$")
file(COPY ${detector_modules} DESTINATION "${DEST}/src")
# The detector imports its development helper at load time, so it has to come along.
file(COPY "${SOURCE}/src/saveLanguageSubset.dev.js" DESTINATION "${DEST}/src")
file(COPY "${SOURCE}/src/entries/static.small.js" DESTINATION "${DEST}/src/entries")
file(MAKE_DIRECTORY "${DEST}/src/ngrams")
execute_process(
  COMMAND "${NODE}" "${CMAKE_CURRENT_LIST_DIR}/../scripts/vendor-ngrams.mjs" "${SOURCE}/src/ngrams/small.js"
          "${DEST}/src/ngrams/small.js"
  RESULT_VARIABLE ngrams_status)
if(NOT ngrams_status EQUAL 0)
  message(FATAL_ERROR "The language detector's n-gram table could not be rewritten (${ngrams_status}).")
endif()
file(COPY "${SOURCE}/LICENSE" "${SOURCE}/package.json" DESTINATION "${DEST}")
