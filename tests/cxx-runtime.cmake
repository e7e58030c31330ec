# Fails when the program's library needs anything from the C++ runtime although it is built
# without exceptions: a single throwing library call (string_view::substr, operator new, ...)
# links the runtime's whole exception machinery statically into sensor.cgi, which costs tens of
# KiB and start-up work of every request.
#   cmake -DNM=<nm> -DARCHIVE=<libsensor_core.a> -P cxx-runtime.cmake
cmake_policy(VERSION 3.25)
execute_process(COMMAND ${NM} --defined-only ${ARCHIVE} OUTPUT_VARIABLE defined_text
                RESULT_VARIABLE defined_status)
execute_process(COMMAND ${NM} -u ${ARCHIVE} OUTPUT_VARIABLE undefined_text
                RESULT_VARIABLE undefined_status)
if(NOT defined_status EQUAL 0 OR NOT undefined_status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${ARCHIVE}")
endif()

# The last word of each line is a mangled name, which holds no character that CMake lists treat
# specially; the archive's member headers end in a colon.
function(symbols_of text out)
    string(REPLACE "\n" ";" lines "${text}")
    set(names "")
    foreach(line IN LISTS lines)
        string(REGEX MATCH "[^ ]+$" name "${line}")
        if(name AND NOT name MATCHES ":$")
            list(APPEND names "${name}")
        endif()
    endforeach()
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbols_of("${defined_text}" defined)
symbols_of("${undefined_text}" undefined)
set(runtime_prefix "^(_ZSt|_ZNSt|_ZNKSt|_ZTISt|_ZTVSt|_Znw|_Zna|_Zdl|_Zda|__cxa_|__gxx_|_Unwind_)")
set(needed "")
foreach(symbol IN LISTS undefined)
    if(symbol MATCHES "${runtime_prefix}" AND NOT symbol IN_LIST defined)
        list(APPEND needed "${symbol}")
    endif()
endforeach()
list(REMOVE_DUPLICATES needed)
if(needed)
    list(JOIN needed "\n  " shown)
    message(FATAL_ERROR "sensor_core needs from the C++ runtime:\n  ${shown}\n"
                        "Use a form that cannot throw, such as slice() for string_view::substr.")
endif()
message(STATUS "sensor_core needs nothing from the C++ runtime")
