# Writes the version header that src/options/version.cpp includes: the release number
# and, in a git checkout, the commit and its date. Run at every build (cmake -P); the
# header is rewritten only when its text changes, so a build with nothing new compiles
# and links nothing again.
#
#   cmake -DSOURCE_DIR=DIR -DRELEASE=X.Y.Z -DOUTPUT=FILE -P scripts/version-stamp.cmake
set(commit "")
set(commit_date "")
if(EXISTS "${SOURCE_DIR}/.git")
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
      OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
      set(commit "")
    else()
      execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" show -s --format=%cs HEAD
        OUTPUT_VARIABLE commit_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      # Tracked files that differ from the commit: the program is not that commit.
      execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" diff --quiet HEAD --
        RESULT_VARIABLE dirty OUTPUT_QUIET ERROR_QUIET)
      if(dirty)
        string(APPEND commit "-dirty")
      endif()
    endif()
  endif()
endif()

set(text "// Written by scripts/version-stamp.cmake at build time.
#define VISTRUE_RELEASE \"${RELEASE}\"
#define VISTRUE_COMMIT \"${commit}\"
#define VISTRUE_COMMIT_DATE \"${commit_date}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
