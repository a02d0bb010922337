# Records the source tree's revision and dirty flag when the build is
# configured; buildVersion prints them for developer builds.
set(NOLVANE_VCS_REVISION "")
set(NOLVANE_VCS_MODIFIED 0)
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE NOLVANE_VCS_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _rev_rc)
  if(NOT _rev_rc EQUAL 0)
    set(NOLVANE_VCS_REVISION "")
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE _status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _status STREQUAL "")
      set(NOLVANE_VCS_MODIFIED 1)
    endif()
  endif()
endif()
