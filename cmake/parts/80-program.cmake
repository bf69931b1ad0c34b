# The program, and its end-to-end runs under a virtual X server on lavapipe, one at a time with
# the other GPU tests.
if(TARGET qm_shell)
  set(main_sources ${QM_SRC}/main.cpp)
  if(TARGET qm_setup_app)
    list(APPEND main_sources ${QM_SRC}/main_setup.cpp)
  endif()
  add_executable(Quillmoor ${main_sources})
  target_link_libraries(Quillmoor PRIVATE qm_shell)
  if(TARGET qm_setup_app)
    target_link_libraries(Quillmoor PRIVATE qm_setup_app)
    target_compile_definitions(Quillmoor PRIVATE QM_HAVE_SETUP_WINDOW=1)
  endif()

  # What the window manager does for a script: the close request of a window's close button.
  add_executable(x_window ${QM_TESTS}/support/x_window.cpp ${QM_TESTS}/support/x_window_probe.cpp)
  target_include_directories(x_window PRIVATE ${QM_TESTS})
  target_link_libraries(x_window PRIVATE X11::X11)

  find_program(QM_XVFB_RUN_E2E xvfb-run)
endif()

if(TARGET Quillmoor AND QM_XVFB_RUN_E2E)
  foreach(case export export_frames export_frames_window desktop agree_click flick run_twice first_frame no_x prepare one_photo terms restore click menu undo browser setup agree views paste close3 signin purchase large0 large1 large3 close_export close_twice close_twice_maps close_rendering hostile)
    add_test(NAME test_shell_e2e.${case}
             COMMAND bash ${QM_TESTS}/shell/shell_e2e.sh $<TARGET_FILE:Quillmoor> ${CMAKE_SOURCE_DIR} ${case}
                     $<TARGET_FILE:x_window>)
    set_tests_properties(test_shell_e2e.${case} PROPERTIES RESOURCE_LOCK gpu LABELS "gpu;window" TIMEOUT 300)
  endforeach()
  # The export across the window's frames runs two to three times as long as the others.
  set_tests_properties(test_shell_e2e.export_frames_window PROPERTIES TIMEOUT 600)
  # The RAW sample is a full-size camera photo: two runs and an export of 8 megapixels.
  add_test(NAME test_shell_e2e.raw
           COMMAND bash ${QM_TESTS}/shell/shell_e2e.sh $<TARGET_FILE:Quillmoor> ${CMAKE_SOURCE_DIR} raw)
  set_tests_properties(test_shell_e2e.raw PROPERTIES RESOURCE_LOCK gpu LABELS "gpu;window" TIMEOUT 600)
  # Closing the window ends the engines it started, grandchildren included.
  foreach(case thumb prepare)
    add_test(NAME test_engine_exit_e2e.${case}
             COMMAND bash ${QM_TESTS}/engine/engine_exit_e2e.sh $<TARGET_FILE:Quillmoor> ${CMAKE_SOURCE_DIR}
                     $<TARGET_FILE:x_window> ${case})
    set_tests_properties(test_engine_exit_e2e.${case} PROPERTIES RESOURCE_LOCK gpu LABELS "gpu;window" TIMEOUT 180)
  endforeach()
  # Placing a light through the whole program.
  add_test(NAME test_editor_e2e.place_candle
           COMMAND bash ${QM_TESTS}/editor/editor_e2e.sh $<TARGET_FILE:Quillmoor> $<TARGET_FILE:editor_probe> ${CMAKE_SOURCE_DIR})
  set_tests_properties(test_editor_e2e.place_candle PROPERTIES RESOURCE_LOCK gpu LABELS "gpu;window" TIMEOUT 480)
  # The photo browser through the application.
  foreach(case grid choose click heic)
    add_test(NAME test_browser_e2e.${case}
             COMMAND bash ${QM_TESTS}/browser/browser_e2e.sh $<TARGET_FILE:Quillmoor> ${CMAKE_SOURCE_DIR} ${case})
    set_tests_properties(test_browser_e2e.${case} PROPERTIES RESOURCE_LOCK gpu LABELS "gpu;window" TIMEOUT 180)
  endforeach()
endif()
