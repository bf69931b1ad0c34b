# The shared layer below everything: the strict JSON reader and writers, results, channels and
# the numeric helpers (headers only but JSON).
find_package(nlohmann_json REQUIRED)
add_library(qm_json STATIC ${QM_SRC}/base/json.cpp)
target_include_directories(qm_json PUBLIC ${QM_SRC})

qm_test(test_json SOURCES ${QM_TESTS}/base/json_test.cpp LIBS qm_json)
qm_test(test_channel SOURCES ${QM_TESTS}/base/channel_test.cpp LIBS)
