# The lighting editor: its decisions over the workspace's records, and its panels drawn with
# ImGui (with the window toolkit and the account's prices).
if(TARGET qm_workspace)
  add_library(qm_editor STATIC
    ${QM_SRC}/editor/light_list.cpp ${QM_SRC}/editor/view.cpp ${QM_SRC}/editor/sliders.cpp
    ${QM_SRC}/editor/aim.cpp ${QM_SRC}/editor/side_panel.cpp)
  target_include_directories(qm_editor PUBLIC ${QM_SRC})
  target_link_libraries(qm_editor PUBLIC qm_workspace qm_model qm_json)
  qm_test(test_editor SOURCES ${QM_TESTS}/editor/decisions_test.cpp LIBS qm_editor)

  # Reads a placed light back out of an edit.json for the end-to-end run.
  add_executable(editor_probe ${QM_TESTS}/editor/editor_probe.cpp)
  target_link_libraries(editor_probe PRIVATE qm_model)
endif()

if(TARGET qm_editor AND TARGET qm_ui AND TARGET qm_account)
  add_library(qm_editor_ui STATIC
    ${QM_SRC}/editor/sliders_ui.cpp ${QM_SRC}/editor/light_list_ui.cpp ${QM_SRC}/editor/light_settings_ui.cpp
    ${QM_SRC}/editor/side_panel_ui.cpp ${QM_SRC}/editor/view_ui.cpp)
  target_include_directories(qm_editor_ui PUBLIC ${QM_SRC})
  target_link_libraries(qm_editor_ui PUBLIC qm_editor qm_workspace qm_ui qm_account)
  qm_test(test_editor_ui SOURCES ${QM_TESTS}/editor/panels_test.cpp LIBS qm_editor_ui)
  qm_bench(bench_editor SOURCES ${QM_BENCH}/editor/editor_bench.cpp LIBS qm_editor_ui)
  if(TARGET bench_editor)
    target_include_directories(bench_editor PRIVATE ${QM_TESTS})
  endif()
endif()
