# The shared layer below everything: the strict JSON reader and writers, results, channels and
# the numeric helpers (headers only but JSON).
find_package(nlohmann_json REQUIRED)
add_library(qm_json STATIC ${QM_SRC}/base/json.cpp)
target_include_directories(qm_json PUBLIC ${QM_SRC})

qm_test(test_json SOURCES ${QM_TESTS}/base/json_test.cpp LIBS qm_json)
qm_test(test_channel SOURCES ${QM_TESTS}/base/channel_test.cpp LIBS)

# The reader against Python's json module, and the number writers' round trip.
add_executable(json_probe ${QM_TESTS}/base/json_probe.cpp)
target_link_libraries(json_probe PRIVATE qm_json)
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME test_json_differential
           COMMAND ${Python3_EXECUTABLE} ${QM_TESTS}/base/json_differential.py $<TARGET_FILE:json_probe>)
endif()
