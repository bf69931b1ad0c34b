# The lighting editor's decisions (drawing comes with the window toolkit).
if(TARGET qm_model)
  add_library(qm_editor STATIC
    ${QM_SRC}/list.cpp ${QM_SRC}/ui_view.cpp ${QM_SRC}/ui_widgets.cpp ${QM_SRC}/ui_aim.cpp)
  target_include_directories(qm_editor PUBLIC ${QM_SRC})
  target_link_libraries(qm_editor PUBLIC qm_model qm_json)
  qm_test(test_editor SOURCES ${QM_TESTS}/editor_test.cpp LIBS qm_editor)
endif()
