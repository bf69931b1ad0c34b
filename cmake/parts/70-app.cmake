# The application shell: session and settings, undo, test hooks, the export queue, the strip and
# top bar decisions, and (once its neighbours exist) the main window's application object.

add_library(qm_shell_core STATIC
  ${QM_SRC}/session.cpp
  ${QM_SRC}/app_script.cpp)
target_include_directories(qm_shell_core PUBLIC ${QM_SRC})
target_link_libraries(qm_shell_core PUBLIC qm_json Threads::Threads)

qm_test(test_shell_core
  SOURCES ${QM_TESTS}/shell_session_test.cpp ${QM_TESTS}/shell_script_test.cpp
  LIBS qm_shell_core)
