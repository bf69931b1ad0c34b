# The application shell: the test script, the photo list, undo, the export queue, autosave, the strip
# and top bar, charges, the terms gate, and (once its neighbours exist) the main window's
# application object.

add_library(qm_shell_core STATIC
  ${QM_SRC}/workspace/test_script.cpp)
target_include_directories(qm_shell_core PUBLIC ${QM_SRC})
target_link_libraries(qm_shell_core PUBLIC qm_json qm_platform Threads::Threads)

qm_test(test_shell_core
  SOURCES ${QM_TESTS}/workspace/test_script_test.cpp
  LIBS qm_shell_core)

# Targets that need other areas' libraries; run once every fragment has been read, since some of
# those fragments sort after this one.
function(qm_shell_targets)
  if(NOT TARGET qm_model)
    message(STATUS "Shell: qm_model missing, the shell's logic is not built")
    return()
  endif()
  # The window-free shell: photo list, undo, clipboard, export queue, saving, strip, charges.
  add_library(qm_shell_logic STATIC
    ${QM_SRC}/workspace/photos.cpp
    ${QM_SRC}/workspace/undo.cpp
    ${QM_SRC}/workspace/clipboard.cpp
    ${QM_SRC}/workspace/export_queue.cpp
    ${QM_SRC}/workspace/autosave.cpp
    ${QM_SRC}/workspace/strip_and_top_bar.cpp
    ${QM_SRC}/workspace/charges.cpp
    ${QM_SRC}/workspace/engine_events.cpp
    ${QM_SRC}/workspace/closing.cpp)
  target_include_directories(qm_shell_logic PUBLIC ${QM_SRC})
  target_link_libraries(qm_shell_logic PUBLIC qm_shell_core qm_model)

  qm_test(test_shell_logic
    SOURCES ${QM_TESTS}/workspace/undo_test.cpp ${QM_TESTS}/workspace/photos_test.cpp ${QM_TESTS}/workspace/export_queue_test.cpp
            ${QM_TESTS}/workspace/strip_and_top_bar_test.cpp ${QM_TESTS}/workspace/events_test.cpp
            ${QM_TESTS}/workspace/closing_test.cpp
    LIBS qm_shell_logic)
  qm_bench(bench_shell SOURCES ${QM_BENCH}/workspace/workspace_bench.cpp LIBS qm_shell_logic)

  if(NOT TARGET qm_account OR NOT TARGET qm_engine)
    message(STATUS "Shell: the engine or account library is missing, the shell's account side is not built")
    return()
  endif()
  # The terms gate's decisions, and the settings defaults that need the engine.
  add_library(qm_shell_account STATIC
    ${QM_SRC}/shell/terms_gate.cpp
    ${QM_SRC}/workspace/session_defaults.cpp)
  target_include_directories(qm_shell_account PUBLIC ${QM_SRC})
  target_link_libraries(qm_shell_account PUBLIC qm_shell_logic qm_account qm_engine)

  qm_test(test_shell_account SOURCES ${QM_TESTS}/shell/terms_gate_test.cpp LIBS qm_shell_account)

  # The application waits for the editor's panels, whose targets are made in a later deferred call.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qm_shell_app_targets)
endfunction()

function(qm_shell_app_targets)
  if(NOT TARGET qm_window OR NOT TARGET qm_gpu OR NOT TARGET qm_update)
    message(STATUS "Shell: the window, renderer or updater library is missing, Quillmoor is not built")
    return()
  endif()
  # The application object, its frame and the shell's drawing.
  set(shell_sources
    ${QM_SRC}/shell/app.cpp ${QM_SRC}/shell/ports.cpp ${QM_SRC}/shell/worker_messages.cpp
    ${QM_SRC}/shell/window_test_hooks.cpp ${QM_SRC}/shell/strip_and_top_bar_ui.cpp ${QM_SRC}/shell/terms_dialog.cpp)
  # The editor's panels replace the stand-ins once their library exists.
  set(shell_defs "")
  if(TARGET qm_editor_ui)
    list(APPEND shell_sources ${QM_SRC}/shell/editor_panels.cpp)
    set(editor_libs qm_editor_ui)
    set(shell_defs QM_HAVE_EDITOR_UI=1)
  else()
    list(APPEND shell_sources ${QM_SRC}/shell/editor_stub.cpp)
    set(editor_libs "")
  endif()
  # The photo browser's screen, once its library is built.
  if(TARGET qm_browser_ui)
    list(APPEND shell_sources ${QM_SRC}/shell/browser_screen.cpp)
    list(APPEND editor_libs qm_browser_ui qm_browser)
  else()
    list(APPEND shell_sources ${QM_SRC}/shell/browser_screen_none.cpp)
  endif()
  add_library(qm_shell STATIC ${shell_sources})
  target_include_directories(qm_shell PUBLIC ${QM_SRC})
  if(shell_defs)
    target_compile_definitions(qm_shell PRIVATE ${shell_defs})
  endif()
  target_link_libraries(qm_shell PUBLIC qm_shell_account qm_account_ui qm_window qm_gpu qm_engine qm_account qm_update qm_picture
                        ${editor_libs})

  qm_test(test_shell_app SOURCES ${QM_TESTS}/shell/app_test.cpp LIBS qm_shell)
  qm_test(test_shell_files SOURCES ${QM_TESTS}/shell/user_files_test.cpp LIBS qm_shell)

  set(main_sources ${QM_SRC}/main.cpp)
  if(TARGET qm_setup_app)
    list(APPEND main_sources ${QM_SRC}/main_setup.cpp)
  endif()
  add_executable(Quillmoor ${main_sources})
  target_link_libraries(Quillmoor PRIVATE qm_shell)
  # End-to-end runs under a virtual X server, on lavapipe, one at a time with the other GPU tests.
  find_program(QM_SHELL_XVFB xvfb-run)
  # What the window manager does for a script: the close request of a window's close button.
  add_executable(x_window ${QM_TESTS}/support/x_window.cpp ${QM_TESTS}/support/x_window_probe.cpp)
  target_include_directories(x_window PRIVATE ${QM_TESTS})
  target_link_libraries(x_window PRIVATE X11::X11)
  if(QM_SHELL_XVFB)
    foreach(case export export_frames export_frames_window desktop prepare one_photo terms restore click menu undo browser setup agree views paste close3 signin purchase large0 large1 large3 close_export close_twice)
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
  endif()
  if(TARGET qm_setup_app)
    target_link_libraries(Quillmoor PRIVATE qm_setup_app)
    target_compile_definitions(Quillmoor PRIVATE QM_HAVE_SETUP_WINDOW=1)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qm_shell_targets)
