# The lighting editor's decisions (drawing comes with the window toolkit).
if(TARGET qm_model)
  add_library(qm_editor STATIC
    ${QM_SRC}/editor/light_list.cpp ${QM_SRC}/editor/view_geometry.cpp ${QM_SRC}/editor/control_logic.cpp
    ${QM_SRC}/editor/aim.cpp)
  target_include_directories(qm_editor PUBLIC ${QM_SRC})
  target_link_libraries(qm_editor PUBLIC qm_model qm_json)
  qm_test(test_editor SOURCES ${QM_TESTS}/editor/decisions_test.cpp LIBS qm_editor)
endif()

# The panels drawn with ImGui over the shell's state; after every fragment is read, because the
# shell's targets are made late.
function(qm_editor_ui_targets)
  if(NOT TARGET qm_editor OR NOT TARGET qm_shell_logic OR NOT TARGET qm_ui OR NOT TARGET qm_account)
    return()
  endif()
  add_library(qm_editor_ui STATIC
    ${QM_SRC}/editor/controls.cpp ${QM_SRC}/editor/light_list_ui.cpp ${QM_SRC}/editor/light_settings.cpp
    ${QM_SRC}/editor/side_panel.cpp ${QM_SRC}/editor/photo_view.cpp)
  target_include_directories(qm_editor_ui PUBLIC ${QM_SRC})
  target_link_libraries(qm_editor_ui PUBLIC qm_editor qm_shell_logic qm_ui)
  if(TARGET qm_account)
    target_link_libraries(qm_editor_ui PUBLIC qm_account)
  endif()
  qm_test(test_editor_ui SOURCES ${QM_TESTS}/editor/panels_test.cpp LIBS qm_editor_ui)
  qm_bench(bench_editor SOURCES ${QM_BENCH}/editor/editor_bench.cpp LIBS qm_editor_ui)
  if(TARGET bench_editor)
    target_include_directories(bench_editor PRIVATE ${QM_TESTS})
  endif()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qm_editor_e2e_targets)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qm_editor_ui_targets)

# Placing a light through the whole program, once the program's target exists.
function(qm_editor_e2e_targets)
  add_executable(editor_probe ${QM_TESTS}/editor/editor_probe.cpp)
  target_link_libraries(editor_probe PRIVATE qm_model)
  find_program(QM_EDITOR_XVFB xvfb-run)
  if(TARGET Quillmoor AND QM_EDITOR_XVFB)
    add_test(NAME test_editor_e2e.place_candle
             COMMAND bash ${QM_TESTS}/editor/editor_e2e.sh $<TARGET_FILE:Quillmoor> $<TARGET_FILE:editor_probe> ${CMAKE_SOURCE_DIR})
    set_tests_properties(test_editor_e2e.place_candle PROPERTIES RESOURCE_LOCK gpu LABELS "gpu;window" TIMEOUT 480)
  endif()
endfunction()
