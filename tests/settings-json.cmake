# Fails when the committed web/settings.json, which the install gives the settings page, differs
# from what the schema tool prints from the program's tables.
#   cmake [-DRUNNER="<emulator> <args>"] -DTOOL=<settings-schema> -DEXPECTED=<settings.json>
#         -P settings-json.cmake
cmake_policy(VERSION 3.25)
separate_arguments(runner UNIX_COMMAND "${RUNNER}")
execute_process(COMMAND ${runner} ${TOOL} OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed: ${status}")
endif()
file(READ ${EXPECTED} committed)
if(NOT printed STREQUAL committed)
    message(FATAL_ERROR "${EXPECTED} is not what the schema tool prints from the tables; write it "
                        "anew with: ${TOOL} > ${EXPECTED}")
endif()
message(STATUS "${EXPECTED} matches the tables")
