# The workspace: the window-free application state (photos, undo, clipboard, export queue,
# autosave, the strip's decisions, charges, engine events, closing, the test script and the
# session defaults), driven by its tests through fake ports.
if(TARGET qm_model AND TARGET qm_engine)
  add_library(qm_workspace STATIC
    ${QM_SRC}/workspace/test_script.cpp
    ${QM_SRC}/workspace/photos.cpp
    ${QM_SRC}/workspace/workspace.cpp
    ${QM_SRC}/workspace/undo.cpp
    ${QM_SRC}/workspace/clipboard.cpp
    ${QM_SRC}/workspace/export_queue.cpp
    ${QM_SRC}/workspace/autosave.cpp
    ${QM_SRC}/workspace/strip_and_top_bar.cpp
    ${QM_SRC}/workspace/charges.cpp
    ${QM_SRC}/workspace/engine_events.cpp
    ${QM_SRC}/workspace/closing.cpp
    ${QM_SRC}/workspace/session_defaults.cpp)
  target_include_directories(qm_workspace PUBLIC ${QM_SRC})
  target_link_libraries(qm_workspace PUBLIC qm_model qm_engine qm_json qm_platform Threads::Threads)

  qm_test(test_workspace
    SOURCES ${QM_TESTS}/workspace/test_script_test.cpp ${QM_TESTS}/workspace/undo_test.cpp
            ${QM_TESTS}/workspace/photos_test.cpp ${QM_TESTS}/workspace/export_queue_test.cpp
            ${QM_TESTS}/workspace/strip_and_top_bar_test.cpp ${QM_TESTS}/workspace/events_test.cpp
            ${QM_TESTS}/workspace/closing_test.cpp
    LIBS qm_workspace)
  qm_bench(bench_workspace SOURCES ${QM_BENCH}/workspace/workspace_bench.cpp LIBS qm_workspace)
else()
  message(STATUS "Workspace: qm_model or qm_engine missing, the workspace is not built")
endif()
