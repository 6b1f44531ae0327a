# Checks that a test source and its descriptor table agree: each descriptor's
# name stands at its start line and column, and each site listed in SITES
# ("line:column" pairs) begins an assertion.
#
#   cmake -DSOURCE=path "-DSITES=59:5;60:5" -P check_sites.cmake
#
# Works on the whole text rather than on a CMake list of lines, which would
# split lines at semicolons and merge them at brackets.
file(READ ${SOURCE} text)
set(problems "")

# The text of line `number` (counted from 1) from `column` (counted from 1)
# on; empty past the end of the line or of the file.
function(text_at number column out)
    set(rest "${text}")
    set(line 1)
    while(line LESS number)
        string(FIND "${rest}" "\n" newline)
        if(newline EQUAL -1)
            set(${out} "" PARENT_SCOPE)
            return()
        endif()
        math(EXPR newline "${newline} + 1")
        string(SUBSTRING "${rest}" ${newline} -1 rest)
        math(EXPR line "${line} + 1")
    endwhile()
    string(FIND "${rest}" "\n" newline)
    string(SUBSTRING "${rest}" 0 ${newline} rest)
    string(LENGTH "${rest}" length)
    if(column GREATER length)
        set(${out} "" PARENT_SCOPE)
    else()
        math(EXPR offset "${column} - 1")
        string(SUBSTRING "${rest}" ${offset} -1 rest)
        set(${out} "${rest}" PARENT_SCOPE)
    endif()
endfunction()

string(REGEX MATCHALL "\\.name = \"[^\"]+\",[^}]*\\.start_line = [0-9]+,[^}]*\\.start_column = [0-9]+"
       descriptors "${text}")
if(NOT descriptors)
    string(APPEND problems "no descriptors found\n")
endif()
foreach(d IN LISTS descriptors)
    string(REGEX REPLACE ".*\\.name = \"([^\"]+)\".*" "\\1" name "${d}")
    string(REGEX REPLACE ".*\\.start_line = ([0-9]+).*" "\\1" line "${d}")
    string(REGEX REPLACE ".*\\.start_column = ([0-9]+).*" "\\1" column "${d}")
    text_at(${line} ${column} rest)
    string(FIND "${rest}" "${name}" at)
    if(NOT at EQUAL 0)
        string(APPEND problems "${name} is not at line ${line}, column ${column}\n")
    endif()
endforeach()

foreach(site IN LISTS SITES)
    string(REPLACE ":" ";" parts "${site}")
    list(GET parts 0 line)
    list(GET parts 1 column)
    text_at(${line} ${column} rest)
    if(NOT rest MATCHES "^(REQUIRE|CHECKED_AT)")
        string(APPEND problems "no assertion at ${site}\n")
    endif()
endforeach()

if(problems)
    message(FATAL_ERROR "${SOURCE}:\n${problems}")
endif()
