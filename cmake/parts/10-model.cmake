# The photo edit model: edit.json and meta.json records, the light tree, paths, working files,
# presets, white balance, noise, and session.json with settings.json.
add_library(qm_model STATIC
  ${QM_SRC}/model/edit_file.cpp
  ${QM_SRC}/model/paths.cpp
  ${QM_SRC}/model/working_files.cpp
  ${QM_SRC}/model/light_presets.cpp
  ${QM_SRC}/model/noise.cpp
  ${QM_SRC}/model/tree.cpp
  ${QM_SRC}/model/white_balance.cpp
  ${QM_SRC}/model/session.cpp)
target_include_directories(qm_model PUBLIC ${QM_SRC})
target_link_libraries(qm_model PUBLIC qm_json qm_platform Threads::Threads)
# The noise blur's loops are written to be vectorised; -O2 in g++ 12 vectorises only the cheapest.
set_source_files_properties(${QM_SRC}/model/noise.cpp PROPERTIES COMPILE_OPTIONS "-O3")

qm_test(test_model
  SOURCES ${QM_TESTS}/model/edit_file_test.cpp ${QM_TESTS}/model/tree_test.cpp
          ${QM_TESTS}/model/paths_test.cpp ${QM_TESTS}/model/working_files_test.cpp
          ${QM_TESTS}/model/light_presets_test.cpp ${QM_TESTS}/model/noise_test.cpp
          ${QM_TESTS}/model/session_test.cpp
  LIBS qm_model)

qm_bench(bench_model SOURCES ${QM_BENCH}/model/model_bench.cpp LIBS qm_model)
