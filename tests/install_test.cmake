# Installs the build tree into a scratch DESTDIR and runs the installed
# programs on an example.
#   cmake -DBUILD_DIR=... -DEXAMPLES=... -DWORK=... -DAUDIO=ON|OFF -DFIT=ON|OFF -P install_test.cmake
file(REMOVE_RECURSE ${WORK})
set(ENV{DESTDIR} ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
    message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(expected usr/bin/quarvox usr/share/man/man1/quarvox.1.gz
             usr/bin/quarvox-decode usr/share/man/man1/quarvox-decode.1.gz
             usr/bin/quarvox-rip usr/share/man/man1/quarvox-rip.1.gz
             usr/bin/quarvox-convert usr/share/man/man1/quarvox-convert.1.gz
             usr/share/doc/quarvox/copyright usr/share/doc/quarvox/changelog.gz)
if(AUDIO)
    list(APPEND expected usr/bin/quarvox-render usr/share/man/man1/quarvox-render.1.gz
         usr/bin/quarvox-play usr/share/man/man1/quarvox-play.1.gz)
endif()
if(FIT)
    list(APPEND expected usr/bin/quarvox-fit usr/share/man/man1/quarvox-fit.1.gz)
endif()
foreach(installed ${expected})
    if(NOT EXISTS ${WORK}/${installed})
        message(FATAL_ERROR "not installed: ${installed}")
    endif()
endforeach()
execute_process(COMMAND ${WORK}/usr/bin/quarvox piano.txt WORKING_DIRECTORY ${EXAMPLES}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "$61 $32 $60 $15 $f0 $c3 $47 $25 \n")
    message(FATAL_ERROR "installed quarvox printed '${out}' with status ${rc}")
endif()
execute_process(COMMAND ${WORK}/usr/bin/quarvox-decode --version
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^quarvox-decode [0-9]+\\.[0-9]+\\.[0-9]+\n$")
    message(FATAL_ERROR "installed quarvox-decode --version printed '${out}' with status ${rc}")
endif()
# One second and a half of chip samples, two bytes each.
if(AUDIO)
    execute_process(COMMAND ${WORK}/usr/bin/quarvox-render piano.txt -o ${WORK}/piano.raw
                    WORKING_DIRECTORY ${EXAMPLES} RESULT_VARIABLE rc)
    file(SIZE ${WORK}/piano.raw length)
    if(NOT rc EQUAL 0 OR NOT length EQUAL 149148)
        message(FATAL_ERROR "installed quarvox-render wrote ${length} bytes with status ${rc}")
    endif()
endif()
execute_process(COMMAND ${WORK}/usr/bin/quarvox-rip --version
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^quarvox-rip [0-9]+\\.[0-9]+\\.[0-9]+\n$")
    message(FATAL_ERROR "installed quarvox-rip --version printed '${out}' with status ${rc}")
endif()
file(REMOVE_RECURSE ${WORK})
