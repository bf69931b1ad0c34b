# The photo browser: metadata reader, listing, thumbnails, sorting, places, and the full-window
# screen drawn with ImGui.
if(TARGET qm_model)
  add_library(qm_info STATIC ${QM_SRC}/browser/metadata.cpp ${QM_SRC}/browser/metadata_tiff.cpp ${QM_SRC}/browser/metadata_text.cpp)
  target_include_directories(qm_info PUBLIC ${QM_SRC})
  target_link_libraries(qm_info PUBLIC qm_picture qm_model qm_json)

  add_library(qm_browser STATIC
    ${QM_SRC}/browser/browser.cpp ${QM_SRC}/browser/listing.cpp ${QM_SRC}/browser/place_threads.cpp
    ${QM_SRC}/browser/places.cpp ${QM_SRC}/browser/sort.cpp
    ${QM_SRC}/browser/grid.cpp ${QM_SRC}/browser/thumbs.cpp ${QM_SRC}/browser/events.cpp ${QM_SRC}/browser/screen.cpp
    ${QM_SRC}/browser/texts.cpp)
  target_include_directories(qm_browser PUBLIC ${QM_SRC})
  target_link_libraries(qm_browser PUBLIC qm_info qm_model qm_platform qm_process Threads::Threads)

  qm_test(test_info SOURCES ${QM_TESTS}/browser/metadata_test.cpp LIBS qm_info)
  qm_test(test_info_samples SOURCES ${QM_TESTS}/browser/metadata_samples_test.cpp LIBS qm_info)
endif()
if(TARGET qm_browser)
  qm_test(test_browser SOURCES ${QM_TESTS}/browser/browser_test.cpp ${QM_TESTS}/browser/places_test.cpp
          ${QM_TESTS}/browser/sort_test.cpp ${QM_TESTS}/browser/grid_test.cpp
          ${QM_TESTS}/browser/events_test.cpp ${QM_TESTS}/browser/screen_test.cpp
          ${QM_TESTS}/browser/texts_test.cpp LIBS qm_browser)
  qm_test(test_browser_thumbs SOURCES ${QM_TESTS}/browser/thumbs_test.cpp LIBS qm_browser)
  qm_bench(bench_browser SOURCES ${QM_BENCH}/browser/browser_bench.cpp LIBS qm_browser)
  qm_bench(bench_browser_huge_claims SOURCES ${QM_BENCH}/browser/huge_claims_bench.cpp LIBS qm_browser)
endif()
# The photo browser drawn with ImGui, with its headless tests and benchmark (its end-to-end run
# goes with the program's).
if(TARGET qm_browser AND TARGET qm_ui)
  add_library(qm_browser_ui STATIC
    ${QM_SRC}/browser/screen_ui.cpp ${QM_SRC}/browser/top_and_bottom_bars.cpp ${QM_SRC}/browser/side_panels.cpp
    ${QM_SRC}/browser/grid_ui.cpp)
  target_include_directories(qm_browser_ui PUBLIC ${QM_SRC})
  target_link_libraries(qm_browser_ui PUBLIC qm_browser qm_ui)

  qm_test(test_browser_ui SOURCES ${QM_TESTS}/browser/screen_ui_test.cpp LIBS qm_browser_ui)
  if(TARGET test_browser_ui)
    target_include_directories(test_browser_ui PRIVATE ${QM_TESTS})
  endif()
  qm_bench(bench_browser_ui SOURCES ${QM_BENCH}/browser/screen_ui_bench.cpp LIBS qm_browser_ui)
  if(TARGET bench_browser_ui)
    target_include_directories(bench_browser_ui PRIVATE ${QM_TESTS})
  endif()
endif()
