# cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... [-DCOMMIT=...] -P shopify_sync_version.cmake
#
# Writes OUTPUT, the source of shopify_sync::version(), commit() and
# version_line(): the version and the commit the tool is built from. Run at
# every build; OUTPUT is rewritten only when its text changes, so that
# nothing is recompiled otherwise. The
# commit is COMMIT when given (a build from a tarball), else the checkout's
# HEAD, with "-dirty" when tracked files differ from it; "unknown" outside a
# git checkout.
if(NOT COMMIT)
    set(COMMIT unknown)
    find_program(GIT_EXECUTABLE git)
    if(GIT_EXECUTABLE)
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
            OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed
            ERROR_QUIET)
        if(NOT failed AND head)
            set(COMMIT ${head})
            execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain
                                    --untracked-files=no
                OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
            if(NOT failed AND changes)
                string(APPEND COMMIT -dirty)
            endif()
        endif()
    endif()
endif()
set(text "// Written by cmake/shopify_sync_version.cmake at build time.
#include \"version.hpp\"

const char* shopify_sync::version() { return \"${VERSION}\"; }
const char* shopify_sync::commit() { return \"${COMMIT}\"; }
const char* shopify_sync::version_line() { return \"shopify-sync ${VERSION} (commit ${COMMIT})\"; }
")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUTPUT} "${text}")
endif()
