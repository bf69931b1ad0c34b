# The photo browser: metadata reader, picture decoding, listing, thumbnails, sorting and places.
pkg_check_modules(QM_PICTURE REQUIRED IMPORTED_TARGET libturbojpeg libpng libtiff-4 libwebp)

add_library(qm_picture STATIC ${QM_SRC}/platform/picture.cpp)
target_include_directories(qm_picture PUBLIC ${QM_SRC})
target_link_libraries(qm_picture PUBLIC PkgConfig::QM_PICTURE)

# qm_shell_core (settings.json) comes from a later fragment; names resolve when the build is generated.
if(TARGET qm_model)
  add_library(qm_info STATIC ${QM_SRC}/info.cpp ${QM_SRC}/info_tiff.cpp ${QM_SRC}/info_text.cpp)
  target_include_directories(qm_info PUBLIC ${QM_SRC})
  target_link_libraries(qm_info PUBLIC qm_picture qm_model qm_json)

  add_library(qm_browser STATIC
    ${QM_SRC}/browser.cpp ${QM_SRC}/browser_places.cpp ${QM_SRC}/browser_sort.cpp
    ${QM_SRC}/browser_layout.cpp ${QM_SRC}/browser_thumbs.cpp ${QM_SRC}/browser_events.cpp ${QM_SRC}/browser_grid.cpp ${QM_SRC}/browser_texts.cpp
    ${QM_SRC}/platform/network_places.cpp)
  target_include_directories(qm_browser PUBLIC ${QM_SRC})
  target_link_libraries(qm_browser PUBLIC qm_info qm_model qm_platform qm_process qm_shell_core Threads::Threads)

  qm_test(test_info SOURCES ${QM_TESTS}/info_test.cpp ${QM_TESTS}/info_picture_test.cpp LIBS qm_info)
  qm_test(test_info_samples SOURCES ${QM_TESTS}/info_samples_test.cpp LIBS qm_info)
  qm_test(test_info_fuzz_corpus SOURCES ${QM_TESTS}/fuzz/corpus_test.cpp ${QM_TESTS}/fuzz/info_fuzz.cpp LIBS qm_info)

  # Fuzzing, only on request, in a build directory of its own configured with the sanitizers, e.g.
  #   cmake -S . -B build-fuzz -G Ninja -DQM_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  #     -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
  #   build-fuzz/fuzz_info -max_total_time=20 tests/fuzz/corpus/info
  # With g++ the same flags without fuzzer-no-link build fuzz_info_loop, a fixed-seed mutation loop:
  #   build-fuzz/fuzz_info_loop 20 tests/fuzz/corpus/info
  option(QM_FUZZ "Build the metadata reader's fuzz targets" OFF)
  if(QM_FUZZ)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_executable(fuzz_info ${QM_TESTS}/fuzz/info_fuzz.cpp)
      target_link_libraries(fuzz_info PRIVATE qm_info)
      target_link_options(fuzz_info PRIVATE -fsanitize=fuzzer)
    endif()
    add_executable(fuzz_info_loop ${QM_TESTS}/fuzz/info_fuzz.cpp ${QM_TESTS}/fuzz/mutate_main.cpp)
    target_link_libraries(fuzz_info_loop PRIVATE qm_info)
  endif()
endif()
if(TARGET qm_browser)
  qm_test(test_browser SOURCES ${QM_TESTS}/browser_test.cpp ${QM_TESTS}/browser_places_test.cpp
          ${QM_TESTS}/browser_sort_test.cpp ${QM_TESTS}/browser_layout_test.cpp
          ${QM_TESTS}/browser_events_test.cpp ${QM_TESTS}/browser_grid_test.cpp
          ${QM_TESTS}/browser_texts_test.cpp LIBS qm_browser)
  qm_test(test_browser_thumbs SOURCES ${QM_TESTS}/browser_thumbs_test.cpp LIBS qm_browser)
  # The engine's thumbnail run with a time limit, for the shell to hand to the workers.
  if(TARGET qm_engine)
    add_library(qm_browser_engine STATIC ${QM_SRC}/browser_engine.cpp)
    target_include_directories(qm_browser_engine PUBLIC ${QM_SRC})
    target_link_libraries(qm_browser_engine PUBLIC qm_engine qm_picture qm_model qm_process)
    qm_test(test_browser_engine SOURCES ${QM_TESTS}/browser_engine_test.cpp LIBS qm_browser_engine)
  endif()
  qm_bench(bench_browser SOURCES ${QM_BENCH}/browser_bench.cpp LIBS qm_browser)
endif()
