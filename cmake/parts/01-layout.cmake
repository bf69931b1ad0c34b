# The source tree's own checks: every include between src/ folders goes down the README's
# Layout order.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME test_layout_include_order
           COMMAND ${Python3_EXECUTABLE} ${QM_TESTS}/layout/include_order_test.py ${CMAKE_SOURCE_DIR})
  set_tests_properties(test_layout_include_order PROPERTIES LABELS layout)
endif()
