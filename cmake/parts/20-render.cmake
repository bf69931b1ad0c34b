# The lighting renderer: the planner, scene preparation and the GPU side, with the compute passes.

# The compute passes are compiled at start-up from texts built into the program.
set(QM_GPU_SHADERS
  ${CMAKE_SOURCE_DIR}/shaders/light_pass.comp
  ${CMAKE_SOURCE_DIR}/shaders/air_pass.comp
  ${CMAKE_SOURCE_DIR}/shaders/mix_pass.comp
  ${CMAKE_SOURCE_DIR}/shaders/view_pass.comp)
set(QM_GPU_SHADER_CPP ${CMAKE_BINARY_DIR}/generated/render_shaders.cpp)
string(JOIN "," QM_GPU_SHADER_LIST ${QM_GPU_SHADERS})
add_custom_command(OUTPUT ${QM_GPU_SHADER_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${QM_GPU_SHADER_CPP} -DSHADERS=${QM_GPU_SHADER_LIST}
          -P ${CMAKE_SOURCE_DIR}/cmake/gpu/embed_shaders.cmake
  DEPENDS ${QM_GPU_SHADERS} ${CMAKE_SOURCE_DIR}/cmake/gpu/embed_shaders.cmake
  COMMENT "Embedding the GPU passes" VERBATIM)

# The plan and the scene preparation: decisions and processor work, no device.
add_library(qm_render_plan STATIC
  ${QM_SRC}/render/planner.cpp
  ${QM_SRC}/render/scene.cpp)
target_include_directories(qm_render_plan PUBLIC ${QM_SRC})
target_link_libraries(qm_render_plan PUBLIC qm_model)

add_library(qm_gpu STATIC
  ${QM_SRC}/render/renderer.cpp
  ${QM_SRC}/render/photo_gpu.cpp
  ${QM_SRC}/render/export_worker.cpp
  ${QM_GPU_SHADER_CPP})
target_include_directories(qm_gpu PUBLIC ${QM_SRC})
target_link_libraries(qm_gpu PUBLIC qm_render_plan qm_vulkan qm_model)

qm_test(test_render_plan SOURCES ${QM_TESTS}/render/planner_test.cpp LIBS qm_render_plan)
# The shaders' record blocks against the C++ records (compiled, no device).
qm_test(test_render_records SOURCES ${QM_TESTS}/render/pass_records_test.cpp LIBS qm_gpu)
qm_test(test_gpu_render SOURCES ${QM_TESTS}/render/renderer_test.cpp LIBS qm_gpu LABELS gpu LOCK gpu)
qm_test(test_gpu_screen SOURCES ${QM_TESTS}/render/screen_picture_test.cpp LIBS qm_gpu LABELS gpu LOCK gpu)
qm_test(test_gpu_memory SOURCES ${QM_TESTS}/render/memory_test.cpp LIBS qm_gpu LABELS gpu LOCK gpu)
qm_test(test_gpu_export_worker SOURCES ${QM_TESTS}/render/export_worker_test.cpp LIBS qm_gpu LABELS gpu LOCK gpu)

qm_bench(bench_gpu SOURCES ${QM_BENCH}/render/render_bench.cpp LIBS qm_gpu)
if(TARGET bench_gpu)
  target_include_directories(bench_gpu PRIVATE ${QM_TESTS})
endif()

# The shadow march on the device against the same march as a C++ loop on every processor.
qm_bench(bench_light_march SOURCES ${QM_BENCH}/render/light_march_bench.cpp LIBS qm_gpu)
if(TARGET bench_light_march)
  target_include_directories(bench_light_march PRIVATE ${QM_TESTS})
endif()

# The process's memory over a long edit of render steps (prints a curve; arguments: seconds,
# lights, period).
qm_bench(bench_render_memory SOURCES ${QM_BENCH}/render/memory_bench.cpp LIBS qm_gpu)
if(TARGET bench_render_memory)
  target_include_directories(bench_render_memory PRIVATE ${QM_TESTS})
endif()
