# Writes OUTPUT, a source file naming the commit the build comes from. The build runs it every
# time, so a new commit needs no new configure; the file is rewritten only when the commit
# changed, so only it compiles again. The commit is read only when SOURCE_DIR is a checkout of
# its own (not a copy inside another repository); otherwise it is "unknown".
#   cmake -DSOURCE_DIR=... -DOUTPUT=... [-DGIT_EXECUTABLE=...] -P revision.cmake
set(revision "unknown")
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE git_answer OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_failed ERROR_QUIET)
  if(NOT git_failed)
    string(REPLACE "\n" ";" git_answer "${git_answer}")
    list(GET git_answer 0 git_top)
    list(GET git_answer 1 git_commit)
    file(REAL_PATH "${git_top}" git_top)
    file(REAL_PATH "${SOURCE_DIR}" source_top)
    if(git_top STREQUAL source_top AND git_commit MATCHES "^[0-9a-f]+$")
      set(revision "${git_commit}")
    endif()
  endif()
endif()
set(text "// Written by cmake/revision.cmake at every build.
#include \"runner/revision.hpp\"

namespace velmora_algo_tamberline::runner {

const char* const MINER_REVISION = \"${revision}\";

}  // namespace velmora_algo_tamberline::runner
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old_text)
else()
  set(old_text "")
endif()
if(NOT old_text STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
