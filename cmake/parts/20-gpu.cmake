# The Vulkan layer, the shader compiler and the lighting renderer.
find_package(Vulkan REQUIRED)

set(QM_GLSLANG_LIBS "")
foreach(lib glslang MachineIndependent GenericCodeGen OSDependent OGLCompiler SPIRV SPIRV-Tools-opt SPIRV-Tools glslang-default-resource-limits)
  find_library(QM_GLSLANG_${lib} NAMES ${lib} REQUIRED)
  list(APPEND QM_GLSLANG_LIBS ${QM_GLSLANG_${lib}})
endforeach()

add_library(qm_vulkan STATIC
  ${QM_SRC}/platform/vulkan.cpp
  ${QM_SRC}/platform/shader_compile.cpp)
target_include_directories(qm_vulkan PUBLIC ${QM_SRC})
# The glslang static libraries depend on each other in a circle: link them as a group.
target_link_libraries(qm_vulkan PUBLIC Vulkan::Vulkan
  "-Wl,--start-group" ${QM_GLSLANG_LIBS} "-Wl,--end-group" Threads::Threads)

# The compute passes are compiled at start-up from texts built into the program.
set(QM_GPU_SHADERS
  ${CMAKE_SOURCE_DIR}/shaders/light_pass.comp
  ${CMAKE_SOURCE_DIR}/shaders/air_pass.comp
  ${CMAKE_SOURCE_DIR}/shaders/mix_pass.comp
  ${CMAKE_SOURCE_DIR}/shaders/view_pass.comp)
set(QM_GPU_SHADER_CPP ${CMAKE_BINARY_DIR}/generated/gpu_shaders.cpp)
string(JOIN "," QM_GPU_SHADER_LIST ${QM_GPU_SHADERS})
add_custom_command(OUTPUT ${QM_GPU_SHADER_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${QM_GPU_SHADER_CPP} -DSHADERS=${QM_GPU_SHADER_LIST}
          -P ${CMAKE_SOURCE_DIR}/cmake/gpu/embed_shaders.cmake
  DEPENDS ${QM_GPU_SHADERS} ${CMAKE_SOURCE_DIR}/cmake/gpu/embed_shaders.cmake
  COMMENT "Embedding the GPU passes" VERBATIM)

file(GLOB QM_GPU_SOURCES CONFIGURE_DEPENDS ${QM_SRC}/gpu*.cpp)
if(QM_GPU_SOURCES)
  add_library(qm_gpu STATIC ${QM_GPU_SOURCES} ${QM_GPU_SHADER_CPP})
  target_include_directories(qm_gpu PUBLIC ${QM_SRC})
  target_link_libraries(qm_gpu PUBLIC qm_vulkan)
  if(TARGET qm_model)
    target_link_libraries(qm_gpu PUBLIC qm_model)
  endif()
endif()

qm_test(test_gpu_vulkan SOURCES ${QM_TESTS}/gpu_vulkan_test.cpp LIBS qm_vulkan LABELS gpu LOCK gpu)

if(TARGET qm_gpu)
  qm_test(test_gpu_plan SOURCES ${QM_TESTS}/gpu_plan_test.cpp LIBS qm_gpu LABELS gpu LOCK gpu)
  qm_test(test_gpu_render SOURCES ${QM_TESTS}/gpu_render_test.cpp LIBS qm_gpu LABELS gpu LOCK gpu)
endif()

if(TARGET qm_gpu)
  qm_bench(bench_gpu SOURCES ${QM_BENCH}/gpu_bench.cpp LIBS qm_gpu)
  if(TARGET bench_gpu)
    target_include_directories(bench_gpu PRIVATE ${QM_TESTS})
  endif()
endif()
