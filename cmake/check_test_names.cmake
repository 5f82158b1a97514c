# cmake -DKV_BUILD_DIR=DIR -P check_test_names.cmake
# Every CTest name of the build is readable and the same from one build to the next: no
# parameter printed as raw bytes (which hold pointers), no GoogleTest comment in a name.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -N WORKING_DIRECTORY ${KV_BUILD_DIR}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest -N failed in ${KV_BUILD_DIR}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" names "${listing}")
list(LENGTH names count)
set(bad "")
foreach(line ${names})
  string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${line}")
  if(name MATCHES "GetParam|-byte object| #")
    string(APPEND bad "\n  ${line}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "test names that print a parameter instead of naming its row:${bad}")
endif()
message(STATUS "${count} test names, all readable")
