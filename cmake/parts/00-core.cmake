# The strict JSON layer and the file helpers: below everything else.
find_package(nlohmann_json REQUIRED)
add_library(qm_json STATIC ${QM_SRC}/json.cpp ${QM_SRC}/platform/files.cpp)
target_include_directories(qm_json PUBLIC ${QM_SRC})

qm_test(test_json SOURCES ${QM_TESTS}/json_test.cpp ${QM_TESTS}/files_test.cpp LIBS qm_json)
