# Fails unless the VST 3 module's dynamic symbol table defines exactly GetPluginFactory, ModuleEntry and ModuleExit.
# Usage: cmake -DNM=<nm> -DBINARY=<module .so> -P CheckVst3Exports.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${BINARY}"
    OUTPUT_VARIABLE symbols
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${BINARY}")
endif()

string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names)
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
    list(APPEND names "${name}")
endforeach()
list(SORT names)

if(NOT names STREQUAL "GetPluginFactory;ModuleEntry;ModuleExit")
    message(FATAL_ERROR "unexpected exports: ${names}")
endif()
message(STATUS "exports: ${names}")
