# The fuzz targets, one per property; each is fuzz/<name>.cpp with its seed
# corpus in fuzz/corpus/<name>/. Read by fuzz/CMakeLists.txt (the libFuzzer
# programs) and by tests/fuzzcorpus (the same sources replaying the corpus in
# the ordinary test run).
set(QUILLET_FUZZ_TARGETS
    getstring_ascii
    getstring_unicode
    getstring_utf8
    getstring_crlf
    linebreaks
    getbytes_ascii
    getbytes_unicode
    getbytes_utf8
    textbuffer
)
set(QUILLET_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# quillet_fuzz_sources(<target> <name>): the target's source and what it
# needs to compile and link, for either way of running it.
function(quillet_fuzz_sources target name)
    target_sources(${target} PRIVATE ${QUILLET_FUZZ_DIR}/${name}.cpp ${QUILLET_FUZZ_DIR}/FuzzCheck.h)
    target_include_directories(${target} PRIVATE ${QUILLET_FUZZ_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE textfile textbuffer)
    quillet_warnings(${target})
endfunction()
