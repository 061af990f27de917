# VESK_BUILD_NUMBER: the fourth part of the DLL's file version, which tells two builds of one
# version apart. A release build sets it (-DVESK_BUILD_NUMBER=N, at most 65535); otherwise it
# is the number of commits in the source's git history, or 0 outside git. Each new commit
# makes the next build configure again, so the number follows the history.
function(vesk_build_number out)
  set(VESK_BUILD_NUMBER "" CACHE STRING "Build number in the DLL's file version (default: git commit count)")
  set(number "${VESK_BUILD_NUMBER}")
  if(number STREQUAL "")
    set(number 0)
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" RESULT_VARIABLE counted
        OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --absolute-git-dir
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" RESULT_VARIABLE found
        OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(counted EQUAL 0 AND count MATCHES "^[0-9]+$")
        set(number "${count}")
      endif()
      if(found EQUAL 0 AND EXISTS "${git_dir}/logs/HEAD")
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
          "${git_dir}/logs/HEAD")
      endif()
    endif()
  endif()
  if(NOT number MATCHES "^[0-9]+$" OR number GREATER 65535)
    message(FATAL_ERROR "VESK_BUILD_NUMBER must be a number from 0 to 65535, not '${number}'")
  endif()
  set(${out} "${number}" PARENT_SCOPE)
endfunction()
