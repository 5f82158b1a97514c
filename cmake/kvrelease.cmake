# The release facts every part takes from one place: the project version (project() in the
# top-level CMakeLists.txt) and the release time, which is SOURCE_DATE_EPOCH when it is set and
# the time of the last commit otherwise, so that two builds of one commit are identical.
#
#   KV_VERSION            the project version, for --version, the library and the packages
#   KV_RELEASE_EPOCH      seconds since 1970 (a cache value scripts/package.sh sets)
#   kvversion.h           KV_VERSION_STRING for the programs' --version
#   kv_release_document(SOURCE OUTPUT [NAME=VALUE...])  a gzipped copy of SOURCE with @KV_...@
#                         (and the NAMEs given) filled in, made at build time, remade when
#                         SOURCE or the release facts change
set(KV_VERSION ${PROJECT_VERSION})

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(kv_epoch_default "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE kv_epoch_default OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT kv_epoch_default MATCHES "^[0-9]+$")
  # A source tree without history and no SOURCE_DATE_EPOCH: the start of the epoch, still fixed.
  set(kv_epoch_default 0)
endif()
set(KV_RELEASE_EPOCH "${kv_epoch_default}" CACHE STRING
    "Release time in seconds since 1970 (default: SOURCE_DATE_EPOCH, else the last commit)")

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
set(kv_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${KV_RELEASE_EPOCH}")
string(TIMESTAMP KV_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP KV_RELEASE_DATE_MAN "%Y-%m-%d" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${kv_saved_epoch}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/kvversion.h.in ${PROJECT_BINARY_DIR}/include/kvversion.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/include)
# Written only when a value changes, so documents are remade exactly then.
configure_file(${CMAKE_CURRENT_LIST_DIR}/kvrelease_values.cmake.in ${PROJECT_BINARY_DIR}/kvrelease_values.cmake @ONLY)

function(kv_release_document source output)
  set(extra "")
  foreach(definition ${ARGN})
    list(APPEND extra -D${definition})
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} ${extra} -DKV_VALUES=${PROJECT_BINARY_DIR}/kvrelease_values.cmake
            -DKV_SOURCE=${source} -DKV_OUTPUT=${output} -P ${PROJECT_SOURCE_DIR}/cmake/kvrelease_document.cmake
    DEPENDS ${source} ${PROJECT_BINARY_DIR}/kvrelease_values.cmake ${PROJECT_SOURCE_DIR}/cmake/kvrelease_document.cmake
    COMMENT "Writing ${output}" VERBATIM)
endfunction()
