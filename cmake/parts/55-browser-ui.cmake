# The photo browser drawn with ImGui, its headless tests and benchmark, and its end-to-end run
# through the application.
if(TARGET qm_browser AND TARGET qm_ui)
  add_library(qm_browser_ui STATIC
    ${QM_SRC}/browser_ui_screen.cpp ${QM_SRC}/browser_ui_bars.cpp ${QM_SRC}/browser_ui_side.cpp
    ${QM_SRC}/browser_ui_grid.cpp)
  target_include_directories(qm_browser_ui PUBLIC ${QM_SRC})
  target_link_libraries(qm_browser_ui PUBLIC qm_browser qm_ui)

  qm_test(test_browser_ui SOURCES ${QM_TESTS}/browser_ui_test.cpp LIBS qm_browser_ui)
  if(TARGET test_browser_ui)
    target_include_directories(test_browser_ui PRIVATE ${QM_TESTS})
  endif()
  qm_bench(bench_browser_ui SOURCES ${QM_BENCH}/browser_ui_bench.cpp LIBS qm_browser_ui)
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
    foreach(case grid choose click)
      add_test(NAME test_browser_e2e.${case}
               COMMAND bash ${QM_TESTS}/browser_e2e.sh $<TARGET_FILE:Quillmoor> ${CMAKE_SOURCE_DIR} ${case})
      set_tests_properties(test_browser_e2e.${case} PROPERTIES RESOURCE_LOCK gpu LABELS "gpu;window" TIMEOUT 180)
    endforeach()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qm_browser_ui_wire 0)
