# The window toolkit: ImGui with our own GLFW input glue, panels and modals (qm_ui, no window
# needed), and the native window with its Vulkan presentation and ImGui renderer (qm_window).
pkg_check_modules(QM_IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(QM_GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(QM_FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
find_package(PNG REQUIRED)
find_package(X11 REQUIRED)

add_library(qm_ui STATIC
  ${QM_SRC}/platform/input.cpp
  ${QM_SRC}/platform/ui_layout.cpp)
target_include_directories(qm_ui PUBLIC ${QM_SRC})
target_link_libraries(qm_ui PUBLIC PkgConfig::QM_IMGUI PkgConfig::QM_GLFW PkgConfig::QM_FONTCONFIG)

qm_test(test_window_input
  SOURCES ${QM_TESTS}/window_input_test.cpp ${QM_TESTS}/window_layout_test.cpp
  LIBS qm_ui)

if(TARGET qm_vulkan)
  add_library(qm_window STATIC
    ${QM_SRC}/platform/imgui_vk.cpp
    ${QM_SRC}/platform/window.cpp)
  target_include_directories(qm_window PUBLIC ${QM_SRC})
  target_link_libraries(qm_window PUBLIC qm_ui qm_vulkan PNG::PNG X11::X11 Threads::Threads)

  # A small program that opens a window, draws panels, a modal and a texture, plays input and
  # saves a screenshot; the window test runs it under a virtual X server.
  add_executable(window_demo ${CMAKE_SOURCE_DIR}/tools/window_demo.cpp)
  target_link_libraries(window_demo PRIVATE qm_window)

  qm_test(test_window_gpu SOURCES ${QM_TESTS}/window_gpu_test.cpp LIBS qm_window LABELS gpu LOCK gpu)
  find_program(QM_XVFB_RUN xvfb-run)
  if(QM_XVFB_RUN)
    add_test(NAME test_window_demo
             COMMAND ${QM_XVFB_RUN} -a -s "-screen 0 1920x1080x24" $<TARGET_FILE:window_demo>
                     --check ${CMAKE_BINARY_DIR}/window_demo_shot.png)
    set_tests_properties(test_window_demo PROPERTIES RESOURCE_LOCK gpu LABELS "gpu;window" TIMEOUT 120)
  endif()

  qm_bench(bench_window SOURCES ${QM_BENCH}/window_bench.cpp LIBS qm_window)
endif()
