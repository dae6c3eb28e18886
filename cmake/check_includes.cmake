# Refuses any source that includes a file by climbing out of its folder
# (#include "../..."): every include names its file from a root on the
# include path (a layer's view, tests/, fuzz/, the root's units), so that
# the include path alone decides what a source can see, and an include that
# reaches around a layer fails the build.
# Run at configure time (include()) and as the test source_includes
# (cmake -DVANTREL_ROOT=<source dir> -P cmake/check_includes.cmake).
if(NOT DEFINED VANTREL_ROOT)
  set(VANTREL_ROOT ${PROJECT_SOURCE_DIR})
endif()
file(GLOB vantrel_checked ${VANTREL_ROOT}/*.cpp ${VANTREL_ROOT}/*.h)
foreach(dir platform tests fuzz bench)
  file(GLOB_RECURSE found ${VANTREL_ROOT}/${dir}/*.cpp ${VANTREL_ROOT}/${dir}/*.h)
  list(APPEND vantrel_checked ${found})
endforeach()
set(vantrel_refused "")
foreach(source IN LISTS vantrel_checked)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH name ${VANTREL_ROOT} ${source})
    string(APPEND vantrel_refused "\n  ${name}: ${line}")
  endforeach()
endforeach()
if(vantrel_refused)
  message(FATAL_ERROR "includes that climb out of a folder (name the file from a root on the "
                      "include path instead):${vantrel_refused}")
endif()
