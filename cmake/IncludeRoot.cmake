# Each library's public include root holds that library's headers and nothing
# else, so a header is reachable only through the libraries a target links:
# an include against the layering does not compile.
#
# quillet_include_root(<target>): makes ${CMAKE_BINARY_DIR}/include/<target>/
# with one entry, <target>, a symbolic link to the target's source folder, and
# makes that folder the target's PUBLIC include directory. Headers keep their
# spelling, "<target>/Header.h", and are edited in place.
function(quillet_include_root target)
    set(root "${CMAKE_BINARY_DIR}/include/${target}")
    set(link "${root}/${target}")
    file(MAKE_DIRECTORY "${root}")
    if(IS_SYMLINK "${link}")
        file(READ_SYMLINK "${link}" points_to)
        if(NOT points_to STREQUAL CMAKE_CURRENT_SOURCE_DIR)
            file(REMOVE "${link}")
        endif()
    endif()
    if(NOT IS_SYMLINK "${link}")
        file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${link}" SYMBOLIC)
    endif()
    target_include_directories(${target} PUBLIC "${root}")
endfunction()
