# The photo edit model, light tree, white balance and the platform helpers below them.
pkg_check_modules(QM_ICU REQUIRED IMPORTED_TARGET icu-uc)

add_library(qm_platform STATIC
  ${QM_SRC}/platform/env.cpp
  ${QM_SRC}/platform/mounts.cpp
  ${QM_SRC}/platform/text.cpp
  ${QM_SRC}/platform/threads.cpp)
target_include_directories(qm_platform PUBLIC ${QM_SRC})
target_link_libraries(qm_platform PUBLIC qm_json PkgConfig::QM_ICU Threads::Threads)

add_library(qm_model STATIC
  ${QM_SRC}/model_edit.cpp
  ${QM_SRC}/model_paths.cpp
  ${QM_SRC}/model_files.cpp
  ${QM_SRC}/model_light.cpp
  ${QM_SRC}/model_noise.cpp
  ${QM_SRC}/tree.cpp
  ${QM_SRC}/white.cpp)
target_include_directories(qm_model PUBLIC ${QM_SRC})
target_link_libraries(qm_model PUBLIC qm_json qm_platform Threads::Threads)
# The noise blur's loops are written to be vectorised; -O2 in g++ 12 vectorises only the cheapest.
set_source_files_properties(${QM_SRC}/model_noise.cpp PROPERTIES COMPILE_OPTIONS "-O3")

qm_test(test_model
  SOURCES ${QM_TESTS}/model_edit_test.cpp ${QM_TESTS}/model_tree_test.cpp
          ${QM_TESTS}/model_paths_test.cpp ${QM_TESTS}/model_files_test.cpp
          ${QM_TESTS}/model_light_test.cpp ${QM_TESTS}/model_noise_test.cpp
          ${QM_TESTS}/model_platform_test.cpp
  LIBS qm_model)

qm_bench(bench_model SOURCES ${QM_BENCH}/model_bench.cpp LIBS qm_model)
