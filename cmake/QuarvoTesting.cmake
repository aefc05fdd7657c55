# quarvo_add_test(NAME <name> LABEL <unit|component|peer|lab|gui> SOURCES ... LIBS ... [GUI] [OWN_MAIN] [TIMEOUT s])
# Builds one GoogleTest executable with a Qt application object and registers it with CTest under its
# label. GUI tests get a QApplication; every test runs on the offscreen Qt platform unless it sets another.
# OWN_MAIN: the sources bring their own entry point (tests that must set up things before the application).
function(quarvo_add_test)
    cmake_parse_arguments(T "GUI;OWN_MAIN;EPOLL" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    if(T_OWN_MAIN)
        target_link_libraries(${T_NAME} PRIVATE quarvo_test_support ${T_LIBS})
    elseif(T_EPOLL)
        target_link_libraries(${T_NAME} PRIVATE quarvo_test_main_epoll ${T_LIBS})
    elseif(T_GUI)
        target_link_libraries(${T_NAME} PRIVATE quarvo_test_main_gui ${T_LIBS})
    else()
        target_link_libraries(${T_NAME} PRIVATE quarvo_test_main ${T_LIBS})
    endif()
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(_env "QT_QPA_PLATFORM=offscreen;QUARVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUARVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
    if(QUARVO_SANITIZE)
        # The web engine's own allocations trip the type-mismatch check and leave leaks at exit; the
        # settings reach the programs the tests start as well.
        list(APPEND _env "ASAN_OPTIONS=new_delete_type_mismatch=0" "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
                         "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
    endif()
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${_env}")
endfunction()
