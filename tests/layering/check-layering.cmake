# Builds each probe (BUILD_DIR, PROBES: "<target>:<header>" items) and fails
# unless every one fails to compile because its header is not found; then
# fails if a source under SOURCE_DIR/src reaches another folder by a relative
# path ("../"), which include roots cannot stop.

set(wrong)
foreach(probe IN LISTS PROBES)
    string(REGEX REPLACE ":.*" "" target "${probe}")
    string(REGEX REPLACE "^[^:]*:" "" header "${probe}")
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(REPLACE "." "\\." pattern "${header}")
    if(result EQUAL 0)
        list(APPEND wrong "${target}: ${header} compiles")
    elseif(output MATCHES "${pattern}: No such file or directory|'${pattern}' file not found")
        message(STATUS "${target}: ${header} not found, as it should be")
    else()
        list(APPEND wrong "${target}: failed for another reason:\n${output}")
    endif()
endforeach()

file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
foreach(source IN LISTS sources)
    file(STRINGS ${source} relative REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
    if(relative)
        list(APPEND wrong "${source}: ${relative}")
    endif()
endforeach()

if(wrong)
    list(JOIN wrong "\n" wrong)
    message(FATAL_ERROR "Includes against the layering:\n${wrong}")
endif()
