# Our layers over the operating system, Vulkan and the window toolkit: files, text, threads and
# mounts; child processes, HTTP and the secret store; picture decoding; downloads and ZIP archives;
# the Vulkan layer with the shader compiler; ImGui with our input glue, and the native window.
pkg_check_modules(QM_ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(QM_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(QM_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(QM_SECRET IMPORTED_TARGET libsecret-1)
pkg_check_modules(QM_PICTURE REQUIRED IMPORTED_TARGET libturbojpeg libpng libtiff-4 libwebp)
pkg_check_modules(QM_LIBZIP REQUIRED IMPORTED_TARGET libzip)

add_library(qm_process STATIC
  ${QM_SRC}/platform/os/process.cpp
  ${QM_SRC}/platform/os/network_places.cpp)
target_include_directories(qm_process PUBLIC ${QM_SRC})
qm_test(test_process SOURCES ${QM_TESTS}/platform/os/process_test.cpp LIBS qm_process)

add_library(qm_platform STATIC
  ${QM_SRC}/platform/os/env.cpp
  ${QM_SRC}/platform/os/files.cpp
  ${QM_SRC}/platform/os/mounts.cpp
  ${QM_SRC}/platform/os/text.cpp
  ${QM_SRC}/platform/os/threads.cpp)
target_include_directories(qm_platform PUBLIC ${QM_SRC})
target_link_libraries(qm_platform PUBLIC qm_json PkgConfig::QM_ICU Threads::Threads)

qm_test(test_platform
  SOURCES ${QM_TESTS}/platform/os/files_test.cpp ${QM_TESTS}/platform/os/text_threads_numeric_test.cpp
          ${QM_TESTS}/platform/os/env_test.cpp
  LIBS qm_platform)

add_library(qm_http STATIC ${QM_SRC}/platform/os/http.cpp)
target_include_directories(qm_http PUBLIC ${QM_SRC})
target_link_libraries(qm_http PUBLIC PkgConfig::QM_CURL PRIVATE qm_platform)

add_library(qm_secret STATIC ${QM_SRC}/platform/os/secret_store.cpp)
target_include_directories(qm_secret PUBLIC ${QM_SRC})
target_link_libraries(qm_secret PUBLIC PkgConfig::QM_SODIUM)
if(QM_SECRET_FOUND)
  target_link_libraries(qm_secret PRIVATE PkgConfig::QM_SECRET)
  target_compile_definitions(qm_secret PRIVATE QM_HAVE_LIBSECRET=1)
endif()

add_library(qm_picture STATIC ${QM_SRC}/platform/picture/picture.cpp)
target_include_directories(qm_picture PUBLIC ${QM_SRC})
target_link_libraries(qm_picture PUBLIC PkgConfig::QM_PICTURE)
qm_test(test_picture SOURCES ${QM_TESTS}/platform/picture/picture_test.cpp LIBS qm_picture)

# Verified downloads and safe unpacking, for the installer and the updater.
add_library(qm_download STATIC
  ${QM_SRC}/platform/os/download.cpp
  ${QM_SRC}/platform/os/unzip.cpp)
target_include_directories(qm_download PUBLIC ${QM_SRC})
target_link_libraries(qm_download PUBLIC qm_platform PRIVATE PkgConfig::QM_CURL PkgConfig::QM_SODIUM
                      PkgConfig::QM_LIBZIP Threads::Threads)

# The Vulkan layer and the shader compiler.
find_package(Vulkan REQUIRED)
set(QM_GLSLANG_LIBS "")
foreach(lib glslang MachineIndependent GenericCodeGen OSDependent OGLCompiler SPIRV SPIRV-Tools-opt SPIRV-Tools glslang-default-resource-limits)
  find_library(QM_GLSLANG_${lib} NAMES ${lib} REQUIRED)
  list(APPEND QM_GLSLANG_LIBS ${QM_GLSLANG_${lib}})
endforeach()

add_library(qm_vulkan STATIC
  ${QM_SRC}/platform/gpu/vulkan_context.cpp
  ${QM_SRC}/platform/gpu/vulkan_buffers_images.cpp
  ${QM_SRC}/platform/gpu/vulkan_pipeline.cpp
  ${QM_SRC}/platform/gpu/vulkan_batch.cpp
  ${QM_SRC}/platform/gpu/vulkan_submit.cpp
  ${QM_SRC}/platform/gpu/gpu_timer.cpp
  ${QM_SRC}/platform/gpu/shader_compile.cpp)
target_include_directories(qm_vulkan PUBLIC ${QM_SRC})
# The glslang static libraries depend on each other in a circle: link them as a group.
target_link_libraries(qm_vulkan PUBLIC Vulkan::Vulkan
  "-Wl,--start-group" ${QM_GLSLANG_LIBS} "-Wl,--end-group" Threads::Threads PRIVATE qm_platform)

qm_test(test_gpu_vulkan SOURCES ${QM_TESTS}/platform/gpu/vulkan_test.cpp LIBS qm_vulkan LABELS gpu LOCK gpu)
qm_test(test_gpu_shader_cache SOURCES ${QM_TESTS}/platform/gpu/shader_cache_test.cpp LIBS qm_vulkan qm_platform)

# The window toolkit: ImGui with our own GLFW input glue and layout helpers (qm_ui, no window
# needed), and the native window with its Vulkan presentation and ImGui renderer (qm_window).
pkg_check_modules(QM_IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(QM_GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(QM_FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
find_package(PNG REQUIRED)
find_package(X11 REQUIRED)

add_library(qm_ui STATIC
  ${QM_SRC}/platform/window/key_names.cpp
  ${QM_SRC}/platform/window/click_tracker.cpp
  ${QM_SRC}/platform/window/frame_input.cpp
  ${QM_SRC}/platform/window/input_glue.cpp
  ${QM_SRC}/platform/window/glfw_input_collector.cpp
  ${QM_SRC}/platform/window/visuals.cpp
  ${QM_SRC}/platform/window/fonts.cpp
  ${QM_SRC}/platform/window/panels.cpp
  ${QM_SRC}/platform/window/modals.cpp)
target_include_directories(qm_ui PUBLIC ${QM_SRC})
target_link_libraries(qm_ui PUBLIC PkgConfig::QM_IMGUI PkgConfig::QM_GLFW PkgConfig::QM_FONTCONFIG PRIVATE qm_platform)

qm_test(test_window_input
  SOURCES ${QM_TESTS}/platform/window/input_test.cpp ${QM_TESTS}/platform/window/ui_layout_test.cpp
  LIBS qm_ui)

add_library(qm_window STATIC
  ${QM_SRC}/platform/window/imgui_vk.cpp
  ${QM_SRC}/platform/window/window.cpp
  ${QM_SRC}/platform/window/window_handle.cpp
  ${QM_SRC}/platform/window/swapchain.cpp
  ${QM_SRC}/platform/window/cursors.cpp
  ${QM_SRC}/platform/window/x11_taskbar.cpp
  ${QM_SRC}/platform/window/png.cpp)
target_include_directories(qm_window PUBLIC ${QM_SRC})
target_link_libraries(qm_window PUBLIC qm_ui qm_vulkan PNG::PNG X11::X11 Threads::Threads)

# A small program that opens a window, draws panels, a modal and a texture, plays input and
# saves a screenshot; the window test runs it under a virtual X server.
add_executable(window_demo ${CMAKE_SOURCE_DIR}/tools/window_demo.cpp)
target_link_libraries(window_demo PRIVATE qm_window)

qm_test(test_window_gpu SOURCES ${QM_TESTS}/platform/window/window_test.cpp LIBS qm_window LABELS gpu LOCK gpu)
find_program(QM_XVFB_RUN xvfb-run)
if(QM_XVFB_RUN)
  add_test(NAME test_window_demo
           COMMAND ${QM_XVFB_RUN} -a -s "-screen 0 1920x1080x24" $<TARGET_FILE:window_demo>
                   --check ${CMAKE_BINARY_DIR}/window_demo_shot.png)
  set_tests_properties(test_window_demo PROPERTIES RESOURCE_LOCK gpu LABELS "gpu;window" TIMEOUT 120)
endif()

qm_bench(bench_window SOURCES ${QM_BENCH}/platform/window/window_bench.cpp LIBS qm_window)
