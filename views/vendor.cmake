# Copies the parts of the npm language detector that the views load into views/vendor/eld.
# Run with -DSOURCE=<node_modules/eld> -DDEST=<views/vendor/eld>.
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
file(COPY "${SOURCE}/src/ngrams/small.js" DESTINATION "${DEST}/src/ngrams")
file(COPY "${SOURCE}/LICENSE" "${SOURCE}/package.json" DESTINATION "${DEST}")
