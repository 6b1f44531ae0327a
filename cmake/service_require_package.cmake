# service_require_package(<package> <option> [<find_package arguments>...])
#
# Finds <package> for the optional part of the build that <option> turns on,
# e.g. the tests (SERVICE_BUILD_TESTS) or the benchmarks
# (SERVICE_BUILD_BENCHMARKS). Call it where <option> is known to be ON:
#
#     if(SERVICE_BUILD_BENCHMARKS)
#         service_require_package(benchmark SERVICE_BUILD_BENCHMARKS)
#         add_subdirectory(bench)
#     endif()
#
# Any further arguments (a version, CONFIG, COMPONENTS ...) go to find_package.
# When the package is missing, the configure stops with one line that names
# the package and the option that leaves the part out, in place of CMake's
# report of every file and variable it tried. (The line starts with a space,
# which keeps CMake from wrapping it.) A macro, so that the variables
# find_package sets (<package>_FOUND, <package>_VERSION ...) reach the caller.
macro(service_require_package service_package service_option)
    find_package(${service_package} ${ARGN} QUIET)
    if(NOT ${service_package}_FOUND)
        message(FATAL_ERROR " ${service_package} not found, needed by ${service_option}: install it "
                            "(scripts/install-deps) or configure with -D${service_option}=OFF")
    endif()
endmacro()

# service_require_pkg_config_module(<prefix> <module> <option>)
#
# The same for a package that ships only a pkg-config file: finds <module>
# with pkg_check_modules and defines the imported target PkgConfig::<prefix>,
# or stops with the same one line.
macro(service_require_pkg_config_module service_prefix service_module service_option)
    service_require_package(PkgConfig ${service_option})
    pkg_check_modules(${service_prefix} QUIET IMPORTED_TARGET ${service_module})
    if(NOT ${service_prefix}_FOUND)
        message(FATAL_ERROR " ${service_module} not found, needed by ${service_option}: install it "
                            "(scripts/install-deps) or configure with -D${service_option}=OFF")
    endif()
endmacro()
