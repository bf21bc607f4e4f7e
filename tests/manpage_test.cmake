# Renders a manual page with every groff warning on; any warning fails.
#   cmake -DGROFF=... -DPAGE=... -P manpage_test.cmake
execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${PAGE}
                RESULT_VARIABLE rc ERROR_VARIABLE warnings)
if(rc OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${PAGE} does not render cleanly (status ${rc}):\n${warnings}")
endif()
