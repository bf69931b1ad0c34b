# The shell: the main window's application object over the workspace, with its ports to the
# renderer, engine, account and browser, the worker messages, the strip and top bar and the terms
# dialog drawn, the editor's panels and the browser's screen wired in, and the window's test
# hooks; and the terms gate's decisions.
if(TARGET qm_account)
  add_library(qm_shell_terms STATIC ${QM_SRC}/shell/terms.cpp)
  target_include_directories(qm_shell_terms PUBLIC ${QM_SRC})
  target_link_libraries(qm_shell_terms PUBLIC qm_account)
  qm_test(test_shell_terms SOURCES ${QM_TESTS}/shell/terms_test.cpp LIBS qm_shell_terms)
endif()

# The application needs every area; a build without one of them leaves it out.
set(QM_SHELL_NEEDS qm_workspace qm_shell_terms qm_editor_ui qm_browser_ui qm_account_ui
    qm_window qm_gpu qm_update)
set(QM_SHELL_MISSING "")
foreach(lib ${QM_SHELL_NEEDS})
  if(NOT TARGET ${lib})
    list(APPEND QM_SHELL_MISSING ${lib})
  endif()
endforeach()
if(QM_SHELL_MISSING)
  message(STATUS "Shell: ${QM_SHELL_MISSING} missing, the application is not built")
else()
  add_library(qm_shell STATIC
    ${QM_SRC}/shell/app.cpp ${QM_SRC}/shell/ports.cpp ${QM_SRC}/shell/worker_messages.cpp
    ${QM_SRC}/shell/window_test_hooks.cpp ${QM_SRC}/shell/strip_and_top_bar_ui.cpp ${QM_SRC}/shell/terms_ui.cpp
    ${QM_SRC}/shell/editor_panels.cpp ${QM_SRC}/shell/browser_screen.cpp)
  target_include_directories(qm_shell PUBLIC ${QM_SRC})
  target_link_libraries(qm_shell PUBLIC ${QM_SHELL_NEEDS} qm_browser qm_engine qm_account qm_picture)

  qm_test(test_shell_app SOURCES ${QM_TESTS}/shell/app_test.cpp LIBS qm_shell)
  qm_test(test_shell_files SOURCES ${QM_TESTS}/shell/user_files_test.cpp LIBS qm_shell)
endif()
