# The photo browser: metadata reader, listing, thumbnails, sorting, places, and the full-window
# screen drawn with ImGui with its end-to-end run through the application.
if(TARGET qm_model)
  add_library(qm_info STATIC ${QM_SRC}/browser/metadata.cpp ${QM_SRC}/browser/metadata_tiff.cpp ${QM_SRC}/browser/metadata_text.cpp)
  target_include_directories(qm_info PUBLIC ${QM_SRC})
  target_link_libraries(qm_info PUBLIC qm_picture qm_model qm_json)

  add_library(qm_browser STATIC
    ${QM_SRC}/browser/browser.cpp ${QM_SRC}/browser/places.cpp ${QM_SRC}/browser/sort.cpp
    ${QM_SRC}/browser/layout.cpp ${QM_SRC}/browser/thumbs.cpp ${QM_SRC}/browser/events.cpp ${QM_SRC}/browser/grid.cpp
    ${QM_SRC}/browser/texts.cpp)
  target_include_directories(qm_browser PUBLIC ${QM_SRC})
  target_link_libraries(qm_browser PUBLIC qm_info qm_model qm_platform qm_process Threads::Threads)

  qm_test(test_info SOURCES ${QM_TESTS}/browser/metadata_test.cpp LIBS qm_info)
  qm_test(test_info_samples SOURCES ${QM_TESTS}/browser/metadata_samples_test.cpp LIBS qm_info)
endif()
if(TARGET qm_browser)
  qm_test(test_browser SOURCES ${QM_TESTS}/browser/browser_test.cpp ${QM_TESTS}/browser/places_test.cpp
          ${QM_TESTS}/browser/sort_test.cpp ${QM_TESTS}/browser/layout_test.cpp
          ${QM_TESTS}/browser/events_test.cpp ${QM_TESTS}/browser/grid_test.cpp
          ${QM_TESTS}/browser/texts_test.cpp LIBS qm_browser)
  qm_test(test_browser_thumbs SOURCES ${QM_TESTS}/browser/thumbs_test.cpp LIBS qm_browser)
  qm_bench(bench_browser SOURCES ${QM_BENCH}/browser/browser_bench.cpp LIBS qm_browser)
  qm_bench(bench_browser_huge_claims SOURCES ${QM_BENCH}/browser/huge_claims_bench.cpp LIBS qm_browser)
endif()
# The photo browser drawn with ImGui, its headless tests and benchmark, and its end-to-end run
# through the application.
if(TARGET qm_browser AND TARGET qm_ui)
  add_library(qm_browser_ui STATIC
    ${QM_SRC}/browser/screen.cpp ${QM_SRC}/browser/top_and_bottom_bars.cpp ${QM_SRC}/browser/side_panels.cpp
    ${QM_SRC}/browser/grid_area.cpp)
  target_include_directories(qm_browser_ui PUBLIC ${QM_SRC})
  target_link_libraries(qm_browser_ui PUBLIC qm_browser qm_ui)

  qm_test(test_browser_ui SOURCES ${QM_TESTS}/browser/screen_test.cpp LIBS qm_browser_ui)
  if(TARGET test_browser_ui)
    target_include_directories(test_browser_ui PRIVATE ${QM_TESTS})
  endif()
  qm_bench(bench_browser_ui SOURCES ${QM_BENCH}/browser/screen_bench.cpp LIBS qm_browser_ui)
  if(TARGET bench_browser_ui)
    target_include_directories(bench_browser_ui PRIVATE ${QM_TESTS})
  endif()
endif()

# The program is made two deferred calls late (it links this library itself); its end-to-end run
# is added once it exists.
function(qm_browser_ui_wire depth)
  if(NOT TARGET qm_browser_ui)
    return()
  endif()
  if(NOT TARGET Quillmoor)
    if(depth LESS 4)
      math(EXPR next "${depth} + 1")
      # Deferred arguments are read when the call runs, so the count goes in as text now.
      cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL qm_browser_ui_wire ${next})")
    endif()
    return()
  endif()
  find_program(QM_BROWSER_XVFB xvfb-run)
  if(QM_BROWSER_XVFB)
    foreach(case grid choose click heic)
      add_test(NAME test_browser_e2e.${case}
               COMMAND bash ${QM_TESTS}/browser/browser_e2e.sh $<TARGET_FILE:Quillmoor> ${CMAKE_SOURCE_DIR} ${case})
      set_tests_properties(test_browser_e2e.${case} PROPERTIES RESOURCE_LOCK gpu LABELS "gpu;window" TIMEOUT 180)
    endforeach()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qm_browser_ui_wire 0)
