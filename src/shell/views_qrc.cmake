# Writes a Qt resource list of every file the views load, under the prefix "/views".
# Run with -DVIEWS=<views folder> -DQRC=<output .qrc>.
file(GLOB_RECURSE files RELATIVE "${VIEWS}" "${VIEWS}/*")
list(FILTER files EXCLUDE REGEX "(^|/)(CMakeLists\\.txt|[^/]*\\.cmake)$")
list(SORT files)
set(text "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/views\">\n")
foreach(file IN LISTS files)
  string(APPEND text "  <file alias=\"${file}\">${VIEWS}/${file}</file>\n")
endforeach()
string(APPEND text "</qresource>\n</RCC>\n")
# Rewritten only when the list changes, so an unchanged tree does not recompile the resources.
if(EXISTS "${QRC}")
  file(READ "${QRC}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${QRC}" "${text}")
endif()
